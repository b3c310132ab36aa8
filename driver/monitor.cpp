#include "driver/monitor.h"

#include <cmath>
#include <cstdint>
#include <cstdio>

#include "api/tavro_api.h"
#include "driver/checkpoint_file.h"
#include "driver/driver_state.h"
#include "driver/job_runtime.h"
#include "driver/make_init_data_view.h"
#include "driver/side_channels.h"
#include "ipc/app_init_data.h"
#include "lib/clock.h"
#include "lib/error_numbers.h"
#include "lib/file_helpers.h"
#include "lib/vbox_log.h"
#include "vbox/vbox_machine.h"

namespace {

constexpr double STATUS_REPORT_PERIOD = 6000;  // seconds of elapsed time between status lines
constexpr double TRAFFIC_QUERY_PERIOD = 600;   // unsuspended iterations between traffic queries

// The client's requests, as the runtime's timer thread keeps them; a change is seen at the latest
// in the next iteration. The VM's own paused state is the controller's `suspended`, which pause()
// and resume() keep.
bool suspension_requested() {
    return current_job_runtime().requested(SUSPEND_REQUEST);
}
bool network_suspension_requested() {
    return current_job_runtime().requested(NETWORK_SUSPEND_REQUEST);
}
// A re-read asked for by the client or, once, by the start.
bool preferences_changed(const DRIVER_STATE& state) {
    return state.preferences_pending || current_job_runtime().requested(REREAD_REQUEST);
}

// A pause or resume that failed on the session lock, or that hung, leaves the VM beyond our
// control: it is powered off and the job rescheduled, after `message` is logged.
void reschedule_if_locked(int retval, VBOX_MACHINE& vm, const char* message) {
    if (!VBOX_MACHINE::is_session_lock_error(retval) && retval != ERR_TIMEOUT)
        return;
    vbox_log("%s\n", message);
    vm.power_off();
    job_temporary_exit(VM_UNMANAGEABLE, NO_NOTICE);
}

// shutdown_and_remove, or, when the power-off failed or a command hung, a temporary exit with the
// VM left as it is: a job reported done beside a VM that still runs would leak it.
void remove_or_reschedule(VBOX_MACHINE& vm) {
    if (vm.shutdown_and_remove() != 0)
        job_temporary_exit(VM_UNMANAGEABLE, NO_NOTICE);
}

// The client's endings: a quit or a lost client powers the VM off and comes back later; an abort
// removes the VM with its media and finishes. Returns when none is pending.
void follow_client_ending(VBOX_MACHINE& vm) {
    JOB_RUNTIME& runtime = current_job_runtime();
    if (runtime.requested(CLIENT_LOST) || runtime.requested(QUIT_REQUEST)) {
        vm.restore_priority();
        vm.power_off();
        job_temporary_exit(nullptr, NO_NOTICE);
    }
    if (runtime.requested(ABORT_REQUEST))
        finish_aborted(vm);
}

}  // namespace

void handle_vm_stopped(DRIVER_STATE& state, VBOX_MACHINE& vm) {
    if (vm.log_shows_host_out_of_memory()) {
        vbox_log("NOTE: VirtualBox has failed to allocate enough memory to continue.\n");
        vbox_log(
            "  This might be a temporary problem and so this job will be rescheduled for another "
            "time.\n");
        vm.restore_priority();
        vm.power_off();
        job_temporary_exit("VM Hypervisor was unable to allocate enough memory.", NO_NOTICE);
    }
    // The removal powers a machine in guru meditation off, and the polls of that power-off clear
    // the flag. A VM process that is gone while the machine was not seen off has crashed.
    bool crashed = vm.crashed || (vm.vm_process_gone && vm.current_state != "poweroff");
    remove_or_reschedule(vm);
    if (crashed || vm.job.job_duration > state.elapsed_time)
        finish_premature_shutdown(vm);
    vbox_log("Virtual machine exited.\n");
    vm.dump_failure_logs(EXIT_STATUS_ONLY);
    job_finish(0);
}

void exit_if_polls_hung(const VBOX_MACHINE& vm) {
    if (!vm.polls_hung())
        return;
    vbox_log(
        "ERROR: VM state queries hung %d times in a row, rescheduling task for a later time.\n",
        vm.hung_polls);
    job_temporary_exit(VM_UNMANAGEABLE, NO_NOTICE);
}

void finish_aborted(VBOX_MACHINE& vm) {
    vm.restore_priority();
    // The client has given the job up: it ends with its status even when the VM could not be
    // removed.
    vm.shutdown_and_remove();
    vm.dump_failure_logs(WITH_LOGS);
    job_finish(ABORT_EXIT_STATUS);
}

