// The commands that start and control a machine's VM process: startvm, controlvm, debugvm;
// and the waits on a running machine that the snapshot commands share.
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
// How long a started VM runs before a "vm-crash" rule without SECONDS ends it.
const double DEFAULT_CRASH_SECONDS = 1.0;

}  // namespace

// Prints the complete bar in a single call, so callers use it only once the work it stands for is
// finished.
void progress_bar() {
    printf("0%%...10%%...20%%...30%%...40%%...50%%...60%%...70%%...80%%...90%%...100%%\n");
}

// Polls the status file and the session about every 20 ms until `done` accepts what it sees, and
// returns false only when the time runs out. `done` is called before the deadline is looked at, so
// it runs at least once even when `seconds` is 0.
bool wait_status(CONTEXT& ctx, const MACHINE& m, double seconds,
                 const std::function<bool(const VM_STATUS&, bool alive)>& done) {
    std::string status_file = ctx.reg.status_file(m);
    double end = monotonic_seconds() + seconds;
    for (;;) {
        VM_STATUS st;
        bool have = read_status(status_file, st);
        bool alive = session_alive(m);
        // When the status file can't be read, `done` gets a default status instead of whatever
        // `st` holds; callers must expect that, for instance while a new VM has not written its
        // file yet.
        if (done(have ? st : VM_STATUS(), alive))
            return true;
        if (monotonic_seconds() > end)
            return false;
        sleep_for(0.02);
    }
}

bool final_state(const std::string& s) {
    return s == "poweroff" || s == "saved" || s == "aborted" || s == "aborted-saved";
}

// Publishes `word` as the machine's busy state, runs `work` (may be null) with the registry
// released, and returns with the registry held again. Pointers into the registry from before the
// call may no longer be valid afterwards, so callers keep the uuid and look the machine up again.
void hold_transient(CONTEXT& ctx, const MACHINE& m, const std::string& word,
                    const std::function<void()>& work) {
    double at_least = TRANSIENT_SECONDS, slow = 0;
    // A "slow" rule can only lengthen the hold: an argument of 2 gives 2 seconds, while 0.1 leaves
    // it at 0.15.
    if (ctx.fault.action == "slow" && parse_double(ctx.fault.argument, slow) && slow > at_least)
        at_least = slow;
    std::string busy = ctx.reg.busy_file(m);
    // The busy word has to be in place before the release. Commands that get the registry during
    // the hold read it and refuse to start, control or snapshot the machine.
    write_busy(busy, word);
    ctx.release();
    double start = monotonic_seconds();
    if (work)
        work();
    // Only the rest of the time is slept: work that took 0.05 s leaves 0.10 s of the usual 0.15 s.
    // The difference is negative when the work took longer than the hold.
    sleep_for(at_least - (monotonic_seconds() - start));
    ctx.reacquire();
    // Cleared only once the registry is held again, so that no other command can slip in between
    // the end of the hold and the caller's own change.
    write_busy(busy, "");
}

namespace {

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

// Refuses to start a machine that a session holds or whose media are gone. Returns 0 or the
// exit status after the error.
int check_startable(const CONTEXT& ctx, const MACHINE& m) {
    if (session_alive(m) || !read_busy(ctx.reg.busy_file(m)).empty())
        return fail("VBOX_E_INVALID_OBJECT_STATE",
                    "The machine '" + m.name +
                        "' is already locked by a session (or being locked or unlocked)");
    for (const ATTACHMENT& at : m.attachments) {
        // An attachment without a location has no file to look for. The first medium that is
        // missing ends the check.
        if (!at.location.empty() && !path_exists(at.location))
            return fail("VBOX_E_FILE_ERROR",
                        "Could not open the medium '" + at.location +
                            "'. VD: error VERR_FILE_NOT_FOUND opening image file '" + at.location +
                            "'",
                        "IMedium");
    }
    return 0;
}

// What the VM process of machine `m` starts with, faults of this run included.
VM_LAUNCH launch_for(const CONTEXT& ctx, const MACHINE& m) {
    VM_LAUNCH l;
    l.machine = m;
    l.control_file = ctx.reg.control_file(m);
    l.status_file = ctx.reg.status_file(m);
    l.version = ctx.version();
    l.remote_desktop = ctx.fault.action != "no-extpack";
    if (ctx.fault.action == "vm-fail")
        l.fail_code = ctx.fault.argument.empty() ? "VERR_INTERNAL_ERROR" : ctx.fault.argument;
    if ((ctx.fault.action == "vm-crash" || ctx.fault.action == "vm-abort-saved") &&
        (!parse_double(ctx.fault.argument, l.crash_after) || l.crash_after < 0))
        l.crash_after = DEFAULT_CRASH_SECONDS;
    l.crash_saved = ctx.fault.action == "vm-abort-saved";
    if (m.state == "saved" && m.saved.valid)
        l.resume = m.saved;
    l.owner_pid = getpid();
    l.owner_start = process_start_time(l.owner_pid);
    return l;
}

// The first requests of a new VM process: none, and the settings' cap, cable and limit.
VM_CONTROL first_control(const MACHINE& m) {
    VM_CONTROL c;
    int64_t cap = 100;
    parse_int(m.setting("cpuexecutioncap", "100"), cap);
    c.cpu_cap = static_cast<int32_t>(cap);
    // A missing setting counts as connected. controlvm setlinkstate1 stores its value under the
    // same key, so a link state set there also holds for the next start.
    c.cable = m.setting("cableconnected1", "on") == "on";
    std::string group;
    c.net_limit = nic_limit(m, group);
    return c;
}

// The start's failure when the VM process ended (or never came up) without saying why: the exit
// code comes before the call's own code on the Details line (VirtualBox 5.0 and later).
int terminated_during_startup(const MACHINE& m) {
    return fail("NS_ERROR_FAILURE",
                "The virtual machine '" + m.name +
                    "' has terminated unexpectedly during startup with exit code 1 (0x1).  More "
                    "details may be available in '" +
                    m.log_dir() + "/VBoxHardening.log'",
                "IMachine");
}

// Waits for the VM process of `started` to leave its power-on states. Returns 0, or the exit
// status after the error when it failed or ended before.
int wait_for_power_on(CONTEXT& ctx, const MACHINE& started) {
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
        return terminated_during_startup(started);
    return 0;
}

}  // namespace

