// The snapshot command: take, delete, restore, restorecurrent, list and showvminfo.
#include <unistd.h>

#include <cstdio>

#include "sim/vboxmanage/sim_context.h"
#include "sim/vboxmanage/sim_util.h"

namespace simvbox {

namespace {

// Prints the children of `parent`, each followed by its own subtree; an empty `parent` stands for
// the top level. Siblings keep their order in `m.snapshots`.
void print_snapshots(const MACHINE& m, const std::string& parent, int depth, bool details) {
    if (static_cast<size_t>(depth) > m.snapshots.size())
        return;  // a tree deeper than its number of snapshots has a loop
    for (const SNAPSHOT& s : m.snapshots) {
        // A snapshot whose parent can't be found counts as a root, so it is still listed instead
        // of vanishing with its subtree.
        bool root = s.parent.empty() || !const_cast<MACHINE&>(m).find_snapshot(s.parent);
        if (parent.empty() ? !root : s.parent != parent)
            continue;
        // Three spaces per level, starting with three: a root is indented by 3, its child by 6.
        std::string indent(static_cast<size_t>(3 * (depth + 1)), ' ');
        printf("%sName: %s (UUID: %s)%s\n", indent.c_str(), s.name.c_str(), s.uuid.c_str(),
               s.uuid == m.current_snapshot ? " *" : "");
        if (details && !s.description.empty())
            printf("%sDescription:\n%s\n", indent.c_str(), s.description.c_str());
        print_snapshots(m, s.uuid, depth + 1, details);
    }
}

// Same walk as print_snapshots, but the position in the tree goes into the key: in a plain chain
// of three the suffixes are "", "-1" and "-1-1".
void print_snapshots_machine_readable(const MACHINE& m, const std::string& parent,
                                      const std::string& prefix, int& counter) {
    // `counter` is shared by the whole recursion and counts the entries printed so far, so a
    // looping tree ends by its total output and not by its depth.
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
    // There is no work to do during the hold; it only makes the state visible. The change itself
    // follows in the caller, with the registry held again.
    hold_transient(ctx, *m, word, nullptr);
    m = ctx.reg.find_machine(uuid);
    if (!m)
        return machine_went_away();
    s = m->find_snapshot(snapshot_uuid);
    if (!s)
        return snapshot_went_away();
    return 0;
}

int list_snapshots(MACHINE& m, bool details, bool machine_readable) {
    if (m.snapshots.empty())
        return no_snapshots();
    if (machine_readable) {
        int counter = 0;
        print_snapshots_machine_readable(m, "", "", counter);
        // The lines for the current snapshot are left out when there is none or its uuid can't be
        // found.
        if (SNAPSHOT* cur = m.find_snapshot(m.current_snapshot))
            printf("CurrentSnapshotName=\"%s\"\nCurrentSnapshotUUID=\"%s\"\n", cur->name.c_str(),
                   cur->uuid.c_str());
    } else {
        print_snapshots(m, "", 0, details);
    }
    return 0;
}

int show_snapshot(MACHINE& m, const std::string& name) {
    SNAPSHOT* s = m.find_snapshot(name);
    if (!s)
        return no_such_snapshot(name);
    printf("Name:            %s\nUUID:            %s\nTaken:           %s\n", s->name.c_str(),
           s->uuid.c_str(), iso_time(s->taken).c_str());
    printf("Description:\n%s\n", s->description.c_str());
    return 0;
}

// Records the running guest's progress in `s`: the VM holds still while the state is taken,
// for as long as the transient state lasts. The hold names this invocation, so that a VM whose
// snapshot taker was killed goes on by itself. `m` is found afresh afterwards (0 when the
// machine went away meanwhile).
void take_live(CONTEXT& ctx, MACHINE*& m, SNAPSHOT& s) {
    const std::string uuid = m->uuid;
    std::string ctl_file = ctx.reg.control_file(*m);
    VM_CONTROL c = current_control(ctx, *m);
    c.hold = true;
    c.holder_pid = getpid();
    c.holder_start = process_start_time(c.holder_pid);
    write_control(ctl_file, c);
    MACHINE target = *m;
    VM_STATUS held;
    bool ok = false;
    // A snapshot of a paused machine (how the wrapper takes its checkpoints) shows its own state,
    // as from VirtualBox 5.0 on; a running one is snapshotted live.
    const char* word =
        machine_state(ctx.reg, *m) == "paused" ? "onlinesnapshotting" : "livesnapshotting";
    hold_transient(ctx, target, word, [&]() {
        ok = wait_status(ctx, target, 10, [&](const VM_STATUS& st, bool alive) {
            held = st;
            return st.held || !alive || final_state(st.state);
        });
    });
    m = ctx.reg.find_machine(uuid);
    if (!m)
        return;
    VM_CONTROL after = current_control(ctx, *m);
    after.hold = false;
    after.holder_pid = 0;
    after.holder_start = 0;
    write_control(ctl_file, after);
    // Back to where it was before the snapshot (running or paused) before returning.
    MACHINE now = *m;
    wait_status(ctx, now, 5, [](const VM_STATUS& st, bool alive) { return !st.held || !alive; });
    if (ok && held.held) {
        s.online = true;
        s.progress = held.progress;
        s.progress.valid = true;
    }
}

int take_snapshot(CONTEXT& ctx, MACHINE* m, const std::string& name,
                  const std::string& description) {
    const std::string uuid = m->uuid;
    SNAPSHOT s;
    s.uuid = new_uuid();
    s.name = name;
    s.description = description;
    s.taken = wall_seconds();
    // The new snapshot hangs below the current one and then becomes current itself, so taking A
    // and then B gives the chain A, B. The first snapshot has an empty parent and is a root.
    s.parent = m->current_snapshot;
    if (session_alive(*m)) {
        take_live(ctx, m, s);
    } else {
        hold_transient(ctx, *m, "snapshotting", nullptr);
        m = ctx.reg.find_machine(uuid);
        // A saved machine hands its saved progress to the snapshot, so that restoring it leads
        // back to the saved state. For a machine that is powered off there is nothing to copy.
        if (m && m->state == "saved" && m->saved.valid) {
            s.online = true;
            s.progress = m->saved;
        }
    }
    // Both branches may leave `m` null, when the machine was removed while the registry was
    // released.
    if (!m)
        return machine_went_away();
    m->snapshots.push_back(s);
    m->current_snapshot = s.uuid;
    m->dirty = true;
    progress_bar();
    printf("Snapshot taken. UUID: %s\n", s.uuid.c_str());
    service_log(ctx.home, "Took snapshot '" + s.name + "' of machine '" + m->name + "'");
    return 0;
}

int delete_snapshot(CONTEXT& ctx, MACHINE* m, const std::string& name) {
    SNAPSHOT* s = m->find_snapshot(name);
    if (!s)
        return no_such_snapshot(name);
    // Copied, since `s` is replaced during the hold and the uuid is needed after the entry is
    // found anew.
    std::string gone = s->uuid;
    std::string word = "deletingsnapshot";
    if (session_alive(*m))
        word = machine_state(ctx.reg, *m) == "paused" ? "deletingsnapshotlivepaused"
                                                      : "deletingsnapshotlive";
    const std::string uuid = m->uuid;  // `m` is found afresh
    if (int held = hold_snapshot_change(ctx, word, uuid, gone, m, s))
        return held;
    std::string parent = s->parent;
    // The children move up to the deleted snapshot's parent: with A, B, C in a chain, deleting B
    // leaves C below A. Deleting a root gives its children an empty parent, which makes them
    // roots.
    for (SNAPSHOT& o : m->snapshots)
        if (o.parent == gone)
            o.parent = parent;
    // The current mark moves up in the same way, and becomes empty when a root was current.
    if (m->current_snapshot == gone)
        m->current_snapshot = parent;
    // The pointer difference is the entry's index. Erasing comes last because it shifts the
    // entries behind it, after which `s` no longer points at the deleted snapshot.
    m->snapshots.erase(m->snapshots.begin() + (s - m->snapshots.data()));
    m->dirty = true;
    progress_bar();
    return 0;
}

// restore NAME, or restorecurrent when `name` is empty.
int restore_snapshot(CONTEXT& ctx, MACHINE* m, const std::string& name) {
    if (m->snapshots.empty())
        return no_snapshots();
    SNAPSHOT* s = m->find_snapshot(name.empty() ? m->current_snapshot : name);
    if (!s)
        return no_such_snapshot(name.empty() ? m->current_snapshot : name);
    // A live VM would go on with its own progress, so the machine must have no session before its
    // state is replaced.
    if (session_alive(*m))
        return fail_locked(*m);
    std::string chosen = s->uuid;
    printf("Restoring snapshot '%s' (%s)\n", s->name.c_str(), s->uuid.c_str());
    const std::string uuid = m->uuid;  // `m` is found afresh
    if (int held = hold_snapshot_change(ctx, "restoringsnapshot", uuid, chosen, m, s))
        return held;
    // Later snapshots will hang below the restored one, which starts a new branch if it already
    // has children.
    m->current_snapshot = s->uuid;
    // A snapshot with progress leaves the machine "saved", and the next startvm resumes from
    // there. Otherwise any older saved progress is cleared too, so that it can't be resumed in
    // place of the restored state.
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

}  // namespace

int cmd_snapshot(CONTEXT& ctx) {
    const std::vector<std::string>& a = ctx.args;
    if (a.size() < 3)
        return syntax_error("snapshot", "Missing VM name or subcommand");
    std::string sub = a[2];
    std::string arg, description;
    bool details = false, machine_readable = false;
    size_t i = 3;
    // These subcommands take a name as the fourth argument, so their options start one place later
    // than those of list.
    if (sub == "take" || sub == "delete" || sub == "restore" || sub == "showvminfo") {
        if (i >= a.size() || a[i].empty())
            return syntax_error("snapshot", "Missing snapshot name for '" + sub + "'");
        arg = a[i++];
    } else if (sub != "list" && sub != "restorecurrent") {
        return syntax_error("snapshot", "Invalid parameter '" + sub + "'");
    }
    std::vector<OPTION> options;
    if (sub == "take") {
        options.push_back({"--description", &description, nullptr});
        // Accepted without any effect: neither a value nor a flag is stored. Whether a snapshot is
        // taken live depends only on the machine having a session.
        options.push_back({"--live", nullptr, nullptr});
        options.push_back({"--pause", nullptr, nullptr});
    } else if (sub == "list") {
        options.push_back({"--details", nullptr, &details});
        options.push_back({"--machinereadable", nullptr, &machine_readable});
    }
    if (int bad = read_options(a, i, options))
        return bad;
    int status = 0;
    MACHINE* m = find_machine_or_fail(ctx, a[1], status);
    if (!m)
        return status;
    // list and showvminfo only read, so they come before the busy check and also work while
    // another command holds the machine.
    if (sub == "list")
        return list_snapshots(*m, details, machine_readable);
    if (sub == "showvminfo")
        return show_snapshot(*m, arg);
    if (!read_busy(ctx.reg.busy_file(*m)).empty())
        return fail_locked(*m);
    if (sub == "take")
        return take_snapshot(ctx, m, arg, description);
    if (sub == "delete")
        return delete_snapshot(ctx, m, arg);
    // Only restore and restorecurrent get here. An empty name can stand for restorecurrent because
    // an empty name for restore was refused above.
    return restore_snapshot(ctx, m, sub == "restore" ? arg : "");
}

}  // namespace simvbox