namespace {

void log_status_lines(DRIVER_STATE& state, const VBOX_MACHINE& vm, const APP_INIT_DATA& aid) {
    if (state.elapsed_time - state.last_status_report < STATUS_REPORT_PERIOD)
        return;
    state.last_status_report = state.elapsed_time;
    if (vm.job.job_duration != 0) {
        vbox_log("Status Report: Job Duration: '%f'\n", vm.job.job_duration);
    }
    if (state.elapsed_time != 0) {
        vbox_log("Status Report: Elapsed Time: '%f'\n", state.elapsed_time);
    }
    vbox_log("Status Report: CPU Time: '%f'\n", state.current_cpu_time);
    if (aid.global_preferences.daily_xfer_limit_mb != 0) {
        vbox_log("Status Report: Network Bytes Sent (Total): '%f'\n", state.bytes_sent);
        vbox_log("Status Report: Network Bytes Received (Total): '%f'\n", state.bytes_received);
    }
}

void maybe_checkpoint(DRIVER_STATE& state, VBOX_MACHINE& vm) {
    JOB_RUNTIME& runtime = current_job_runtime();
    if (state.elapsed_time <
        vm.job.minimum_checkpoint_interval + state.last_checkpoint_mark + state.checkpoint_offset) {
        return;
    }
    if (!runtime.checkpoint_due())
        return;
    if (state.checkpoint_offset > 0)
        state.checkpoint_offset = 0;
    int retval = vm.take_checkpoint_snapshot(state.elapsed_time);
    if (retval) {
        vbox_log(
            "ERROR: Checkpoint maintenance failed, rescheduling task for a later time. "
            "(%d)\n",
            retval);
        // No checkpoint is written, but the runtime's critical section closes: while it is open
        // a lost client goes unnoticed, and the power-off may take minutes.
        runtime.checkpoint_done();
        // An abort that came meanwhile ends the job as an abort, as after a good snapshot: the
        // client will not run it again, so a temporary exit would leave its machine behind.
        if (runtime.requested(ABORT_REQUEST))
            finish_aborted(vm);
        vm.power_off();
        job_temporary_exit(VM_UNMANAGEABLE, NO_NOTICE);
    }
    state.last_checkpoint_mark = state.elapsed_time;
    write_checkpoint(state.elapsed_time, state.current_cpu_time, vm);
    runtime.checkpoint_done();
    // A quit, an abort or a lost client that arrived during the checkpoint is still pending; it
    // ends the job now, as it would at the top of the next iteration.
    follow_client_ending(vm);
}

void apply_new_preferences(DRIVER_STATE& state, VBOX_MACHINE& vm, const APP_INIT_DATA& aid) {
    JOB_RUNTIME& runtime = current_job_runtime();
    state.preferences_pending = false;
    runtime.clear_reread_request();
    vbox_log("Preference change detected\n");
    runtime.load_init_data();  // changes `aid`, the runtime's record, in place
    vm.init_data = make_init_data_view(aid);
    set_throttles(aid, vm);
    vbox_log("Checkpoint Interval is now %d seconds.\n", static_cast<int>(aid.checkpoint_period));
}

void finish_timed_job(VBOX_MACHINE& vm) {
    remove_or_reschedule(vm);
    if (vm.job.enable_vask_dataformat) {
        int retval = replace_file_contents("output", "Work Unit completed!\n");
        if (retval) {
            vbox_log("Error: could not write 'output': %s\n", error_number_text(retval));
        }
    }
    current_job_runtime().finish(0);
}

// Steps of an iteration while the client has not suspended the job.
void run_unsuspended_work(DRIVER_STATE& state, VBOX_MACHINE& vm, const APP_INIT_DATA& aid) {
    JOB_RUNTIME& runtime = current_job_runtime();
    if (vm.suspended) {
        reschedule_if_locked(
            vm.resume(), vm,
            "ERROR: VM task failed to resume, rescheduling task for a later time.");
    }
    if (state.iteration % 10 == 0) {
        state.current_cpu_time = vm.vm_cpu_time() + state.starting_cpu_time;
        check_trickle_triggers(vm, state.guest_file_notes);
        if (!vm.job.completion_trigger_file.empty())
            check_completion_trigger(vm, state);
    }
    if (vm.job.job_duration != 0) {
        state.fraction_done = state.elapsed_time / vm.job.job_duration;
    } else if (!vm.job.fraction_done_filename.empty()) {
        read_fraction_done(state.fraction_done, vm, state.guest_file_notes, state.progress_memo);
    }
    if (state.fraction_done > 1)
        state.fraction_done = 1;
    runtime.report_status(state.current_cpu_time, state.last_checkpoint_mark, state.fraction_done);
    log_status_lines(state, vm, aid);
    maybe_checkpoint(state, vm);
    // Only a positive period turns the periodic trickles on: with a negative one every
    // iteration would be "due" and the project would get a trickle each second.
    if (state.trickle_period > 0)
        check_trickle_period(state);
    if (preferences_changed(state))
        apply_new_preferences(state, vm, aid);
    if (vm.job.job_duration != 0 && state.elapsed_time > vm.job.job_duration)
        finish_timed_job(vm);
}

void follow_network_suspension(VBOX_MACHINE& vm) {
    if (!vm.job.enable_network)
        return;
    bool requested = network_suspension_requested();
    if (requested && !vm.network_suspended) {
        vm.set_network_access(NETWORK_OFF);
    } else if (!requested && vm.network_suspended) {
        vm.set_network_access(NETWORK_ON);
    }
}

void query_traffic(DRIVER_STATE& state, VBOX_MACHINE& vm, const APP_INIT_DATA& aid) {
    if (aid.global_preferences.daily_xfer_limit_mb == 0 || !vm.job.enable_network || vm.suspended) {
        return;
    }
    state.traffic_countdown -= 1;
    if (state.traffic_countdown > 0)
        return;
    state.traffic_countdown = TRAFFIC_QUERY_PERIOD;
    double total = state.bytes_sent;
    if (vm.read_bytes_sent(total) == 0 && total != state.bytes_sent) {
        state.bytes_sent = total;
        state.traffic_changed = true;
    }
    total = state.bytes_received;
    if (vm.read_bytes_received(total) == 0 && total != state.bytes_received) {
        state.bytes_received = total;
        state.traffic_changed = true;
    }
}

}  // namespace

