#pragma once
// The monitoring loop: once a second it polls the VM, follows the client's requests (suspend,
// resume, quit, abort, lost heartbeat, network suspension, new preferences), reports CPU time and
// progress, takes checkpoints, sends trickles and decides when and how the job ends. Every way
// out is a finish or a temporary exit through the client runtime. Main thread.
struct APP_INIT_DATA;
struct DRIVER_STATE;
struct VBOX_MACHINE;

// Exit status when the guest reports that it ran out of memory.
constexpr int GUEST_OUT_OF_MEMORY = 205;

// A VM that stopped before its time: logs "VM Premature Shutdown Detected.", prints the failure
// logs and finishes with the VM's exit status, or ABORT_EXIT_STATUS when it has none (or one the
// client would read as success). The caller has removed the machine.
[[noreturn]] void finish_premature_shutdown(VBOX_MACHINE& vm);

// The VM stopped (in the loop or while the start waits for it to come online): host memory
// first (a temporary exit that keeps the machine), then a premature shutdown (crashed, or before
// job_duration), else the guest's own end ("Virtual machine exited.", finish 0). A removal whose
// power-off fails or hangs is a temporary exit ("VM job unmanageable, restarting later."), the
// machine left as it is. Never returns.
[[noreturn]] void handle_vm_stopped(DRIVER_STATE& state, VBOX_MACHINE& vm);

// After a poll: when MAX_HUNG_POLLS state queries in a row hung, logs so and makes the temporary
// exit "VM job unmanageable, restarting later." without a further command (it would hang too).
// Returns otherwise.
void exit_if_polls_hung(const VBOX_MACHINE& vm);

// The client aborted the job: the machine is removed with its media (as far as it can be), the
// failure logs printed, and the job finishes with ABORT_EXIT_STATUS. Never returns.
[[noreturn]] void finish_aborted(VBOX_MACHINE& vm);

// Applies the volunteer's preferences: the CPU cap is cpu_usage_limit (0 means 100, at least 1,
// whole percent); the network limit is the smaller non-zero one of max_bytes_sec_down and
// max_bytes_sec_up in whole KB/s (at least 1), left untouched when both are 0.
void set_throttles(const APP_INIT_DATA& aid, VBOX_MACHINE& vm);

// One iteration of about one second, pacing included. Returns only while the job goes on. `aid`
// is the runtime's init data record (JOB_RUNTIME::init_data), which a preference change reads
// again in place.
void monitor_iteration(DRIVER_STATE& state, VBOX_MACHINE& vm, const APP_INIT_DATA& aid);

// Runs iterations until the job ends; never returns.
[[noreturn]] void run_monitoring_loop(DRIVER_STATE& state, VBOX_MACHINE& vm,
                                      const APP_INIT_DATA& aid);
