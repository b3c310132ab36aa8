#pragma once
// The start of a job: the client runtime, the checks on the host and the installed VirtualBox,
// the job file, the shared directory, the names of the VM and its files, the checkpoint state,
// the start of the VM with the rules that tell a temporary start failure (the client retries a
// day later) from a final one, the wait for the VM to come online and the hand-off of the
// guest's data. Main thread.
#include <string>

struct APP_INIT_DATA;
struct COMMAND_LINE;
struct DRIVER_STATE;
struct VBOX_MACHINE;

// Exit status of a job that has already used its whole duration: main returns it at once,
// without touching the VM.
constexpr int JOB_TIME_USED_UP = 197;

// The reference page of the note shown when VT-x/AMD-V is switched off in the firmware.
constexpr const char* HARDWARE_VIRTUALIZATION_PAGE =
    "https://en.wikipedia.org/wiki/X86_virtualization";

// Run-state initialisation, banner, seed and checkpoint offset, in the order of a start: applies
// the command line to `state` and `vm`, starts the client runtime, hands the controller its view
// of the runtime's init data, and writes the banner and feature lines.
void start_runtime(const COMMAND_LINE& options, DRIVER_STATE& state, VBOX_MACHINE& vm);

// Fills the controller's machine and file names and its CPU count:
//   machine_name  "tavro_standalone", else "tavro_" + first 16 hex digits of MD5(result_name)
//   description   "standalone", else result_name
//   disk image    vm_image.vdi, or vm_image_<N>.vdi for --vmimage N (not stand-alone)
//   floppy image  (with enable_floppyio) vm_floppy.img stand-alone, else vm_floppy_<slot>.img
//   cache disk    (with enable_cache_disk) vm_cache.vdi
//   ISO image     (with enable_isocontextualization) vm_isocontext.iso
//   cpu_count     the --nthreads value rounded up when it or ncpus is above 1 (ncpus rounded up
//                 when --nthreads is 0), else "1"
void set_machine_names(VBOX_MACHINE& vm, const APP_INIT_DATA& aid, bool standalone, double nthreads,
                       int vmimage);

// Takes the elapsed time, the CPU time (starting, current and last-checkpoint mark) and the
// controller's two ports from vbox_checkpoint.txt; zeros without a usable file. A host port of 0
// there leaves the one the job file gave.
void restore_run_state(DRIVER_STATE& state, VBOX_MACHINE& vm);

// The rest of the start, up to the entry into the monitoring loop. Returns 0 when the loop is to
// be entered, or JOB_TIME_USED_UP. Every other outcome ends the process through the runtime.
// `aid` is the runtime's init data record (JOB_RUNTIME::init_data).
int start_job(DRIVER_STATE& state, VBOX_MACHINE& vm, const APP_INIT_DATA& aid);

// The clean-up of a temporary exit that ends as a failed job (its marker could not be written):
// `controller` is the VBOX_MACHINE; its machine, when one was addressed, is removed with its
// media. Installed at start-up through tavro_set_failed_temporary_exit_handler.
void remove_machine_of_failed_job(void* controller);

// Ends the job after prepare_and_start failed with `result`, by the first rule that matches:
// temporary for an unclean environment (-1000), a hung command (-1001), a VM that would not power
// off (-149), a 64-bit guest without acceleration (-178), acceleration held by another
// hypervisor, host memory, the session lock, a full disk (-1002); final for the service failing
// during the snapshot restore (-148, VM left registered), acceleration disabled (-148) or
// missing (the result), and anything else (the result, with the failure logs). A temporary
// ending removes a half-built machine keeping its media; a final one removes the machine with its
// media once, and when that fails (the power-off) the job exits temporarily as unmanageable. The
// VM log is read again first: the failed start wrote its reason there after the last poll. Never
// returns.
[[noreturn]] void handle_start_failure(int result, DRIVER_STATE& state, VBOX_MACHINE& vm);