void finish_premature_shutdown(VBOX_MACHINE& vm) {
    vbox_log("VM Premature Shutdown Detected.\n");
    vm.dump_failure_logs(WITH_LOGS);
    // A raw wait status whose low byte is 0 (say, exit code 1 as 256) would reach the client as
    // exit status 0, a success.
    int status = vm.vm_exit_status();
    job_finish((status & 0xff) != 0 ? status : ABORT_EXIT_STATUS);
}

void set_throttles(const APP_INIT_DATA& aid, VBOX_MACHINE& vm) {
    double cpu = aid.global_preferences.cpu_usage_limit;
    if (cpu == 0)
        cpu = 100;
    if (cpu < 1)
        cpu = 1;
    vm.set_cpu_cap(static_cast<int>(cpu));

    double down = aid.global_preferences.max_bytes_sec_down;
    double up = aid.global_preferences.max_bytes_sec_up;
    double limit = (down != 0 && (up == 0 || up > down)) ? down : up;
    if (limit != 0 && !std::isnan(limit)) {
        // The preferences may say "inf" or more bytes per second than an int holds in KB/s.
        // A cap below 1 KB/s still caps: 0 would mean none at all.
        double kilobytes = limit / 1024;
        if (kilobytes < 1)
            kilobytes = 1;
        vm.set_network_limit(kilobytes < INT32_MAX ? static_cast<int>(kilobytes) : INT32_MAX);
    }
}

void monitor_iteration(DRIVER_STATE& state, VBOX_MACHINE& vm, const APP_INIT_DATA& aid) {
    JOB_RUNTIME& runtime = current_job_runtime();
    double started = now_seconds();
    ++state.iteration;
    vm.watch_state();
    exit_if_polls_hung(vm);

    follow_client_ending(vm);
    // A query that failed tells nothing of the machine: it is asked again next second.
    if (!vm.online && !vm.state_unknown) {
        handle_vm_stopped(state, vm);
    } else if (vm.log_shows_guest_out_of_memory()) {
        vbox_log("ERROR: VM reports there is not enough memory to finish the task.\n");
        vm.restore_priority();
        vm.dump_failure_logs(WITH_LOGS);
        vm.power_off();
        runtime.finish(GUEST_OUT_OF_MEMORY);
    }

    if (suspension_requested()) {
        if (!vm.suspended) {
            reschedule_if_locked(
                vm.pause(), vm,
                "ERROR: VM task failed to pause, rescheduling task for a later time.");
        }
    } else {
        run_unsuspended_work(state, vm, aid);
    }

    follow_network_suspension(vm);
    query_traffic(state, vm, aid);
    if (state.traffic_changed &&
        runtime.report_status_ex(state.current_cpu_time, state.last_checkpoint_mark,
                                 state.fraction_done, vm.vm_pid, state.bytes_sent,
                                 state.bytes_received) == 0) {
        state.traffic_changed = false;
    }

    double duration = now_seconds() - started;
    if (duration < 0 || duration > 60)
        duration = 0;
    double sleep_time = 1 - duration;
    if (sleep_time > 0)
        sleep_seconds(sleep_time);
    if (!suspension_requested() && !vm.suspended) {
        state.elapsed_time += sleep_time > 0 ? 1 : duration;
    }
}

void run_monitoring_loop(DRIVER_STATE& state, VBOX_MACHINE& vm, const APP_INIT_DATA& aid) {
    for (;;) monitor_iteration(state, vm, aid);
}