int cmd_startvm(CONTEXT& ctx) {
    std::string type = "gui";
    std::vector<std::string> names;
    if (int bad = read_options(ctx.args, 1, {{"--type", &type, nullptr}}, &names))
        return bad;
    if (type != "headless" && type != "gui" && type != "sdl" && type != "separate")
        return syntax_error("startvm", "Invalid session type '" + type + "'");
    if (names.size() > 1)
        return syntax_error("startvm", "Invalid parameter '" + names[1] + "'");
    if (names.empty())
        return syntax_error("startvm", "VM name required");
    int status = 0;
    MACHINE* m = find_machine_or_fail(ctx, names[0], status);
    if (!m)
        return status;
    if (int refused = check_startable(ctx, *m))
        return refused;
    printf("Waiting for VM \"%s\" to power on...\n", m->name.c_str());
    if (ctx.fault.action == "no-vboxdrv" || ctx.fault.action == "no-vboxusers") {
        // The VM process cannot open the driver and ends before it writes a log.
        fflush(stdout);
        return terminated_during_startup(*m);
    }
    make_dirs(m->log_dir());
    rotate_vm_logs(m->log_dir());
    VM_LAUNCH l = launch_for(ctx, *m);
    unlink(l.status_file.c_str());
    write_control(l.control_file, first_control(*m));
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
    // A VM whose session is not on record has no owner: it powers itself off once this
    // invocation has ended (see VM_LAUNCH::owner_pid).
    if (!ctx.reg.save())
        return fail("VBOX_E_FILE_ERROR", "Could not save the settings of the machine '" + m->name +
                                             "' in '" + m->settings_file + "'");
    service_log(ctx.home, "Started machine '" + m->name + "' (pid " + std::to_string(pid) + ")");
    MACHINE started = *m;
    if (int failed = wait_for_power_on(ctx, started))
        return failed;
    printf("VM \"%s\" has been successfully started.\n", started.name.c_str());
    return 0;
}

