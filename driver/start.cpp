#include "driver/start.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "api/tavro_api.h"
#include "driver/banner.h"
#include "driver/checkpoint_file.h"
#include "driver/command_line.h"
#include "driver/driver_state.h"
#include "driver/job_file.h"
#include "driver/job_runtime.h"
#include "driver/make_init_data_view.h"
#include "driver/monitor.h"
#include "driver/side_channels.h"
#include "ipc/app_init_data.h"
#include "lib/clock.h"
#include "lib/error_numbers.h"
#include "lib/file_helpers.h"
#include "lib/util.h"
#include "lib/vbox_log.h"
#include "vbox/vbox_machine.h"

namespace {

constexpr double ONLINE_TIMEOUT = 300;  // seconds for the VM to come online after its start

enum FAILURE_KIND { TEMPORARY, FINAL };
enum VM_AFTER_FAILURE { VM_LEFT, VM_REMOVED };
enum LOGS_AFTER_FAILURE { LOGS_UNPRINTED, LOGS_PRINTED };

struct START_FAILURE {
    FAILURE_KIND kind;
    const char* explanation;    // logged below a line holding the prefix alone; "" for none
    const char* reason;         // temporary: the reason given to the client
    int status;                 // final: the exit status
    VM_AFTER_FAILURE vm_after;  // final: whether the VM and its media are removed first
    LOGS_AFTER_FAILURE logs;    // final: whether the failure logs are printed last
};

// The opening part of the note; the classifier appends the reference page and the error code
// before it is logged.
const char ACCELERATION_DISABLED_NOTE[] =
    "   NOTE: TAVRO has detected that your computer's processor supports hardware acceleration "
    "for\n"
    "    virtual machines but the hypervisor failed to successfully launch with this feature "
    "enabled.\n"
    "    This means that the hardware acceleration feature has been disabled in the computer's "
    "BIOS.\n"
    "    Please enable this feature in your computer's BIOS.\n"
    "    Intel calls it 'VT-x'\n"
    "    AMD calls it 'AMD-V'\n";

const char CLEAN_UP_REASON[] = "VM environment needed to be cleaned up.";
const char COMMAND_HUNG_REASON[] = "VM Hypervisor did not answer in time; restarting later.";
const char DISK_FULL_REASON[] = "Not enough disk space to create the VM; restarting later.";
const char TOOL_MISSING_REASON[] =
    "VirtualBox is not installed or could not be found; please install it.";

// A start that failed because the VM environment needs cleaning up: the job is rescheduled.
START_FAILURE needs_clean_up(const char* explanation) {
    return {TEMPORARY, explanation, CLEAN_UP_REASON, 0, VM_LEFT, LOGS_UNPRINTED};
}

START_FAILURE classify_start_failure(int result, const VBOX_MACHINE& vm, std::string& note_buffer) {
    if (result == VBOX_RESULT_ENVIRONMENT_UNCLEAN) {
        return needs_clean_up(
            "    TAVRO will be notified that it needs to clean up the environment.\n"
            "    This is a temporary problem and so this job will be rescheduled for another "
            "time.\n");
    }
    if (result == VBOX_RESULT_COMMAND_HUNG) {
        return {TEMPORARY,
                "   NOTE: A VirtualBox command did not finish within its time limit.\n"
                "    This might be a temporary problem and so this job will be rescheduled for "
                "another time.\n",
                COMMAND_HUNG_REASON,
                0,
                VM_LEFT,
                LOGS_UNPRINTED};
    }
    if (result == ERR_PROCESS_DIDNT_EXIT) {
        return needs_clean_up(
            "   NOTE: VM was already running.\n"
            "    TAVRO will be notified that it needs to clean up the environment.\n"
            "    This might be a temporary problem and so this job will be rescheduled for "
            "another time.\n");
    }
    if (result == ERR_INVALID_PARAM) {
        return {TEMPORARY, "",      "Please upgrade TAVRO to the latest version.",
                0,         VM_LEFT, LOGS_UNPRINTED};
    }
    if (result == VBOX_RESULT_SERVICE_GONE) {
        return {FINAL,
                "    VboxSvc crashed while attempting to restore the current snapshot.  This is a "
                "critical\n"
                "    operation and this job cannot be recovered.\n",
                nullptr,
                ERR_EXEC,
                VM_LEFT,
                LOGS_UNPRINTED};
    }
    if (vm.log_shows_acceleration_disabled()) {
        note_buffer = ACCELERATION_DISABLED_NOTE;
        note_buffer += std::string("    More information can be found here: ") +
                       HARDWARE_VIRTUALIZATION_PAGE + "\n";
        note_buffer += "    Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED\n";
        return {FINAL, note_buffer.c_str(), nullptr, ERR_EXEC, VM_REMOVED, LOGS_UNPRINTED};
    }
    if (vm.log_shows_acceleration_unsupported()) {
        return {FINAL,
                "   NOTE: VirtualBox has reported an improperly configured virtual machine. It "
                "was configured to require\n"
                "    hardware acceleration for virtual machines, but your processor does not "
                "support the required feature.\n"
                "    Please report this issue to the project so that it can be addresssed.\n",
                nullptr,
                result,
                VM_REMOVED,
                LOGS_UNPRINTED};
    }
    if (vm.log_shows_acceleration_in_use()) {
        return {TEMPORARY,
                "   NOTE: VirtualBox hypervisor reports that another hypervisor has locked the "
                "hardware acceleration\n"
                "    for virtual machines feature in exclusive mode.\n",
                "Forign VM Hypervisor locked hardware acceleration features.",
                0,
                VM_LEFT,
                LOGS_UNPRINTED};
    }
    if (vm.log_shows_host_out_of_memory()) {
        return {TEMPORARY,
                "   NOTE: VirtualBox has failed to allocate enough memory to start the configured "
                "virtual machine.\n"
                "    This might be a temporary problem and so this job will be rescheduled for "
                "another time.\n",
                "VM Hypervisor was unable to allocate enough memory to start VM.",
                0,
                VM_LEFT,
                LOGS_UNPRINTED};
    }
    if (VBOX_MACHINE::is_session_lock_error(result)) {
        return needs_clean_up(
            "   NOTE: VM session lock error encountered.\n"
            "    TAVRO will be notified that it needs to clean up the environment.\n"
            "    This might be a temporary problem and so this job will be rescheduled for "
            "another time.\n");
    }
    if (result == VBOX_RESULT_DISK_FULL) {
        return {TEMPORARY,
                "   NOTE: The disk that holds the job's slot is full.\n"
                "    This might be a temporary problem and so this job will be rescheduled for "
                "another time.\n",
                DISK_FULL_REASON,
                0,
                VM_LEFT,
                LOGS_UNPRINTED};
    }
    return {FINAL, "", nullptr, result, VM_REMOVED, LOGS_PRINTED};
}

// The runtime call takes the process id together with the progress figures, so the current ones
// are sent along unchanged.
void report_vm_pid(const DRIVER_STATE& state, const VBOX_MACHINE& vm) {
    current_job_runtime().report_status_ex(state.current_cpu_time, state.last_checkpoint_mark,
                                           state.fraction_done, vm.vm_pid, state.bytes_sent,
                                           state.bytes_received);
}

}  // namespace

