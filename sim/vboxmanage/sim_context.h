#pragma once
// What one invocation of the VBoxManage stand-in works with: its arguments, the VirtualBox home
// with its lock and loaded registry, and the fault that applies to it. Shared by the command
// files of the stand-in; single-threaded.
#include <cstdint>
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

// Prints "VBoxManage: error: <text>" and the details line with the code named `code` (for
// example "VBOX_E_OBJECT_NOT_FOUND"), on standard error. Returns 1, the exit status.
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

// Option scanning: "--opt value" or "--opt=value". `i` is advanced past what was used.
bool take_value(const std::vector<std::string>& a, size_t& i, const std::string& opt,
                std::string& value, bool& missing);

// Command handlers (sim_commands.cpp, sim_runtime_commands.cpp).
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

}  // namespace simvbox
