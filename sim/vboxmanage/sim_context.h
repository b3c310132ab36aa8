#pragma once
// What one invocation of the VBoxManage stand-in works with: its arguments, the VirtualBox home
// with its lock and loaded registry, and the fault that applies to it. Shared by the command
// files of the stand-in; single-threaded.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/vboxmanage/sim_faults.h"
#include "sim/vboxmanage/sim_state.h"

namespace simvbox {

extern const char* const DEFAULT_VERSION;  // "7.0.14r161095"

struct CONTEXT {
    std::vector<std::string> args;  // after the leading -q; args[0] is the command word
    std::string home;
    std::unique_ptr<HOME_LOCK> lock;
    REGISTRY reg;
    FAULT fault;

    std::string version() const;  // the version text, or the injected one
    // Saves the registry and gives up the lock for a wait; `reacquire` takes it again and
    // reloads everything (MACHINE pointers from before are stale afterwards).
    void release();
    void reacquire();
};

// Prints "VBoxManage: error: <text>" and the details line with the code `code` (a name such as
// "VBOX_E_OBJECT_NOT_FOUND", or a hexadecimal value, shown by its name when it has one), on
// standard error. Returns 1, the exit status.
int fail(const std::string& code, const std::string& text, const std::string& iface = "IMachine");
// Prints only the error line (the tool prints some failures without a code). Returns 1.
int fail_plain(const std::string& text);
// Prints the usage of `command` and "Syntax error: <text>" on standard error. Returns 2.
int syntax_error(const std::string& command, const std::string& text);
// The 32-bit value of a code name, or 0 when it is unknown.
uint32_t code_value(const std::string& code);

// The session-lock failure: another session holds the machine.
int fail_locked(const MACHINE& m);
// Finds the machine or prints the not-found error (into `status`).
MACHINE* find_machine_or_fail(CONTEXT& ctx, const std::string& name, int& status);

// True when another session holds the machine (a running VM or a transient state), so that
// its settings may not change.
bool locked_for_change(const CONTEXT& ctx, const MACHINE& m);
// The machine to change, or 0 with the error printed (into `status`) when it is not there or
// a session or another command holds it.
MACHINE* find_unlocked_machine_or_fail(CONTEXT& ctx, const std::string& name, int& status);

// One option a command takes: "--opt value" or "--opt=value" when `value` is set, a bare flag
// when it is 0. `given`, when set, becomes true once the option is seen. The last one given
// counts.
struct OPTION {
    const char* name;    // with its dashes: "--name", "-l"
    std::string* value;  // 0 for a flag
    bool* given;         // may be 0
};
// Reads the words of `a` from index `from` on as `options`. Words that do not start with '-'
// (a lone "-" included) go to `positional` when it is given and are errors otherwise. Returns
// 0, or the exit status of the syntax error it printed for a[0] ("Invalid parameter '...'",
// "Missing argument to '...'").
int read_options(const std::vector<std::string>& a, size_t from, const std::vector<OPTION>& options,
                 std::vector<std::string>* positional = nullptr);

// True when `v` is one of the blank-separated words of `choices`.
bool in_choices(const char* choices, const std::string& v);
// The word of `choices` that equals `v` when case is ignored, or "" when there is none. The
// tool takes bus and controller names in any case ("SATA", "IntelAHCI") and keeps its own.
std::string choice_ignoring_case(const char* choices, const std::string& v);

// The medium kind (disk, dvd, floppy) an attachment type (hdd, dvddrive, fdd) carries; "" for
// any other type.
std::string kind_of_type(const std::string& type);
// The error for a registered image whose file now holds different contents. Returns 1.
int fail_mismatch(const CONTEXT& ctx, const MEDIUM& md);

// A bandwidth limit as bandwidthctl takes it ("<number>[k|m|g|K|M|G]", megabytes when bare;
// k, m and g count bits, K, M and G multiples of 1024 bytes) in bytes per second. False when
// the text is no such limit.
bool parse_bandwidth_limit(const std::string& text, int64_t& bytes_per_second);
// The byte rate the network card is held to: the limit of the network group attached with
// --nicbandwidthgroup1, 0 when none is attached. `group` gets the group's name ("" for none).
int64_t nic_limit(const MACHINE& m, std::string& group);

// Command handlers: sim_registry_commands.cpp, sim_config_commands.cpp,
// sim_runtime_commands.cpp and sim_snapshot_commands.cpp.
int cmd_list(CONTEXT& ctx);
int cmd_showvminfo(CONTEXT& ctx);
int cmd_createvm(CONTEXT& ctx);
int cmd_registervm(CONTEXT& ctx);
int cmd_unregistervm(CONTEXT& ctx);
int cmd_modifyvm(CONTEXT& ctx);
int cmd_storagectl(CONTEXT& ctx);
int cmd_storageattach(CONTEXT& ctx);
int cmd_closemedium(CONTEXT& ctx);
int cmd_showmediuminfo(CONTEXT& ctx);
int cmd_bandwidthctl(CONTEXT& ctx);
int cmd_sharedfolder(CONTEXT& ctx);
int cmd_startvm(CONTEXT& ctx);
int cmd_controlvm(CONTEXT& ctx);
int cmd_snapshot(CONTEXT& ctx);
int cmd_debugvm(CONTEXT& ctx);

// Current control request of a running machine (defaults from its settings when unreadable).
VM_CONTROL current_control(const CONTEXT& ctx, const MACHINE& m);

// Waiting on a VM process (sim_runtime_commands.cpp).
// Prints the tool's progress line "0%...10%...100%".
void progress_bar();
// True for the states a machine is left in when its VM process has ended.
bool final_state(const std::string& state);
// Waits (the home lock released) until `done` holds for the machine's status or `seconds`
// pass. Returns whether it held.
bool wait_status(CONTEXT& ctx, const MACHINE& m, double seconds,
                 const std::function<bool(const VM_STATUS&, bool alive)>& done);
// Runs `work` with `word` as the machine's visible state, the home lock released, for at least
// 0.15 seconds or the SECONDS of this run's "slow" rule (others see the state and get the
// session-lock error meanwhile). The registry is reloaded afterwards.
void hold_transient(CONTEXT& ctx, const MACHINE& m, const std::string& word,
                    const std::function<void()>& work);

}  // namespace simvbox