void remove_machine_of_failed_job(void* controller) {
    VBOX_MACHINE& vm = *static_cast<VBOX_MACHINE*>(controller);
    if (vm.command_target.empty())
        return;  // no machine was touched yet
    vbox_log("The job ends as a failed one: removing its VM.\n");
    vm.shutdown_and_remove();
}

void start_runtime(const COMMAND_LINE& options, DRIVER_STATE& state, VBOX_MACHINE& vm) {
    state.trickle_period = options.trickle_period;
    state.nthreads = options.nthreads;
    state.vmimage = options.vmimage;
    vm.register_only = options.register_only;

    API_OPTIONS api_options;
    api_options.main_program = 1;
    api_options.check_heartbeat = 1;
    api_options.handle_control = 1;
    JOB_RUNTIME& runtime = current_job_runtime();
    runtime.startup(api_options);
    // A temporary exit without its marker ends as a failed job, whose machine must not stay.
    runtime.set_failed_temporary_exit_handler(remove_machine_of_failed_job, &vm);
    vm.init_data = make_init_data_view(runtime.init_data());

    log_banner();
    seed_random(startup_seed(JOB_DISK_IMAGE_FILE));
    state.checkpoint_offset = draw_checkpoint_offset();
    log_trickle_feature(state.trickle_period);
}

