#pragma once
// The VM process of the VBoxManage stand-in and the guest script it runs. `startvm` launches one
// detached process per running machine; it writes the machine's Logs/VBox.log, runs the guest
// script found on the machine's media, serves the forwarded ports and the remote desktop port,
// and follows the requests in its control file (see sim_state.h). Single-threaded.
#include <csignal>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/vboxmanage/sim_state.h"

namespace simvbox {

struct GUEST_STEP {
    std::string op;      // compute, sleep, log, vmlog, zeros, write, append, remove, net,
                         // floppy-read, floppy-write, poweroff, crash, guru
    double seconds = 0;  // compute, sleep
    double share = 1;    // compute: share of one host CPU, 0 < share <= 1
    int64_t sent = 0, received = 0;  // net; zeros: the count in `sent`
    std::string path;                // write, append, remove, floppy-read (may be empty)
    std::string text;                // log, vmlog, write, append, floppy-write (unescaped)
    int32_t line = 0;                // line number in the script
};

// The first line that marks a medium as a guest script.
extern const char* const GUEST_SCRIPT_MAGIC;

// Parses a guest script (the magic line first). Steps that cannot be read are left out and
// described in `errors` ("line 3: compute needs SECONDS"). Returns false when the text is not
// a guest script at all.
bool parse_guest_script(const std::string& text, std::vector<GUEST_STEP>& steps,
                        std::vector<std::string>& errors);

// True when `rel` is a relative path that stays inside its folder (no "..", not absolute).
bool safe_relative_path(const std::string& rel);

struct VM_LAUNCH {
    MACHINE machine;  // as it is when the start is requested
    std::string control_file, status_file;
    std::string version;         // the tool's version text, for the log header
    bool remote_desktop = true;  // the extension pack is installed
    std::string fail_code;       // the start fails with this VERR_ code when not empty
    PROGRESS resume;             // continue from here when valid (a saved state)
    double crash_after = -1;     // the VM process dies after this many seconds of running
                                 // (as a crashing hypervisor does); negative: never
    bool crash_saved = false;    // and leaves the machine "aborted-saved" (VirtualBox 7.0 on)
    int32_t owner_pid = 0;       // the startvm invocation, which records the VM's session
    int64_t owner_start = 0;     // its start time (process_start_time)
};

// Renames Logs/VBox.log to VBox.log.1 (and older copies one further, keeping three).
void rotate_vm_logs(const std::string& log_dir);

// Starts the VM process: a grandchild in its own session, its standard streams on /dev/null and
// no descriptor of ours left open. Returns its pid, or -1 when it could not be started.
// `lock_fd_owner` is forgotten in the child so the home lock stays with this process only.
int32_t launch_vm_process(const VM_LAUNCH& launch, HOME_LOCK& lock_fd_owner);

// Runs `body` as a VM process: a grandchild in its own session, its standard streams on
// /dev/null, no descriptor of ours left open, SIGPIPE ignored and SIGTERM, SIGINT and SIGHUP
// setting g_vm_terminate; it exits with what `body` returns. Returns its pid, or -1 when it
// could not be started. `lock_fd_owner` is forgotten in the child. (launch_vm_process of the
// stand-in and of the QEMU front end start their VM with it.)
int32_t launch_detached_vm(HOME_LOCK& lock_fd_owner, const std::function<int()>& body);

// Set in a VM process by SIGTERM/SIGINT/SIGHUP, or by the VM itself when its control file is
// gone; its main loop then powers the machine off.
extern volatile sig_atomic_t g_vm_terminate;

// Appends `text` to the VM log `log_file`, each of its lines behind the stamp of `seconds`
// since the VM process started.
void append_vm_log(const std::string& log_file, double seconds, const std::string& text);

// The hypervisor's name for a machine state ("running" is "RUNNING", "paused" "SUSPENDED");
// "CREATED" for one it has no name for.
std::string hypervisor_state_name(const std::string& state);

// Writes a VM's status file: a change of state (or of the hold) at once, progress alone at most
// four times a second.
class STATUS_PUBLISHER {
  public:
    enum WHEN { WHEN_DUE, NOW };
    void publish(const std::string& status_file, const VM_STATUS& status, WHEN when);

  private:
    std::string published_;
    double last_publish_ = 0;
};

// Reads the control file into `c`. Without it for two seconds of `tick`-long passes (the
// machine was removed, or its home deleted) the VM has no owner left: g_vm_terminate is set and
// it powers itself off. `lost` counts the passes without it.
bool follow_control_file(const std::string& control_file, double tick, VM_CONTROL& c, int& lost);

// True when the session of this VM process is not in its machine's settings and the tool that
// started it is gone (it was killed in between): such a VM has no owner and would run for ever.
// `recorded` is set once the session is there; nothing is looked at after that.
bool session_orphaned(const VM_LAUNCH& launch, bool& recorded);

// Whether the hold (a snapshot) in `c` is in force: a hold whose taker was killed is void, as
// the hypervisor would finish the snapshot.
bool hold_in_force(const VM_CONTROL& c);

}  // namespace simvbox
