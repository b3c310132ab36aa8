// Starting the machine, following its state, pausing and resuming it, its network cable, powering
// it off, and the CPU time of its processes.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "lib/clock.h"
#include "lib/error_numbers.h"
#include "lib/file_helpers.h"
#include "lib/procinfo.h"
#include "lib/vbox_log.h"
#include "vbox/vbox_machine.h"

VM_STATE_FLAGS flags_for_vm_state(const std::string& state, bool* known) {
    // Every state VirtualBox 4 to 7 prints. A machine is up (online) while its VM process runs
    // the guest or is on its way up or down; a snapshot of a paused machine ("onlinesnapshotting",
    // VirtualBox 5 and later, how a checkpoint is taken) or its deletion keeps it up and paused as
    // it was; "aborted-saved" (VirtualBox 7) is a VM process that died with a saved state beside
    // it: a crash, as "aborted" is. The snapshot work on a machine that is off is not up, nor over.
    struct ROW {
        const char* state;
        VM_STATE_FLAGS flags;
    };
    constexpr bool Y = true, N = false;
    // online, suspended, saving, restoring, crashed, pause_as_before, ended
    static const ROW rows[] = {
        {"running", {Y, N, N, N, N, N, N}},
        {"paused", {Y, Y, N, N, N, N, N}},
        {"starting", {Y, N, N, N, N, N, N}},
        {"stopping", {Y, N, N, N, N, N, N}},
        {"saving", {Y, N, Y, N, N, N, N}},
        {"restoring", {Y, N, N, Y, N, N, N}},
        {"livesnapshotting", {Y, N, N, N, N, N, N}},
        {"onlinesnapshotting", {Y, N, N, N, N, Y, N}},
        {"deletingsnapshotlive", {Y, N, N, N, N, N, N}},
        {"deletingsnapshotlivepaused", {Y, N, N, N, N, Y, N}},
        {"teleporting", {Y, N, N, N, N, N, N}},
        {"teleportingpausedvm", {Y, N, N, N, N, Y, N}},
        {"teleportingin", {Y, N, N, Y, N, N, N}},
        {"settingup", {N, N, N, N, N, N, N}},
        {"snapshotting", {N, N, N, N, N, N, N}},
        {"deletingsnapshot", {N, N, N, N, N, N, N}},
        {"restoringsnapshot", {N, N, N, N, N, N, N}},
        {"poweroff", {N, N, N, N, N, N, Y}},
        {"saved", {N, N, N, N, N, N, Y}},
        {"teleported", {N, N, N, N, N, N, Y}},
        {"aborted", {N, N, N, N, Y, N, Y}},
        {"aborted-saved", {N, N, N, N, Y, N, Y}},
        {"gurumeditation", {N, N, N, N, Y, N, N}},
    };
    for (const ROW& row : rows) {
        if (state == row.state) {
            if (known)
                *known = true;
            return row.flags;
        }
    }
    if (known)
        *known = false;
    return VM_STATE_FLAGS{};
}

namespace {

// The process id named in `log` ("Process ID: N"); 0 when there is none, it is empty, or it does
// not read as a positive int. The leading decimal value counts, after blanks and an optional plus
// sign: a minus sign or an out-of-range number reads as 0 ("not yet known"), since such an id would
// name a process group or no process at all, and the id is reported to the client.
int process_id_in_log(const std::string& log, bool& labelled) {
    size_t at = log.find("Process ID: ");
    labelled = false;
    if (at == std::string::npos)
        return 0;
    at += strlen("Process ID: ");
    std::string value = log.substr(at, log.find('\n', at) - at);
    if (value.empty())
        return 0;
    labelled = true;
    size_t i = value.find_first_not_of(" \t");
    if (i != std::string::npos && value[i] == '+')
        ++i;
    long long pid = 0;
    for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) {
        pid = pid * 10 + (value[i] - '0');
        if (pid > INT32_MAX)
            return 0;
    }
    return static_cast<int>(pid);
}

}  // namespace

