// The commands that work on a running machine or its snapshots: startvm, controlvm, snapshot,
// debugvm.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <functional>

#include "sim/vboxmanage/sim_context.h"
#include "sim/vboxmanage/sim_util.h"
#include "sim/vboxmanage/sim_vm.h"

namespace simvbox {

namespace {

// How long a transient state lasts at least, so that other tools can see it.
const double TRANSIENT_SECONDS = 0.15;

void progress_bar() {
    printf("0%%...10%%...20%%...30%%...40%%...50%%...60%%...70%%...80%%...90%%...100%%\n");
}

// Waits (the home lock released) until `done` holds for the machine's status or `seconds`
// pass. Returns whether it held.
bool wait_status(CONTEXT& ctx, const MACHINE& m, double seconds,
                 const std::function<bool(const VM_STATUS&, bool alive)>& done) {
    std::string status_file = ctx.reg.status_file(m);
    double end = monotonic_seconds() + seconds;
    for (;;) {
        VM_STATUS st;
        bool have = read_status(status_file, st);
        bool alive = session_alive(m);
        if (done(have ? st : VM_STATUS(), alive))
            return true;
        if (monotonic_seconds() > end)
            return false;
        sleep_for(0.02);
    }
}

bool final_state(const std::string& s) {
    return s == "poweroff" || s == "saved" || s == "aborted";
}

int not_running(const MACHINE& m) {
    return fail_plain("Machine '" + m.name + "' is not currently running");
}

// The machine, or 0 with the error printed (into `status`) when it is not there or not running.
MACHINE* find_running_machine_or_fail(CONTEXT& ctx, const std::string& name, int& status) {
    MACHINE* m = find_machine_or_fail(ctx, name, status);
    if (m && !session_alive(*m)) {
        status = not_running(*m);
        return nullptr;
    }
    return m;
}

// Runs `work` with `word` as the machine's visible state, the home lock released for at least
// TRANSIENT_SECONDS (others see the state and get the session-lock error meanwhile).
void hold_transient(CONTEXT& ctx, const MACHINE& m, const std::string& word,
                    const std::function<void()>& work) {
    std::string busy = ctx.reg.busy_file(m);
    write_busy(busy, word);
    ctx.release();
    double start = monotonic_seconds();
    if (work)
        work();
    sleep_for(TRANSIENT_SECONDS - (monotonic_seconds() - start));
    ctx.reacquire();
    write_busy(busy, "");
}

}  // namespace

int cmd_startvm(CONTEXT& ctx) {
    const std::vector<std::string>& a = ctx.args;
    std::string name, type = "gui";
    for (size_t i = 1; i < a.size();) {
        std::string v;
        bool missing = false;
        if (take_value(a, i, "--type", v, missing)) {
            if (missing)
                return syntax_error("startvm", "Missing argument to '--type'");
            if (v != "headless" && v != "gui" && v != "sdl" && v != "separate")
                return syntax_error("startvm", "Invalid session type '" + v + "'");
            type = v;
        } else if (name.empty() && !(a[i].size() > 1 && a[i][0] == '-')) {
            name = a[i++];
        } else {
            return syntax_error("startvm", "Invalid parameter '" + a[i] + "'");
        }
    }
    if (name.empty())
        return syntax_error("startvm", "VM name required");
    int status = 0;
    MACHINE* m = find_machine_or_fail(ctx, name, status);
    if (!m)
        return status;
    if (session_alive(*m) || !read_busy(ctx.reg.busy_file(*m)).empty())
        return fail("VBOX_E_INVALID_OBJECT_STATE",
                    "The machine '" + m->name +
                        "' is already locked by a session (or being locked or unlocked)");
    for (const ATTACHMENT& at : m->attachments) {
        if (!at.location.empty() && !path_exists(at.location))
            return fail("VBOX_E_FILE_ERROR",
                        "Could not open the medium '" + at.location +
                            "'. VD: error VERR_FILE_NOT_FOUND opening image file '" + at.location +
                            "'",
                        "IMedium");
    }
    printf("Waiting for VM \"%s\" to power on...\n", m->name.c_str());
    make_dirs(m->log_dir());
    rotate_vm_logs(m->log_dir());
    VM_LAUNCH l;
    l.machine = *m;
    l.control_file = ctx.reg.control_file(*m);
    l.status_file = ctx.reg.status_file(*m);
    l.version = ctx.version();
    l.remote_desktop = ctx.fault.action != "no-extpack";
    if (ctx.fault.action == "vm-fail")
        l.fail_code = ctx.fault.argument.empty() ? "VERR_INTERNAL_ERROR" : ctx.fault.argument;
    if (m->state == "saved" && m->saved.valid)
        l.resume = m->saved;
    unlink(l.status_file.c_str());
    VM_CONTROL c = current_control(ctx, *m);
    c.pause = c.power_off = c.save_state = c.hold = false;
    int64_t cap = 100;
    parse_int(m->setting("cpuexecutioncap", "100"), cap);
    c.cpu_cap = static_cast<int32_t>(cap);
    c.cable = m->setting("cableconnected1", "on") == "on";
    write_control(l.control_file, c);
    fflush(stdout);
    fflush(stderr);
    int32_t pid = launch_vm_process(l, *ctx.lock);
    if (pid <= 0)
        return fail("NS_ERROR_FAILURE", "Could not launch the VM process", "IMachine");
    m->session_pid = pid;
    m->session_start = process_start_time(pid);
    if (m->session_start < 0)
        m->session_start = -2;  // already gone: load() settles it
    m->state = "poweroff";
    m->saved = PROGRESS();
    m->dirty = true;
    service_log(ctx.home, "Started machine '" + m->name + "' (pid " + std::to_string(pid) + ")");
    MACHINE started = *m;
    ctx.release();
    VM_STATUS last;
    // Up once it has left the power-on states; a guest may well have finished already.
    auto booted = [](const VM_STATUS& st) {
        return st.pid != 0 && st.state != "starting" && st.state != "restoring";
    };
    bool up = wait_status(ctx, started, 30, [&](const VM_STATUS& st, bool alive) {
        last = st;
        return booted(st) || !alive;
    });
    ctx.reacquire();
    if (!last.failure.empty())
        return fail("NS_ERROR_FAILURE",
                    "The virtual machine '" + started.name + "' failed to start (" + last.failure +
                        "). More details may be available in '" + started.log_dir() + "/VBox.log'",
                    "IConsole");
    if (!up || !booted(last))
        return fail(
            "NS_ERROR_FAILURE",
            "The virtual machine '" + started.name + "' has terminated unexpectedly during startup",
            "IMachine");
    printf("VM \"%s\" has been successfully started.\n", started.name.c_str());
    return 0;
}

int cmd_controlvm(CONTEXT& ctx) {
    const std::vector<std::string>& a = ctx.args;
    if (a.size() < 3)
        return syntax_error("controlvm", "Missing VM name or action");
    std::string action = a[2];
    std::string value;
    if (action == "cpuexecutioncap" || action == "setlinkstate1") {
        if (a.size() != 4)
            return syntax_error("controlvm", "Missing argument to '" + action + "'");
        value = a[3];
    } else if (a.size() != 3) {
        return syntax_error("controlvm", "Too many parameters");
    }
    static const char* const actions[] = {"pause",        "resume",          "poweroff",
                                          "savestate",    "acpipowerbutton", "cpuexecutioncap",
                                          "setlinkstate1"};
    if (std::find(std::begin(actions), std::end(actions), action) == std::end(actions))
        return syntax_error("controlvm", "Invalid parameter '" + action + "'");
    int64_t cap = 0;
    bool link = false;
    if (action == "cpuexecutioncap" && (!parse_int(value, cap) || cap < 1 || cap > 100))
        return fail("E_INVALIDARG", "Invalid CPU execution cap value '" + value + "'");
    if (action == "setlinkstate1" && !parse_on_off(value, link))
        return syntax_error("controlvm", "Invalid link state '" + value + "'");
    int status = 0;
    MACHINE* m = find_running_machine_or_fail(ctx, a[1], status);
    if (!m)
        return status;
    if (!read_busy(ctx.reg.busy_file(*m)).empty())
        return fail_locked(*m);
    std::string ctl_file = ctx.reg.control_file(*m);
    VM_CONTROL c = current_control(ctx, *m);
    std::string state = machine_state(ctx.reg, *m);
    if (action == "cpuexecutioncap" || action == "setlinkstate1") {
        if (action == "cpuexecutioncap") {
            c.cpu_cap = static_cast<int32_t>(cap);
            m->settings["cpuexecutioncap"] = std::to_string(cap);
        } else {
            c.cable = link;
            m->settings["cableconnected1"] = link ? "on" : "off";
        }
        m->dirty = true;
        write_control(ctl_file, c);
        return 0;
    }
    if (action == "pause" || action == "resume") {
        bool pause = action == "pause";
        if (pause ? state != "running" : state != "paused")
            return fail("VBOX_E_INVALID_VM_STATE",
                        "Invalid machine state: " + state + " (must be " +
                            (pause ? "running" : "paused") + ")",
                        "IConsole");
        c.pause = pause;
        write_control(ctl_file, c);
        MACHINE target = *m;
        std::string want = pause ? "paused" : "running";
        ctx.release();
        bool ok = wait_status(ctx, target, 10, [&](const VM_STATUS& st, bool alive) {
            return st.state == want || !alive;
        });
        ctx.reacquire();
        if (!ok)
            return fail("VBOX_E_VM_ERROR", "The VM did not " + action + " in time", "IConsole");
        return 0;
    }
    // poweroff, savestate, acpipowerbutton
    if (action == "savestate" && state != "running" && state != "paused")
        return fail("VBOX_E_INVALID_VM_STATE", "Invalid machine state: " + state, "IConsole");
    if (action == "savestate")
        c.save_state = true;
    else
        c.power_off = true;
    write_control(ctl_file, c);
    if (action == "acpipowerbutton")
        return 0;
    MACHINE target = *m;
    ctx.release();
    bool ended = wait_status(ctx, target, 10, [&](const VM_STATUS& st, bool alive) {
        return !alive || final_state(st.state);
    });
    if (!ended) {
        // The VM process does not react: end it the hard way.
        kill(target.session_pid, SIGKILL);
        VM_STATUS st;
        read_status(ctx.reg.status_file(target), st);
        st.state = "poweroff";
        write_status(ctx.reg.status_file(target), st);
        wait_status(ctx, target, 5, [](const VM_STATUS&, bool alive) { return !alive; });
    }
    ctx.reacquire();
    progress_bar();
    service_log(ctx.home, "Machine '" + target.name + "' " +
                              (action == "savestate" ? "saved its state" : "powered off"));
    return 0;
}

namespace {

void print_snapshots(const MACHINE& m, const std::string& parent, int depth, bool details) {
    if (static_cast<size_t>(depth) > m.snapshots.size())
        return;  // a tree deeper than its number of snapshots has a loop
    for (const SNAPSHOT& s : m.snapshots) {
        bool root = s.parent.empty() || !const_cast<MACHINE&>(m).find_snapshot(s.parent);
        if (parent.empty() ? !root : s.parent != parent)
            continue;
        std::string indent(static_cast<size_t>(3 * (depth + 1)), ' ');
        printf("%sName: %s (UUID: %s)%s\n", indent.c_str(), s.name.c_str(), s.uuid.c_str(),
               s.uuid == m.current_snapshot ? " *" : "");
        if (details && !s.description.empty())
            printf("%sDescription:\n%s\n", indent.c_str(), s.description.c_str());
        print_snapshots(m, s.uuid, depth + 1, details);
    }
}

void print_snapshots_machine_readable(const MACHINE& m, const std::string& parent,
                                      const std::string& prefix, int& counter) {
    if (static_cast<size_t>(counter) > m.snapshots.size())
        return;
    int index = 0;
    for (const SNAPSHOT& s : m.snapshots) {
        bool root = s.parent.empty() || !const_cast<MACHINE&>(m).find_snapshot(s.parent);
        if (parent.empty() ? !root : s.parent != parent)
            continue;
        std::string key = index == 0 ? prefix : prefix + "-" + std::to_string(index);
        printf("SnapshotName%s=\"%s\"\nSnapshotUUID%s=\"%s\"\n", key.c_str(), s.name.c_str(),
               key.c_str(), s.uuid.c_str());
        counter++;
        index++;
        print_snapshots_machine_readable(m, s.uuid, key + "-1", counter);
    }
}

int no_snapshots() {
    return fail_plain("This machine does not have any snapshots");
}

int no_such_snapshot(const std::string& name) {
    return fail("VBOX_E_OBJECT_NOT_FOUND", "Could not find a snapshot named '" + name + "'",
                "ISnapshot");
}

// The machine or the snapshot being worked on was removed by another command meanwhile.
int machine_went_away() {
    return fail("VBOX_E_OBJECT_NOT_FOUND", "The machine went away", "IVirtualBox");
}

int snapshot_went_away() {
    return fail("VBOX_E_OBJECT_NOT_FOUND", "The snapshot was deleted meanwhile", "ISnapshot");
}

// Shows `word` as the state of machine `m` for the transient time, then finds the machine
// (`uuid`) and its snapshot `snapshot_uuid` afresh in `m` and `s`, since the registry was
// released meanwhile. Returns 0, or the exit status after the error when either is gone.
int hold_snapshot_change(CONTEXT& ctx, const std::string& word, const std::string& uuid,
                         const std::string& snapshot_uuid, MACHINE*& m, SNAPSHOT*& s) {
    hold_transient(ctx, *m, word, nullptr);
    m = ctx.reg.find_machine(uuid);
    if (!m)
        return machine_went_away();
    s = m->find_snapshot(snapshot_uuid);
    if (!s)
        return snapshot_went_away();
    return 0;
}

}  // namespace

int cmd_snapshot(CONTEXT& ctx) {
    const std::vector<std::string>& a = ctx.args;
    if (a.size() < 3)
        return syntax_error("snapshot", "Missing VM name or subcommand");
    std::string sub = a[2];
    std::string arg, description;
    bool details = false, machine_readable = false;
    size_t i = 3;
    if (sub == "take" || sub == "delete" || sub == "restore" || sub == "showvminfo") {
        if (i >= a.size() || a[i].empty())
            return syntax_error("snapshot", "Missing snapshot name for '" + sub + "'");
        arg = a[i++];
    } else if (sub != "list" && sub != "restorecurrent") {
        return syntax_error("snapshot", "Invalid parameter '" + sub + "'");
    }
    while (i < a.size()) {
        std::string v;
        bool missing = false;
        if (sub == "take" && take_value(a, i, "--description", v, missing)) {
            description = v;
        } else if (sub == "take" && (a[i] == "--live" || a[i] == "--pause")) {
            i++;
        } else if (sub == "list" && a[i] == "--details") {
            details = true;
            i++;
        } else if (sub == "list" && a[i] == "--machinereadable") {
            machine_readable = true;
            i++;
        } else {
            return syntax_error("snapshot", "Invalid parameter '" + a[i] + "'");
        }
        if (missing)
            return syntax_error("snapshot", "Missing argument to '" + a[i] + "'");
    }
    int status = 0;
    MACHINE* m = find_machine_or_fail(ctx, a[1], status);
    if (!m)
        return status;
    if (sub == "list") {
        if (m->snapshots.empty())
            return no_snapshots();
        if (machine_readable) {
            int counter = 0;
            print_snapshots_machine_readable(*m, "", "", counter);
            if (SNAPSHOT* cur = m->find_snapshot(m->current_snapshot))
                printf("CurrentSnapshotName=\"%s\"\nCurrentSnapshotUUID=\"%s\"\n",
                       cur->name.c_str(), cur->uuid.c_str());
        } else {
            print_snapshots(*m, "", 0, details);
        }
        return 0;
    }
    if (sub == "showvminfo") {
        SNAPSHOT* s = m->find_snapshot(arg);
        if (!s)
            return no_such_snapshot(arg);
        printf("Name:            %s\nUUID:            %s\nTaken:           %s\n", s->name.c_str(),
               s->uuid.c_str(), iso_time(s->taken).c_str());
        printf("Description:\n%s\n", s->description.c_str());
        return 0;
    }
    if (!read_busy(ctx.reg.busy_file(*m)).empty())
        return fail_locked(*m);
    const std::string uuid = m->uuid;
    bool online = session_alive(*m);

    if (sub == "take") {
        SNAPSHOT s;
        s.uuid = new_uuid();
        s.name = arg;
        s.description = description;
        s.taken = wall_seconds();
        s.parent = m->current_snapshot;
        if (online) {
            // A live snapshot: the VM holds still while its state is recorded.
            std::string ctl_file = ctx.reg.control_file(*m);
            VM_CONTROL c = current_control(ctx, *m);
            c.hold = true;
            write_control(ctl_file, c);
            MACHINE target = *m;
            VM_STATUS held;
            bool ok = false;
            hold_transient(ctx, target, "livesnapshotting", [&]() {
                ok = wait_status(ctx, target, 10, [&](const VM_STATUS& st, bool alive) {
                    held = st;
                    return st.held || !alive || final_state(st.state);
                });
            });
            m = ctx.reg.find_machine(uuid);
            if (!m)
                return machine_went_away();
            VM_CONTROL after = current_control(ctx, *m);
            after.hold = false;
            write_control(ctl_file, after);
            // Back to where it was before the snapshot (running or paused) before returning.
            MACHINE now = *m;
            wait_status(ctx, now, 5,
                        [](const VM_STATUS& st, bool alive) { return !st.held || !alive; });
            if (ok && held.held) {
                s.online = true;
                s.progress = held.progress;
                s.progress.valid = true;
            }
        } else {
            hold_transient(ctx, *m, "snapshotting", nullptr);
            m = ctx.reg.find_machine(uuid);
            if (!m)
                return machine_went_away();
            if (m->state == "saved" && m->saved.valid) {
                s.online = true;
                s.progress = m->saved;
            }
        }
        m->snapshots.push_back(s);
        m->current_snapshot = s.uuid;
        m->dirty = true;
        progress_bar();
        printf("Snapshot taken. UUID: %s\n", s.uuid.c_str());
        service_log(ctx.home, "Took snapshot '" + s.name + "' of machine '" + m->name + "'");
        return 0;
    }

    if (sub == "delete") {
        SNAPSHOT* s = m->find_snapshot(arg);
        if (!s)
            return no_such_snapshot(arg);
        std::string gone = s->uuid;
        std::string word = "deletingsnapshot";
        if (online)
            word = machine_state(ctx.reg, *m) == "paused" ? "deletingsnapshotlivepaused"
                                                          : "deletingsnapshotlive";
        if (int held = hold_snapshot_change(ctx, word, uuid, gone, m, s))
            return held;
        std::string parent = s->parent;
        for (SNAPSHOT& o : m->snapshots)
            if (o.parent == gone)
                o.parent = parent;
        if (m->current_snapshot == gone)
            m->current_snapshot = parent;
        m->snapshots.erase(m->snapshots.begin() + (s - m->snapshots.data()));
        m->dirty = true;
        progress_bar();
        return 0;
    }

    // restore, restorecurrent
    if (m->snapshots.empty())
        return no_snapshots();
    SNAPSHOT* s = sub == "restore" ? m->find_snapshot(arg) : m->find_snapshot(m->current_snapshot);
    if (!s)
        return no_such_snapshot(sub == "restore" ? arg : m->current_snapshot);
    if (online)
        return fail_locked(*m);
    std::string chosen = s->uuid;
    printf("Restoring snapshot '%s' (%s)\n", s->name.c_str(), s->uuid.c_str());
    if (int held = hold_snapshot_change(ctx, "restoringsnapshot", uuid, chosen, m, s))
        return held;
    m->current_snapshot = s->uuid;
    if (s->online && s->progress.valid) {
        m->state = "saved";
        m->saved = s->progress;
    } else {
        m->state = "poweroff";
        m->saved = PROGRESS();
    }
    m->dirty = true;
    progress_bar();
    service_log(ctx.home, "Restored snapshot '" + s->name + "' of machine '" + m->name + "'");
    return 0;
}

int cmd_debugvm(CONTEXT& ctx) {
    const std::vector<std::string>& a = ctx.args;
    if (a.size() < 3)
        return syntax_error("debugvm", "Missing VM name or subcommand");
    if (a[2] != "statistics")
        return syntax_error("debugvm", "Invalid parameter '" + a[2] + "'");
    std::string pattern = "*";
    for (size_t i = 3; i < a.size();) {
        std::string v;
        bool missing = false;
        if (take_value(a, i, "--pattern", v, missing)) {
            pattern = v;
        } else {
            return syntax_error("debugvm", "Invalid parameter '" + a[i] + "'");
        }
        if (missing)
            return syntax_error("debugvm", "Missing argument to '--pattern'");
    }
    int status = 0;
    MACHINE* m = find_running_machine_or_fail(ctx, a[1], status);
    if (!m)
        return status;
    VM_STATUS st;
    read_status(ctx.reg.status_file(*m), st);
    struct COUNTER {
        std::string name;
        int64_t value;
        const char* unit;
    };
    std::vector<COUNTER> counters;
    std::string nic = m->setting("nic1", "nat");
    if (nic != "none" && nic != "null") {
        counters.push_back({"/Devices/E1000#0/ReceiveBytes", st.progress.received, "bytes"});
        counters.push_back({"/Devices/E1000#0/TransmitBytes", st.progress.sent, "bytes"});
    }
    counters.push_back({"/TM/VirtualSync/CurrentOffset", 0, "ns"});
    std::vector<std::string> patterns;
    size_t pos = 0;
    for (;;) {
        size_t bar = pattern.find('|', pos);
        patterns.push_back(pattern.substr(pos, bar == std::string::npos ? bar : bar - pos));
        if (bar == std::string::npos)
            break;
        pos = bar + 1;
    }
    printf("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n<Statistics>\n");
    for (const COUNTER& c : counters) {
        bool match = false;
        for (const std::string& p : patterns)
            if (glob_match(p, c.name))
                match = true;
        if (match)
            printf("<Counter c=\"%" PRId64 "\" unit=\"%s\" name=\"%s\"/>\n", c.value, c.unit,
                   c.name.c_str());
    }
    printf("</Statistics>\n");
    return 0;
}

}  // namespace simvbox