void set_machine_names(VBOX_MACHINE& vm, const APP_INIT_DATA& aid, bool standalone, double nthreads,
                       int vmimage) {
    if (standalone) {
        vm.machine_name = "tavro_standalone";
        vm.machine_description = "standalone";
    } else {
        vm.machine_name =
            "tavro_" + md5_hex(aid.result_name, strlen(aid.result_name)).substr(0, 16);
        vm.machine_description = aid.result_name;
    }
    char name[256];
    if (!standalone && vmimage != 0) {
        snprintf(name, sizeof(name), "%s_%d.%s", "vm_image", vmimage, "vdi");
        vm.disk_image_file = name;
    } else {
        vm.disk_image_file = JOB_DISK_IMAGE_FILE;
    }
    if (vm.job.enable_floppyio) {
        if (standalone) {
            snprintf(name, sizeof(name), "%s.%s", "vm_floppy", "img");
        } else {
            snprintf(name, sizeof(name), "%s_%d.%s", "vm_floppy", aid.slot, "img");
        }
        vm.floppy_image_file = name;
    }
    if (vm.job.enable_cache_disk)
        vm.cache_disk_file = JOB_CACHE_DISK_FILE;
    if (vm.job.enable_isocontextualization)
        vm.iso_image_file = JOB_ISO_IMAGE_FILE;

    int count = 1;
    if (aid.ncpus > 1 || nthreads > 1) {
        count = static_cast<int>(std::ceil(nthreads != 0 ? nthreads : aid.ncpus));
    }
    vm.cpu_count = std::to_string(count);
}

void handle_start_failure(int result, DRIVER_STATE& state, VBOX_MACHINE& vm) {
    // The last poll ran before the start command, so the VM log that says why the start failed
    // has not been read yet.
    vm.read_vm_log(vm.vm_log, READ_TAIL);
    std::string note_buffer;
    START_FAILURE failure = classify_start_failure(result, vm, note_buffer);
    if (failure.kind == FINAL) {
        // One removal, with the media. A machine that would not power off, or a command that
        // hung, leaves it registered, and a finish beside it would leak it: the job comes back.
        if (failure.vm_after == VM_REMOVED && vm.shutdown_and_remove() != 0)
            job_temporary_exit(VM_UNMANAGEABLE, NO_NOTICE);
        write_checkpoint(state.elapsed_time, state.current_cpu_time, vm);
        vbox_log_note(failure.explanation);
        if (failure.logs == LOGS_PRINTED)
            vm.dump_failure_logs(WITH_LOGS);
        current_job_runtime().finish(failure.status);
    }
    // A half-built machine goes, its media stay: the next run creates it afresh. After a hang
    // the removal stops at the first command that hangs again.
    vm.remove_half_built();
    if (vm.vm_pid != 0)
        report_vm_pid(state, vm);
    sleep_seconds(5);
    vbox_log_note(failure.explanation);
    job_temporary_exit(failure.reason, NO_NOTICE);
}

void restore_run_state(DRIVER_STATE& state, VBOX_MACHINE& vm) {
    // Saved first because read_checkpoint overwrites the port. If the job file asks for 8080, a
    // checkpoint holding 50123 wins, while one holding 0 brings 8080 back.
    int job_host_port = vm.job.pf_host_port;
    double cpu_time = 0;
    read_checkpoint(state.elapsed_time, cpu_time, vm);
    // All three begin equal, so CPU time gained in this run is measured from the restored value. A
    // value above zero later makes start_job ask for the checkpoint snapshot.
    state.starting_cpu_time = state.current_cpu_time = state.last_checkpoint_mark = cpu_time;
    // Without a saved port (a fresh job) the port the job file asks for stands; the controller
    // then uses it, or a free one when it is taken.
    if (vm.job.pf_host_port == 0)
        vm.job.pf_host_port = job_host_port;
}