namespace {

const char* const CONTROL_ACTIONS[] = {"pause",        "resume",          "poweroff",
                                       "savestate",    "acpipowerbutton", "cpuexecutioncap",
                                       "setlinkstate1"};

// Reads and checks the arguments of controlvm: the action and, for the cap and the link
// state, its value. Returns 0 or the exit status.
int read_controlvm(const std::vector<std::string>& a, std::string& action, int64_t& cap,
                   bool& link) {
    if (a.size() < 3)
        return syntax_error("controlvm", "Missing VM name or action");
    action = a[2];
    std::string value;
    // These two actions take exactly one value: command, machine, action and value make four
    // arguments.
    if (action == "cpuexecutioncap" || action == "setlinkstate1") {
        if (a.size() != 4)
            return syntax_error("controlvm", "Missing argument to '" + action + "'");
        value = a[3];
    } else if (a.size() != 3) {
        return syntax_error("controlvm", "Too many parameters");
    }
    // Comes after the count check, so an unknown action with an extra argument is reported as too
    // many parameters.
    if (std::find(std::begin(CONTROL_ACTIONS), std::end(CONTROL_ACTIONS), action) ==
        std::end(CONTROL_ACTIONS))
        return syntax_error("controlvm", "Invalid parameter '" + action + "'");
    // Accepts 1 to 100; 0 and 101 are refused. The later narrowing to 32 bits relies on this
    // range.
    if (action == "cpuexecutioncap" && (!parse_int(value, cap) || cap < 1 || cap > 100))
        return fail("E_INVALIDARG", "Invalid CPU execution cap value '" + value + "'");
    if (action == "setlinkstate1" && !parse_on_off(value, link))
        return syntax_error("controlvm", "Invalid link state '" + value + "'");
    return 0;
}

// controlvm pause|resume: asks the VM and waits until it has done so.
int pause_or_resume(CONTEXT& ctx, MACHINE& m, bool pause, VM_CONTROL& c) {
    std::string state = machine_state(ctx.reg, m);
    // Pausing needs a running machine and resuming a paused one, so repeating either request is an
    // error.
    if (pause ? state != "running" : state != "paused")
        return fail(
            "VBOX_E_INVALID_VM_STATE",
            "Invalid machine state: " + state + " (must be " + (pause ? "running" : "paused") + ")",
            "IConsole");
    // `c` comes from current_control, so rewriting the whole control file changes the pause
    // request and keeps the others.
    c.pause = pause;
    write_control(ctx.reg.control_file(m), c);
    // Copied before the release, as the wait must not read a machine in a registry that others may
    // change.
    MACHINE target = m;
    std::string want = pause ? "paused" : "running";
    ctx.release();
    bool ok = wait_status(ctx, target, 10, [&](const VM_STATUS& st, bool alive) {
        return st.state == want || !alive;
    });
    ctx.reacquire();
    if (!ok)
        return fail("VBOX_E_VM_ERROR",
                    std::string("The VM did not ") + (pause ? "pause" : "resume") + " in time",
                    "IConsole");
    return 0;
}

// controlvm poweroff|savestate: asks the VM and waits until its process has ended; a VM that
// does not react within 10 seconds is killed.
int stop_machine(CONTEXT& ctx, const MACHINE& m, const std::string& action) {
    MACHINE target = m;
    ctx.release();
    bool ended = wait_status(ctx, target, 10, [&](const VM_STATUS& st, bool alive) {
        return !alive || final_state(st.state);
    });
    if (!ended) {
        // SIGKILL can't be caught, so the process has no chance to write a final state. It is
        // written here on its behalf.
        kill(target.session_pid, SIGKILL);
        VM_STATUS st;
        // Read first so that only the state is replaced and the other fields, such as the
        // progress, are kept.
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

}  // namespace

int cmd_controlvm(CONTEXT& ctx) {
    std::string action;
    int64_t cap = 0;
    bool link = false;
    if (int bad = read_controlvm(ctx.args, action, cap, link))
        return bad;
    int status = 0;
    MACHINE* m = find_running_machine_or_fail(ctx, ctx.args[1], status);
    if (!m)
        return status;
    if (!read_busy(ctx.reg.busy_file(*m)).empty())
        return fail_locked(*m);
    std::string ctl_file = ctx.reg.control_file(*m);
    // Each action alters one field of the requests in force and writes them all back; starting
    // from a fresh VM_CONTROL would undo an earlier pause, cap or link state.
    VM_CONTROL c = current_control(ctx, *m);
    // The cap and the link state go to two places: the control file for the running VM, and the
    // settings, from which first_control builds the requests of the next start. There is no wait
    // for the VM to take them up.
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
    if (action == "pause" || action == "resume")
        return pause_or_resume(ctx, *m, action == "pause", c);
    std::string state = machine_state(ctx.reg, *m);
    if (action == "savestate" && state != "running" && state != "paused")
        return fail("VBOX_E_INVALID_VM_STATE", "Invalid machine state: " + state, "IConsole");
    // The other actions have returned by now, so the else branch serves poweroff and
    // acpipowerbutton. They differ in that the power button returns without waiting for the VM to
    // end.
    if (action == "savestate")
        c.save_state = true;
    else
        c.power_off = true;
    write_control(ctl_file, c);
    if (action == "acpipowerbutton")
        return 0;
    return stop_machine(ctx, *m, action);
}

int cmd_debugvm(CONTEXT& ctx) {
    const std::vector<std::string>& a = ctx.args;
    if (a.size() < 3)
        return syntax_error("debugvm", "Missing VM name or subcommand");
    if (a[2] != "statistics")
        return syntax_error("debugvm", "Invalid parameter '" + a[2] + "'");
    std::string pattern = "*";
    if (int bad = read_options(a, 3, {{"--pattern", &pattern, nullptr}}))
        return bad;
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
    // A VM process that cannot count the card's traffic reports -1: the card then has no
    // such counters.
    if (nic != "none" && nic != "null" && st.progress.received >= 0) {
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
