// The stand-in's entry: finds the VirtualBox home, takes its lock, applies the fault file's
// rule for this run and hands the command to its handler.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "sim/vboxmanage/sim_commands.h"
#include "sim/vboxmanage/sim_context.h"
#include "sim/vboxmanage/sim_util.h"

namespace simvbox {

namespace {

std::string joined(const std::vector<std::string>& a) {
    std::string out;
    for (size_t i = 0; i < a.size(); i++) out += (i ? " " : "") + a[i];
    return out;
}

const char* const VBOXDRV_WARNING =
    "WARNING: The vboxdrv kernel module is not loaded. Either there is no module\n"
    "         available for the current kernel or it failed to\n"
    "         load. Please recompile the kernel module and install it.\n"
    "\n"
    "         You will not be able to start VMs until this problem is fixed.\n";

// What distributions' packages print before every command while the driver's device is missing.
const char* const NO_VBOXDRV_WARNING =
    "WARNING: The character device /dev/vboxdrv does not exist.\n"
    "\t Please install the virtualbox-dkms package and the appropriate\n"
    "\t headers, most likely linux-headers-generic.\n"
    "\n"
    "\t You will not be able to start VMs until this problem is fixed.\n";

// What the start script prints before every command for a user outside the driver's group.
const char* const NO_VBOXUSERS_WARNING =
    "WARNING: You are not a member of the \"vboxusers\" group.  Please add yourself\n"
    "         to this group before starting VirtualBox.\n"
    "\n"
    "         You will not be able to start VMs until this problem is fixed.\n";

struct HANDLER {
    const char* command;
    int (*run)(CONTEXT&);
};

const HANDLER HANDLERS[] = {
    {"list", cmd_list},
    {"showvminfo", cmd_showvminfo},
    {"createvm", cmd_createvm},
    {"registervm", cmd_registervm},
    {"unregistervm", cmd_unregistervm},
    {"modifyvm", cmd_modifyvm},
    {"storagectl", cmd_storagectl},
    {"storageattach", cmd_storageattach},
    {"closemedium", cmd_closemedium},
    {"showhdinfo", cmd_showmediuminfo},
    {"showmediuminfo", cmd_showmediuminfo},
    {"bandwidthctl", cmd_bandwidthctl},
    {"sharedfolder", cmd_sharedfolder},
    {"startvm", cmd_startvm},
    {"controlvm", cmd_controlvm},
    {"snapshot", cmd_snapshot},
    {"debugvm", cmd_debugvm},
};

// Applies an injected failure that replaces the command. Returns -1 when the command runs.
int injected_failure(const CONTEXT& ctx) {
    const FAULT& f = ctx.fault;
    std::string target = ctx.args.size() > 1 ? ctx.args[1] : "";
    if (f.action == "session-lock") {
        return fail(
            "VBOX_E_INVALID_OBJECT_STATE",
            "The machine '" + target + "' is already locked for a session (or being unlocked)");
    }
    if (f.action == "service-down") {
        // The Linux form; "service-down windows" prints the one of Windows hosts.
        bool windows = f.argument == "windows";
        const char* tool = windows ? "VBoxManage.exe" : "VBoxManage";
        fprintf(stderr, "%s: error: Failed to create the VirtualBox object!\n", tool);
        if (windows) {
            fprintf(stderr,
                    "%s: error: Code CO_E_SERVER_EXEC_FAILURE (0x80080005) - Server "
                    "execution failed (extended info not available)\n",
                    tool);
        } else {
            fprintf(stderr,
                    "%s: error: Code NS_ERROR_FACTORY_NOT_REGISTERED (0x80040154) - Class not "
                    "registered (extended info not available)\n",
                    tool);
        }
        fprintf(stderr,
                "%s: error: Most likely, the VirtualBox COM server is not running "
                "or failed to start.\n",
                tool);
        return 1;
    }
    if (f.action == "rpc-gone")
        return fail("RPC_S_SERVER_UNAVAILABLE", "The RPC server is unavailable", "IVirtualBox");
    if (f.action == "error") {
        std::string arg = f.argument;
        size_t blank = arg.find_first_of(" \t");
        std::string code = arg.substr(0, blank);
        std::string text = blank == std::string::npos ? "" : trim(arg.substr(blank));
        if (code_value(code) == 0)
            code = "NS_ERROR_FAILURE";
        return fail(code, text.empty() ? "The operation failed (injected)" : unescape_text(text));
    }
    if (f.action == "disk-full") {
        // What the tool says when the host's disk is full as it writes a file: the runtime's
        // VERR_DISK_FULL inside a general failure.
        std::string what = f.argument.empty() ? "the settings file" : unescape_text(f.argument);
        return fail("NS_ERROR_FAILURE", "Could not save " + what + " (VERR_DISK_FULL)");
    }
    if (f.action == "text") {
        std::string text = unescape_text(f.argument);
        fputs(text.c_str(), stdout);
        if (!text.empty() && text.back() != '\n')
            fputc('\n', stdout);
        return 1;
    }
    return -1;
}

// The VirtualBox home: $VBOX_USER_HOME, else $HOME/.VirtualBox. Creates it and its sessions
// folder; false when that fails (`home` may then be empty).
bool find_home(std::string& home) {
    const char* vhome = getenv("VBOX_USER_HOME");
    const char* user_home = getenv("HOME");
    if (vhome && *vhome)
        home = absolute_path(vhome);
    else if (user_home && *user_home)
        home = absolute_path(std::string(user_home) + "/.VirtualBox");
    return !home.empty() && make_dirs(home) && make_dirs(home + "/sessions");
}

// Waits as a "delay" or "hang" rule says, with the home lock released meanwhile.
void wait_for_fault(CONTEXT& ctx) {
    if (ctx.fault.action != "delay" && ctx.fault.action != "hang")
        return;
    // A delay whose SECONDS do not read as a number is inert, like any other typo in the
    // fault file; only "hang" waits for ever.
    double seconds = 0;
    bool forever = ctx.fault.action == "hang";
    if (!forever && (!parse_double(ctx.fault.argument, seconds) || seconds < 0))
        seconds = 0;
    ctx.lock->unlock();
    if (forever)
        for (;;) sleep_for(3600);
    sleep_for(seconds);
    ctx.lock->lock();
}

// Runs the handler of the command word; the registry is loaded before and saved after.
int run_command(CONTEXT& ctx) {
    const std::string& word = ctx.args[0];
    ctx.reg.load(ctx.home);
    int status = -1;
    for (const HANDLER& h : HANDLERS) {
        if (word == h.command) {
            status = h.run(ctx);
            break;
        }
    }
    if (status < 0)
        status = syntax_error("", "Invalid command '" + word + "'");
    if (!ctx.reg.save()) {
        fail("VBOX_E_FILE_ERROR", "Could not save the settings in '" + ctx.home + "'",
             "IVirtualBox");
        if (status == 0)
            status = 1;
    }
    return status;
}

// One line in runs.txt of the VirtualBox home for each run, written when it ends: its start and
// end (seconds since the epoch), the process that ran it, its exit status and its arguments, so
// that a test or a measurement can count the runs and time its program's reactions.
void record_run(double started, int status, const std::vector<std::string>& all) {
    std::string home;
    if (!find_home(home))
        return;
    char head[96];
    snprintf(head, sizeof head, "%.6f %.6f %d %d", started, wall_seconds(),
             static_cast<int>(getppid()), status);
    std::string line = head;
    for (const std::string& a : all) line += " " + a;
    for (char& c : line)
        if (c == '\n')
            c = ' ';
    append_file(home + "/runs.txt", line + "\n");
}

int run_one(const std::vector<std::string>& all) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    CONTEXT ctx;
    size_t first = 0;
    while (first < all.size() &&
           (all[first] == "-q" || all[first] == "--nologo" || all[first] == "-nologo"))
        first++;
    ctx.args.assign(all.begin() + static_cast<std::ptrdiff_t>(first), all.end());
    if (ctx.args.empty())
        return syntax_error("", "No command given");
    bool home_ok = find_home(ctx.home);
    const std::string& word = ctx.args[0];
    bool is_version = word == "--version" || word == "-v" || word == "-V";
    if (!home_ok) {
        if (is_version) {
            printf("%s\n", DEFAULT_VERSION);
            return 0;
        }
        return fail("NS_ERROR_FAILURE",
                    "Failed to initialize COM because the global settings directory '" + ctx.home +
                        "' is not accessible!",
                    "IVirtualBox");
    }
    ctx.lock.reset(new HOME_LOCK(ctx.home));
    if (!ctx.lock->lock())
        return fail("NS_ERROR_FAILURE", "Could not lock the settings directory '" + ctx.home + "'",
                    "IVirtualBox");
    // The service log exists from the first command on, as it does once the service has run.
    if (!path_exists(ctx.home + "/VBoxSVC.log"))
        service_log(ctx.home, "Service started");
    ctx.fault = take_fault(ctx.home, joined(ctx.args));
    wait_for_fault(ctx);
    if (ctx.fault.action == "hostinfo-warning")
        fputs(VBOXDRV_WARNING, stdout);
    if (ctx.fault.action == "no-vboxdrv")
        fputs(NO_VBOXDRV_WARNING, stdout);
    if (ctx.fault.action == "no-vboxusers")
        fputs(NO_VBOXUSERS_WARNING, stdout);
    int injected = injected_failure(ctx);
    if (injected >= 0)
        return injected;
    if (is_version) {
        if (ctx.args.size() != 1)
            return syntax_error("", "Invalid parameter '" + ctx.args[1] + "'");
        printf("%s\n", ctx.version().c_str());
        return 0;
    }
    int status = run_command(ctx);
    fflush(stdout);
    return status;
}

}  // namespace

int run_vboxmanage(const std::vector<std::string>& all) {
    double started = wall_seconds();
    int status = run_one(all);
    fflush(stdout);
    record_run(started, status, all);
    return status;
}

int vboxmanage_main(int argc, char** argv, const char* usage) {
    std::vector<std::string> args(argv + 1, argv + argc);
    size_t first = 0;
    while (first < args.size() && (args[first] == "-q" || args[first] == "--nologo")) first++;
    if (first < args.size() && (args[first] == "--help" || args[first] == "-h")) {
        fputs(usage, stdout);
        return 0;
    }
    return run_vboxmanage(args);
}

}  // namespace simvbox