int VBOX_MACHINE::start_machine() {
    vbox_log("Starting VM.\n");
    // Until VirtualBox begins this run's log, the machine's log is the last run's: its process
    // id names a process that is gone, or by now someone else's.
    std::string earlier;
    bool labelled = false;
    stale_vm_pid = read_whole_file(vm_log_source().c_str(), earlier) == 0
                       ? process_id_in_log(earlier, labelled)
                       : 0;
    std::string command = headless ? vbm_command("startvm %q --type headless", {command_target})
                                   : vbm_command("startvm %q", {command_target});
    // What a failed start printed names the cause ("VT-x is disabled in the BIOS for all CPU
    // modes (VERR_VMX_MSR_ALL_VMX_DISABLED)") as the VM log does; the failure detectors read both.
    int retval = vbm_popen(command, start_output, "start VM", VBM_LOG_ERROR | VBM_LOG_TRACE);
    if (retval == ERR_TIMEOUT)
        retval = VBOX_RESULT_COMMAND_HUNG;
    if (retval == 0) {
        start_output.clear();
        // VirtualBox writes the VM process's id into VBox.log shortly after the start.
        int tries = 0;
        for (;;) {
            sleep_seconds(1);
            ++tries;
            read_vm_process_id();
            if (vm_pid) {
                vm_process_gone = false;  // a new VM process
                break;
            }
            if (tries > 45) {
                retval = ERR_TIMEOUT;
                break;
            }
        }
    }
    if (retval) {
        vbox_log("VM failed to start.\n");
    } else {
        vbox_log("Successfully started VM. (PID = '%d')\n", vm_pid);
    }
    return retval;
}

int VBOX_MACHINE::read_vm_process_id() {
    std::string log;
    if (read_whole_file(vm_log_source().c_str(), log) != 0)
        return ERR_NOT_FOUND;
    bool labelled = false;
    int pid = process_id_in_log(log, labelled);
    if (!labelled)
        return ERR_NOT_FOUND;
    vm_pid = pid == stale_vm_pid ? 0 : pid;
    return 0;
}

bool VBOX_MACHINE::vm_process_running() {
    if (!vm_pid || vm_liveness.running(vm_pid))
        return true;
    // Said once per VM process, not at every poll.
    if (!vm_process_gone) {
        vbox_log("Status Report: virtualbox/vboxheadless is no longer running.\n");
    }
    vm_process_gone = true;
    return false;
}

void VBOX_MACHINE::poll_state(STATE_CHANGES changes) {
    vm_process_running();
    std::string command = vbm_command("showvminfo %q --machinereadable ", {command_target});
    std::string output;
    int retval = vbm_popen(command, output, "VM state", VBM_QUIET);
    hung_polls = retval == ERR_TIMEOUT ? hung_polls + 1 : 0;
    size_t at = output.find("VMState=\"");
    state_unknown = retval != 0 || at == std::string::npos;
    state_query_failed = state_unknown;
    if (!state_unknown) {
        at += strlen("VMState=\"");
        size_t end = output.find('"', at);
        std::string state = output.substr(at, end == std::string::npos ? end : end - at);
        bool known = false;
        VM_STATE_FLAGS flags = flags_for_vm_state(state, &known);
        if (!known) {
            // A state of a later VirtualBox, say: it tells nothing, and the last reading stands.
            // Never a stop, so that a job is not ended on a word we cannot read.
            state_unknown = true;
            if (std::find(unknown_states_seen.begin(), unknown_states_seen.end(), state) ==
                unknown_states_seen.end()) {
                unknown_states_seen.push_back(state);
                vbox_log("VM state '%s' is not one this wrapper knows; the last reading stands.\n",
                         state.c_str());
            }
        } else {
            online = flags.online;
            if (!flags.pause_as_before)
                suspended = flags.suspended;
            saving = flags.saving;
            restoring = flags.restoring;
            crashed = flags.crashed;
            guru_meditation = state == "gurumeditation";
            current_state = state;
            bool logged = changes == STATE_CHANGES_LOGGED;
            if (logged && !flags.online && !flags.crashed) {
                vbox_log("VM is no longer is a running state. It is in '%s'.\n", state.c_str());
            }
            if (logged && state != previous_state) {
                vbox_log("VM state change detected. (old = '%s', new = '%s')\n",
                         previous_state.c_str(), state.c_str());
                previous_state = state;
            }
        }
    }
    last_state_query = now_seconds();
    runs_after_state_query = vbm_run_count();
    read_vm_log(vm_log, READ_TAIL);
    echo_guest_output();
}