namespace {

// VirtualBox found and healthy, and a configuration it can run: anything else ends the start
// temporarily.
void check_host(VBOX_MACHINE& vm, const APP_INIT_DATA& aid) {
    int retval = vm.prepare_environment();
    if (retval) {
        vbox_log("Could not detect VM Hypervisor. Rescheduling execution for a later date.\n");
        // Nothing runs until the volunteer installs it: they are told so.
        if (retval == VBOX_RESULT_TOOL_MISSING)
            job_temporary_exit(TOOL_MISSING_REASON, SHOW_NOTICE);
        job_temporary_exit("Detection of VM Hypervisor failed.", NO_NOTICE);
    }
    if (!vm.virtualbox_version.empty()) {
        vbox_log("Detected: VirtualBox %s\n", vm.virtualbox_version.c_str());
    }
    if (path_exists((std::string(aid.project_dir) + "/app_info.xml").c_str())) {
        vbox_log("Detected: Anonymous Platform Enabled\n");
    }
    if (aid.using_sandbox) {
        vbox_log("Detected: Sandbox Configuration Enabled\n");
    }
    if (aid.vbox_window || current_job_runtime().standalone()) {
        vbox_log("Detected: Headless Mode Disabled\n");
        vm.headless = false;
    }
    if (aid.using_sandbox && aid.vbox_window) {
        vbox_log("Invalid configuration detected.\n");
        vbox_log(
            "NOTE: TAVRO cannot be installed as a service and run VirtualBox in headfull mode at "
            "the same time.\n");
        job_temporary_exit("Incompatible configuration detected.", NO_NOTICE);
    }
    for (const char* bad : {"4.2.6", "4.2.18", "4.3.0"}) {
        if (vm.virtualbox_version.find(bad) == std::string::npos)
            continue;
        vbox_log(
            "Incompatible version of VirtualBox detected. Please upgrade to a later "
            "version.\n");
        job_temporary_exit("Incompatible version of VirtualBox detected; please upgrade.",
                           SHOW_NOTICE);
        break;
    }
    std::string health_text;
    if (!vm.check_hypervisor_health(health_text)) {
        vbox_log(
            "Could not communicate with VM Hypervisor. Rescheduling execution for a later "
            "date.\n");
        job_temporary_exit(health_text.c_str(), NO_NOTICE);
    }
}

// The job file into the controller (a failure finishes the job with its code), the shared
// directory, the names of the VM and its files, and the state of earlier runs.
void read_job(DRIVER_STATE& state, VBOX_MACHINE& vm, const APP_INIT_DATA& aid) {
    JOB_RUNTIME& runtime = current_job_runtime();
    // Everything below reads vm.job, so the file has to be parsed first.
    int retval = parse_job_file(JOB_FILE, vm.job);
    if (retval) {
        vbox_log("can't parse job file: %d\n", retval);
        runtime.finish(retval);
    }
    vbox_log("Detected: Minimum checkpoint interval (%f seconds)\n",
             vm.job.minimum_checkpoint_interval);
    if (vm.job.enable_shared_directory)
        prepare_shared_directory(vm);
    set_machine_names(vm, aid, runtime.standalone(), state.nthreads, state.vmimage);
    // Must follow the parse: it needs the job file's host port as the fallback.
    restore_run_state(state, vm);
}

// Polls until the started VM is online and done restoring; after ONLINE_TIMEOUT it is powered off
// and the start ends temporarily. A VM that stops meanwhile (it crashed at boot) will not come
// online: it ends the job at once, for the reasons a VM that stops in the loop does. A query that
// fails says nothing of the machine; queries that keep hanging end the job as unmanageable.
void wait_until_online(DRIVER_STATE& state, VBOX_MACHINE& vm) {
    double deadline = now_seconds() + ONLINE_TIMEOUT;
    do {
        vm.poll_state(STATE_CHANGES_UNLOGGED);
        exit_if_polls_hung(vm);
        if (vm.has_stopped()) {
            vm.poll_state(STATE_CHANGES_LOGGED);
            handle_vm_stopped(state, vm);
        }
        if (vm.online && !vm.restoring)
            break;
        sleep_seconds(1);
    } while (now_seconds() <= deadline);
    vm.lower_priority();
    vm.poll_state(STATE_CHANGES_LOGGED);
    if (now_seconds() >= deadline) {
        vbox_log("NOTE: VM failed to enter an online state within the timeout period.\n");
        vbox_log(
            "  This might be a temporary problem and so this job will be rescheduled for another "
            "time.\n");
        vm.restore_priority();
        vm.power_off();
        job_temporary_exit("VM Hypervisor failed to enter an online state in a timely fashion.",
                           NO_NOTICE);
    }
}

}  // namespace

int start_job(DRIVER_STATE& state, VBOX_MACHINE& vm, const APP_INIT_DATA& aid) {
    // Every slot file is named on the command lines by its full path.
    std::string dir;
    if (!current_directory(dir)) {
        vbox_log("ERROR: could not read the path of the slot directory: getcwd() failed (%s)\n",
                 strerror(errno));
        job_temporary_exit("The slot directory's path could not be read.", NO_NOTICE);
    }
    check_host(vm, aid);
    read_job(state, vm, aid);
    if (vm.job.job_duration != 0 && state.elapsed_time > vm.job.job_duration)
        return JOB_TIME_USED_UP;

    // CPU time from an earlier run means a checkpoint snapshot to go back to.
    int retval =
        vm.prepare_and_start(state.starting_cpu_time > 0 ? START_FROM_SNAPSHOT : START_AS_IS);
    if (retval)
        handle_start_failure(retval, state, vm);
    vbox_log("Reporting VM Process ID to TAVRO.\n");
    report_vm_pid(state, vm);
    wait_until_online(state, vm);

    // The guest's data, the ports in the checkpoint file, and the throttles by the loop.
    set_floppy_image(vm, aid);
    set_port_forwarding_info(vm);
    set_remote_desktop_info(vm);
    write_checkpoint(state.elapsed_time, state.current_cpu_time, vm);
    state.preferences_pending = true;
    return 0;
}
