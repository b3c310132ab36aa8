// What every command of the stand-in shares: the invocation's context, the tool's error
// texts and usage, option reading and the small lookups of several command files.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "sim/vboxmanage/sim_context.h"
#include "sim/vboxmanage/sim_util.h"

namespace simvbox {

const char* const DEFAULT_VERSION = "7.0.14r161095";

namespace {

// Searched both ways: code_value goes from name to number, taking the first match, and fail goes
// from number to name, where the last match would win. Keep names and values unique so that the
// two stay in step.
struct CODE {
    const char* name;
    uint32_t value;
};

const CODE CODES[] = {
    {"VBOX_E_OBJECT_NOT_FOUND", 0x80BB0001},
    {"VBOX_E_INVALID_VM_STATE", 0x80BB0002},
    {"VBOX_E_VM_ERROR", 0x80BB0003},
    {"VBOX_E_FILE_ERROR", 0x80BB0004},
    {"VBOX_E_IPRT_ERROR", 0x80BB0005},
    {"VBOX_E_PDM_ERROR", 0x80BB0006},
    {"VBOX_E_INVALID_OBJECT_STATE", 0x80BB0007},
    {"VBOX_E_HOST_ERROR", 0x80BB0008},
    {"VBOX_E_NOT_SUPPORTED", 0x80BB0009},
    {"VBOX_E_XML_ERROR", 0x80BB000A},
    {"VBOX_E_INVALID_SESSION_STATE", 0x80BB000B},
    {"VBOX_E_OBJECT_IN_USE", 0x80BB000C},
    {"E_INVALIDARG", 0x80070057},
    {"E_ACCESSDENIED", 0x80070005},
    {"NS_ERROR_FAILURE", 0x80004005},
    {"CO_E_SERVER_EXEC_FAILURE", 0x80080005},
    {"RPC_S_SERVER_UNAVAILABLE", 0x800706BA},
};

struct USAGE {
    const char* command;
    const char* text;
};

// The command field is compared with the first word of the command line. A command without an
// entry here makes syntax_error print the whole table.
const USAGE USAGES[] = {
    {"list", "list vms|runningvms|hostinfo|extpacks|hdds|dvds|floppies"},
    {"showvminfo", "showvminfo <uuid|vmname> [--details] [--machinereadable]"},
    {"createvm",
     "createvm --name <name> [--basefolder <path>] [--ostype <ostype>] [--register] "
     "[--uuid <uuid>]"},
    {"registervm", "registervm <filename>"},
    {"unregistervm", "unregistervm <uuid|vmname> [--delete]"},
    {"modifyvm", "modifyvm <uuid|vmname> [--option value]..."},
    {"storagectl",
     "storagectl <uuid|vmname> --name <name> [--add ide|sata|scsi|floppy|sas|usb|pcie|virtio] "
     "[--controller <type>] [--portcount <1-30>] [--hostiocache on|off] [--bootable on|off] "
     "[--remove]"},
    {"storageattach",
     "storageattach <uuid|vmname> --storagectl <name> --port <number> --device <number> "
     "[--type dvddrive|hdd|fdd] [--medium none|emptydrive|<uuid|filename>] [--setuuid <uuid>]"},
    {"closemedium", "closemedium [disk|dvd|floppy] <uuid|filename> [--delete]"},
    {"showhdinfo", "showhdinfo <uuid|filename>"},
    {"showmediuminfo", "showmediuminfo [disk|dvd|floppy] <uuid|filename>"},
    {"bandwidthctl",
     "bandwidthctl <uuid|vmname> add <name> --type disk|network --limit <MBps>[k|m|g|K|M|G] | "
     "set <name> --limit <MBps>[k|m|g|K|M|G] | remove <name> | list [--machinereadable]"},
    {"sharedfolder",
     "sharedfolder add <uuid|vmname> --name <name> --hostpath <hostpath> [--transient] "
     "[--readonly] [--automount] | remove <uuid|vmname> --name <name> [--transient]"},
    {"startvm", "startvm <uuid|vmname>... [--type gui|sdl|headless|separate]"},
    {"controlvm",
     "controlvm <uuid|vmname> pause|resume|poweroff|savestate|acpipowerbutton|"
     "cpuexecutioncap <1-100>|setlinkstate1 on|off"},
    {"snapshot",
     "snapshot <uuid|vmname> take <name> [--description <desc>] [--live] | delete <uuid|snapname> "
     "| restore <uuid|snapname> | restorecurrent | list [--details|--machinereadable] | "
     "showvminfo <uuid|snapname>"},
    {"debugvm", "debugvm <uuid|vmname> statistics [--pattern <pattern>]"},
};

}  // namespace

// A configured fault whose action is "version" replaces the reported version with its argument,
// whatever text that holds.
std::string CONTEXT::version() const {
    if (fault.action == "version")
        return fault.argument;
    return DEFAULT_VERSION;
}

// Saving comes before unlocking, so that whoever takes the lock next reads a registry that already
// has this command's changes.
void CONTEXT::release() {
    reg.save();
    lock->unlock();
}

// The counterpart of release. Loading must follow locking, because another process may have
// rewritten the registry in between. Look machines up again by name afterwards instead of using a
// MACHINE pointer from before.
void CONTEXT::reacquire() {
    lock->lock();
    reg.load(home);
}

// Prints the message and a details line to stderr, then returns 1 so that a command can return the
// call directly. The code may be a name from CODES or hex text such as "0x80070005", which is
// shown as E_ACCESSDENIED. An unknown name is printed as given, with the value 0x00000000.
int fail(const std::string& code, const std::string& text, const std::string& iface) {
    uint32_t value = code_value(code);
    // A code given as a number is shown by its name when it has one, as the tool does.
    std::string name = code;
    for (const CODE& c : CODES)
        if (c.value == value)
            name = c.name;
    // The interface's leading letter is dropped, so "IMedium" gives the component "MediumWrap". An
    // empty or one-letter interface falls back to the tool's own name.
    std::string component = iface.size() > 1 ? iface.substr(1) + "Wrap" : "VBoxManage";
    fprintf(stderr, "VBoxManage: error: %s\n", text.c_str());
    fprintf(stderr,
            "VBoxManage: error: Details: code %s (0x%08" PRIx32 "), component %s, interface %s\n",
            name.c_str(), value, component.c_str(), iface.c_str());
    return 1;
}

int fail_plain(const std::string& text) {
    fprintf(stderr, "VBoxManage: error: %s\n", text.c_str());
    return 1;
}

// Returns 2, which sets wrong usage apart from the 1 of an operation that failed.
int syntax_error(const std::string& command, const std::string& text) {
    fprintf(stderr, "Usage:\n\n");
    bool found = false;
    for (const USAGE& u : USAGES) {
        if (command == u.command) {
            fprintf(stderr, "VBoxManage %s\n", u.text);
            found = true;
        }
    }
    if (!found)
        for (const USAGE& u : USAGES) fprintf(stderr, "VBoxManage %s\n", u.text);
    fprintf(stderr, "\nSyntax error: %s\n", text.c_str());
    return 2;
}

// Tries the known names first, then hex text with a 0x prefix. A result of 0 means the code was
// not understood, though "0x0" gives 0 as well.
uint32_t code_value(const std::string& code) {
    for (const CODE& c : CODES)
        if (code == c.name)
            return c.value;
    if (code.size() > 2 && code[0] == '0' && (code[1] == 'x' || code[1] == 'X')) {
        char* end = nullptr;
        unsigned long long v = strtoull(code.c_str() + 2, &end, 16);
        // The whole text must be hex and fit 32 bits. Text too large for strtoull comes back as
        // its maximum, so the range check turns that away too.
        if (end && !*end && v <= 0xffffffffULL)
            return static_cast<uint32_t>(v);
    }
    return 0;
}

int fail_locked(const MACHINE& m) {
    return fail("VBOX_E_INVALID_OBJECT_STATE",
                "The machine '" + m.name + "' is already locked for a session (or being unlocked)");
}

// Returns null after printing the error, with the exit status in status. On success status is left
// untouched, so callers must test the pointer. A machine that is registered but inaccessible
// counts as a failure too.
MACHINE* find_machine_or_fail(CONTEXT& ctx, const std::string& name, int& status) {
    MACHINE* m = ctx.reg.find_machine(name);
    if (!m) {
        status = fail("VBOX_E_OBJECT_NOT_FOUND",
                      "Could not find a registered machine named '" + name + "'", "IVirtualBox");
        return nullptr;
    }
    if (!m->accessible) {
        status = fail("VBOX_E_FILE_ERROR", "The machine '" + m->name +
                                               "' is inaccessible: its settings file '" +
                                               m->settings_file + "' cannot be read");
        return nullptr;
    }
    return m;
}

// A readable control file wins over the machine's settings. Without one, the cap, cable state and
// network limit are worked out from the stored settings.
VM_CONTROL current_control(const CONTEXT& ctx, const MACHINE& m) {
    VM_CONTROL c;
    if (read_control(ctx.reg.control_file(m), c))
        return c;
    int64_t cap = 100;
    parse_int(m.setting("cpuexecutioncap", "100"), cap);
    c.cpu_cap = static_cast<int32_t>(cap);
    c.cable = m.setting("cableconnected1", "on") == "on";
    std::string group;
    // nic_limit also hands back the group name, which is not needed here.
    c.net_limit = nic_limit(m, group);
    return c;
}

// Either sign is enough: a live session, or a busy file that yields some text. The busy file is
// read only when no session is alive.
bool locked_for_change(const CONTEXT& ctx, const MACHINE& m) {
    return session_alive(m) || !read_busy(ctx.reg.busy_file(m)).empty();
}

MACHINE* find_unlocked_machine_or_fail(CONTEXT& ctx, const std::string& name, int& status) {
    MACHINE* m = find_machine_or_fail(ctx, name, status);
    // When the lookup has already failed, its status and null pointer pass through unchanged, so
    // just one error is printed.
    if (m && locked_for_change(ctx, *m)) {
        status = fail_locked(*m);
        return nullptr;
    }
    return m;
}

// Reads the words from index from on and returns 0, or the status of syntax_error at the first bad
// word. Results are stored as words are met, so options before the bad word have already been
// written. A repeated option keeps its last value. A null positional means the command takes no
// plain words.
int read_options(const std::vector<std::string>& a, size_t from, const std::vector<OPTION>& options,
                 std::vector<std::string>* positional) {
    const std::string& command = a.empty() ? std::string() : a[0];
    for (size_t i = from; i < a.size(); i++) {
        const std::string& w = a[i];
        // An empty word or a lone "-" counts as positional. Any longer word with a leading dash
        // must match an option.
        if (!(w.size() > 1 && w[0] == '-')) {
            if (!positional)
                return syntax_error(command, "Invalid parameter '" + w + "'");
            positional->push_back(w);
            continue;
        }
        const OPTION* found = nullptr;
        std::string inline_value;
        bool has_inline = false;
        for (const OPTION& o : options) {
            std::string name = o.name;
            if (w == name) {
                found = &o;
                break;
            }
            // Accepts "--name=x" for options that take a value. "--name=" gives an empty value,
            // and has_inline keeps the next word from being consumed in its place.
            if (o.value && w.size() > name.size() && w.compare(0, name.size(), name) == 0 &&
                w[name.size()] == '=') {
                found = &o;
                inline_value = w.substr(name.size() + 1);
                has_inline = true;
                break;
            }
        }
        if (!found)
            return syntax_error(command, "Invalid parameter '" + w + "'");
        if (found->value) {
            if (!has_inline) {
                if (i + 1 >= a.size())
                    return syntax_error(command, "Missing argument to '" + w + "'");
                // The next word is taken as it stands, even with a leading dash, and skipped by
                // the loop.
                inline_value = a[++i];
            }
            *found->value = inline_value;
        }
        // Set for flags and valued options alike, so a caller can tell an empty value from an
        // option that was not given.
        if (found->given)
            *found->given = true;
    }
    return 0;
}

// The choices are separated by single spaces. Padding both sides makes only whole words match: "o"
// is not found in "on off". Values containing a space are refused, since "on off" itself would
// otherwise match.
bool in_choices(const char* choices, const std::string& v) {
    std::string c = std::string(" ") + choices + " ";
    return !v.empty() && v.find(' ') == std::string::npos &&
           c.find(" " + v + " ") != std::string::npos;
}

std::string choice_ignoring_case(const char* choices, const std::string& v) {
    std::string lower = " " + to_lower(choices) + " ";
    std::string wanted = to_lower(v);
    if (wanted.empty() || wanted.find(' ') != std::string::npos)
        return "";
    size_t at = lower.find(" " + wanted + " ");
    // Returns the spelling used in choices. The padding space shifts lower by one, so the position
    // of the space before the match equals the word's position in choices: for "IDE SATA" and
    // "sata" both are 4.
    return at == std::string::npos ? "" : std::string(choices).substr(at, wanted.size());
}

// Turns the --type words of storageattach into the medium kinds that closemedium takes. Other
// words give an empty text.
std::string kind_of_type(const std::string& type) {
    return type == "hdd" ? "disk" : type == "dvddrive" ? "dvd" : type == "fdd" ? "floppy" : "";
}

// A UUID-shaped text derived from a fingerprint, standing in for the identifier a real image
// carries in its header.
std::string fingerprint_uuid(const std::string& fp) {
    uint64_t h = 1469598103934665603ULL;
    for (char c : fp) {
        // The cast keeps bytes above 127 from being sign-extended, which would make the result
        // depend on the platform's char.
        h ^= static_cast<unsigned char>(c);
        h *= 1099511628211ULL;
    }
    // Both halves come from the same h, so equal fingerprints always give the same identifier.
    return format_uuid(h, h * 0x9E3779B97F4A7C15ULL);
}

// Only reports: the caller has already decided that the two differ. The first identifier is
// computed afresh from the content now at the medium's location.
int fail_mismatch(const CONTEXT& ctx, const MEDIUM& md) {
    return fail("VBOX_E_FILE_ERROR",
                "UUID {" + fingerprint_uuid(content_fingerprint(md.location)) +
                    "} of the medium '" + md.location + "' does not match the value {" + md.uuid +
                    "} stored in the media registry ('" + ctx.home + "/registry.txt')",
                "IMedium");
}

// Takes digits and an optional one-letter unit. Small letters count decimal bits and capitals
// binary bytes: "100m" gives 12500000 and "10", read as 10M, gives 10485760. On false the output
// is left unwritten.
bool parse_bandwidth_limit(const std::string& text, int64_t& bytes_per_second) {
    size_t digits = text.find_first_not_of("0123456789");
    if (digits == 0 || text.empty())
        return false;
    char unit = 'M';
    if (digits != std::string::npos) {
        // The unit must be the last character, so "10MB" is refused.
        if (digits + 1 != text.size())
            return false;
        unit = text[digits];
    }
    static const struct {
        char unit;
        int64_t bytes;
    } units[] = {{'k', 125},       {'m', 125000},    {'g', 125000000},
                 {'K', 1LL << 10}, {'M', 1LL << 20}, {'G', 1LL << 30}};
    for (const auto& u : units) {
        if (u.unit != unit)
            continue;
        // Beyond what 64 bits hold the limit is simply as high as it gets.
        int64_t n = 0;
        for (size_t k = 0; k < text.size() && k != digits; k++) {
            int d = text[k] - '0';
            // Tested before multiplying, since signed overflow is undefined. Once n reaches
            // INT64_MAX, further digits leave it there.
            n = n > (INT64_MAX - d) / 10 ? INT64_MAX : n * 10 + d;
        }
        bytes_per_second = n > INT64_MAX / u.bytes ? INT64_MAX : n * u.bytes;
        return true;
    }
    // Reached when the single trailing character is no known unit, as in "10x".
    return false;
}

// Sets group to the adapter's bandwidth group, or empties it for "none". The result is 0 when no
// network group of that name has a readable limit, and group then still holds the configured name.
int64_t nic_limit(const MACHINE& m, std::string& group) {
    group = m.setting("nicbandwidthgroup1", "none");
    if (group == "none")
        group.clear();
    for (const BANDWIDTH_GROUP& b : m.bandwidth_groups) {
        int64_t limit = 0;
        if (b.name == group && b.type == "network" && parse_bandwidth_limit(b.limit, limit))
            return limit;
    }
    return 0;
}

}  // namespace simvbox