void VBOX_MACHINE::watch_state() {
    // A clock set back counts as the period passed, so that the cadence cannot stall.
    double since = now_seconds() - last_state_query;
    bool due = state_query_failed || vbm_run_count() != runs_after_state_query ||
               last_state_query == 0 || !(since >= 0 && since < STATE_QUERY_PERIOD) ||
               confirming_queries > 0;
    if (!vm_process_running())
        due = true;
    // The log is followed before the query, so that the query answers for what it showed. The
    // slot's copy is named from the slot, the current directory, as the source is: no path of
    // the slot to look up each round.
    if (!vm_log_copy.sync(vm_log_source(), "VBox.log") || !vm_log_copy.valid) {
        due = true;  // no log to follow, so no signs: ask every time
    } else if (vm_log_copy.state_changed) {
        due = true;
        confirming_queries = CONFIRMING_QUERIES;
    }
    vm_log_copy.state_changed = false;
    if (!due) {
        if (vm_log_copy.grew) {
            read_vm_log(vm_log, READ_TAIL);
            echo_guest_output();
        }
        return;
    }
    std::string before = current_state;
    poll_state(STATE_CHANGES_LOGGED);
    if (confirming_queries > 0)
        confirming_queries = current_state == before ? confirming_queries - 1 : 0;
}

int VBOX_MACHINE::power_off() {
    vbox_log("Powering off VM.\n");
    // A machine in guru meditation still has its VM process, which holds the session: without a
    // power-off it could be neither unregistered nor its media closed. An aborted one has no VM
    // process left, and the tool would refuse the command.
    if (!online && !guru_meditation && !state_unknown)
        return 0;
    int retval = vbm_run(vbm_command("controlvm %q poweroff", {command_target}), "poweroff VM",
                         VBM_LOG_ERROR | VBM_LOG_TRACE);
    if (retval == 0) {
        double limit = now_seconds() + 300;
        for (;;) {
            poll_state(STATE_CHANGES_UNLOGGED);
            // Down only once a query says so: guru meditation and an unknown state are not.
            if (!online && !saving && !guru_meditation && !state_unknown)
                break;
            sleep_seconds(1);
            if (now_seconds() > limit)
                break;
        }
    }
    if (retval == ERR_TIMEOUT) {
        vbox_log("VM did not power off when requested.\n");
        return ERR_TIMEOUT;
    }
    if (online || guru_meditation || state_unknown) {
        vbox_log("VM did not power off when requested.\n");
        return ERR_EXEC;
    }
    vbox_log("Successfully powered off VM.\n");
    return 0;
}

bool VBOX_MACHINE::has_stopped() const {
    if (vm_process_gone)
        return true;
    // A failed query says nothing: the state read before it may be the poweroff of the machine
    // before its start.
    if (state_unknown)
        return false;
    return flags_for_vm_state(current_state).ended || guru_meditation;
}

int VBOX_MACHINE::pause() {
    restore_priority();
    int retval = vbm_run(vbm_command("controlvm %q pause", {command_target}), "pause VM", VBM_ALL);
    if (retval == 0)
        suspended = true;
    return retval;
}

int VBOX_MACHINE::resume() {
    lower_priority();
    int retval =
        vbm_run(vbm_command("controlvm %q resume", {command_target}), "resume VM", VBM_ALL);
    if (retval == 0)
        suspended = false;
    return retval;
}

void VBOX_MACHINE::lower_priority() {
    if (!vm_pid)
        return;
    set_process_nice(vm_pid, 10);
    vbox_log("Lowering VM Process priority.\n");
}

void VBOX_MACHINE::restore_priority() {
    if (!vm_pid)
        return;
    set_process_nice(vm_pid, 0);
    vbox_log("Restoring VM Process priority.\n");
}

int VBOX_MACHINE::set_network_access(NETWORK_ACCESS access) {
    network_suspended = access == NETWORK_OFF;
    if (access == NETWORK_ON) {
        vbox_log("Enabling network access for VM.\n");
        return vbm_run(vbm_command("modifyvm %q --cableconnected1 on ", {command_target}),
                       "enable network", VBM_ALL);
    }
    vbox_log("Disabling network access for VM.\n");
    return vbm_run(vbm_command("modifyvm %q --cableconnected1 off ", {command_target}),
                   "disable network", VBM_ALL);
}

double VBOX_MACHINE::vm_cpu_time() {
    double seen = vm_tree.cpu_time(vm_pid);
    if (seen > cpu_time_seen)
        cpu_time_seen = seen;
    return cpu_time_seen;
}

int VBOX_MACHINE::vm_exit_status() {
    return reap_exit_status(vm_pid);
}
