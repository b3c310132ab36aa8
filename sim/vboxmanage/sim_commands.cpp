#include "sim/vboxmanage/sim_commands.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>

#include "sim/vboxmanage/sim_context.h"
#include "sim/vboxmanage/sim_util.h"

namespace simvbox {

const char* const DEFAULT_VERSION = "7.0.14r161095";

namespace {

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

std::string joined(const std::vector<std::string>& a) {
    std::string out;
    for (size_t i = 0; i < a.size(); i++) out += (i ? " " : "") + a[i];
    return out;
}

// A medium kind and the attachment type that carries it.
std::string kind_of_type(const std::string& type) {
    return type == "hdd" ? "disk" : type == "dvddrive" ? "dvd" : type == "fdd" ? "floppy" : "";
}

// A UUID-shaped text derived from a fingerprint, standing in for the identifier a real image
// carries in its header.
std::string fingerprint_uuid(const std::string& fp) {
    uint64_t h = 1469598103934665603ULL;
    for (char c : fp) {
        h ^= static_cast<unsigned char>(c);
        h *= 1099511628211ULL;
    }
    return format_uuid(h, h * 0x9E3779B97F4A7C15ULL);
}

int fail_mismatch(const CONTEXT& ctx, const MEDIUM& md) {
    return fail("VBOX_E_FILE_ERROR",
                "UUID {" + fingerprint_uuid(content_fingerprint(md.location)) +
                    "} of the medium '" + md.location + "' does not match the value {" + md.uuid +
                    "} stored in the media registry ('" + ctx.home + "/registry.txt')",
                "IMedium");
}

// Refuses changes to a machine that another session holds (a running VM or a transient state).
bool locked_for_change(const CONTEXT& ctx, const MACHINE& m) {
    return session_alive(m) || !read_busy(ctx.reg.busy_file(m)).empty();
}

// The machine to change, or 0 with the error printed (into `status`) when it is not there or
// a session or another command holds it.
MACHINE* find_unlocked_machine_or_fail(CONTEXT& ctx, const std::string& name, int& status) {
    MACHINE* m = find_machine_or_fail(ctx, name, status);
    if (m && locked_for_change(ctx, *m)) {
        status = fail_locked(*m);
        return nullptr;
    }
    return m;
}

int no_such_controller(const std::string& name) {
    return fail("VBOX_E_OBJECT_NOT_FOUND",
                "Could not find a storage controller named '" + name + "'");
}

std::string file_part(const std::string& name) {
    std::string out = name;
    std::replace(out.begin(), out.end(), '/', '_');
    if (out == "." || out == "..")
        out = "_";
    return out;
}

std::string read_first_line(const std::string& path, const std::string& key) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, key.size(), key) == 0)
            return trim(line.substr(key.size()));
    return "";
}

int64_t meminfo_mb(const std::string& key) {
    std::string v = read_first_line("/proc/meminfo", key);
    return strtoll(v.c_str(), nullptr, 10) / 1024;
}

int list_hostinfo(CONTEXT& ctx) {
    if (ctx.fault.action == "hostinfo-empty")
        return 1;
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    long count = sysconf(_SC_NPROCESSORS_CONF);
    struct utsname un;
    memset(&un, 0, sizeof un);
    uname(&un);
    std::string model = read_first_line("/proc/cpuinfo", "model name");
    if (!model.empty() && model[0] == ':')
        model = trim(model.substr(1));
    std::string flags = read_first_line("/proc/cpuinfo", "flags");
    bool hw = flags.find(" vmx") != std::string::npos || flags.find(" svm") != std::string::npos;
    printf("Host Information:\n\n");
    printf("Host time: %s\n", iso_time(wall_seconds()).c_str());
    printf("Processor online count: %ld\n", online);
    printf("Processor count: %ld\n", count);
    printf("Processor online core count: %ld\n", online);
    printf("Processor core count: %ld\n", count);
    printf("Processor supports HW virtualization: %s\n", hw ? "yes" : "no");
    printf("Processor supports PAE: yes\n");
    printf("Processor supports long mode: %s\n", sizeof(void*) == 8 ? "yes" : "no");
    printf("Memory size: %" PRId64 " MByte\n", meminfo_mb("MemTotal:"));
    printf("Memory available: %" PRId64 " MByte\n", meminfo_mb("MemAvailable:"));
    printf("Operating system: %s\n", un.sysname);
    printf("Operating system version: %s\n", un.release);
    for (long i = 0; i < online && i < 64; i++)
        printf("Processor#%ld description: %s\n", i, model.empty() ? "unknown" : model.c_str());
    return 0;
}

int list_extpacks(CONTEXT& ctx) {
    if (ctx.fault.action == "no-extpack") {
        printf("Extension Packs: 0\n");
        return 0;
    }
    std::string v = ctx.version();
    std::string number = v.substr(0, v.find_first_not_of("0123456789."));
    size_t r = v.find('r', number.size());
    std::string revision = r == std::string::npos ? "0" : v.substr(r + 1);
    printf("Extension Packs: 1\n");
    printf("Pack no. 0:   Oracle VM VirtualBox Extension Pack\n");
    printf("Version:      %s\n", number.c_str());
    printf("Revision:     %s\n", revision.c_str());
    printf("Edition:      \n");
    printf("Description:  USB 2.0 and 3.0 Host Controller, Host Webcam, VirtualBox RDP.\n");
    printf("VRDE Module:  VBoxVRDP\n");
    printf("Usable:       true\n");
    printf("Why unusable: \n");
    return 0;
}

void print_medium(const CONTEXT& ctx, const MEDIUM& md) {
    printf("UUID:           %s\n", md.uuid.c_str());
    printf("Parent UUID:    base\n");
    printf("State:          %s\n", path_exists(md.location) ? "created" : "inaccessible");
    printf("Type:           normal (base)\n");
    printf("Location:       %s\n", md.location.c_str());
    std::string fp = md.fingerprint;
    long long size = strtoll(fp.c_str(), nullptr, 10);
    printf("Storage format: %s\n", md.kind == "disk" ? "VDI" : "RAW");
    printf("Capacity:       %lld MBytes\n", (size + (1 << 20) - 1) >> 20);
    printf("Encryption:     disabled\n");
    std::vector<const MACHINE*> users = ctx.reg.users_of(md.uuid);
    for (size_t i = 0; i < users.size(); i++)
        printf("%s%s (UUID: %s)\n", i == 0 ? "In use by VMs:  " : "                ",
               users[i]->name.c_str(), users[i]->uuid.c_str());
}

int list_media(CONTEXT& ctx, const std::string& kind) {
    bool first = true;
    for (const MEDIUM& md : ctx.reg.media) {
        if (md.kind != kind)
            continue;
        if (!first)
            printf("\n");
        first = false;
        print_medium(ctx, md);
    }
    return 0;
}

}  // namespace

std::string CONTEXT::version() const {
    if (fault.action == "version")
        return fault.argument;
    return DEFAULT_VERSION;
}

void CONTEXT::release() {
    reg.save();
    lock->unlock();
}

void CONTEXT::reacquire() {
    lock->lock();
    reg.load(home);
}

int fail(const std::string& code, const std::string& text, const std::string& iface) {
    uint32_t value = code_value(code);
    std::string component = iface.size() > 1 ? iface.substr(1) + "Wrap" : "VBoxManage";
    fprintf(stderr, "VBoxManage: error: %s\n", text.c_str());
    fprintf(stderr,
            "VBoxManage: error: Details: code %s (0x%08" PRIx32 "), component %s, interface %s\n",
            code.c_str(), value, component.c_str(), iface.c_str());
    return 1;
}

int fail_plain(const std::string& text) {
    fprintf(stderr, "VBoxManage: error: %s\n", text.c_str());
    return 1;
}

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

uint32_t code_value(const std::string& code) {
    for (const CODE& c : CODES)
        if (code == c.name)
            return c.value;
    if (code.size() > 2 && code[0] == '0' && (code[1] == 'x' || code[1] == 'X')) {
        char* end = nullptr;
        unsigned long long v = strtoull(code.c_str() + 2, &end, 16);
        if (end && !*end && v <= 0xffffffffULL)
            return static_cast<uint32_t>(v);
    }
    return 0;
}

int fail_locked(const MACHINE& m) {
    return fail("VBOX_E_INVALID_OBJECT_STATE",
                "The machine '" + m.name + "' is already locked for a session (or being unlocked)");
}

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

bool take_value(const std::vector<std::string>& a, size_t& i, const std::string& opt,
                std::string& value, bool& missing) {
    const std::string& w = a[i];
    if (w == opt) {
        if (i + 1 >= a.size()) {
            missing = true;
            return true;
        }
        value = a[i + 1];
        i += 2;
        return true;
    }
    if (w.size() > opt.size() && w.compare(0, opt.size(), opt) == 0 && w[opt.size()] == '=') {
        value = w.substr(opt.size() + 1);
        i += 1;
        return true;
    }
    return false;
}

VM_CONTROL current_control(const CONTEXT& ctx, const MACHINE& m) {
    VM_CONTROL c;
    if (read_control(ctx.reg.control_file(m), c))
        return c;
    int64_t cap = 100;
    parse_int(m.setting("cpuexecutioncap", "100"), cap);
    c.cpu_cap = static_cast<int32_t>(cap);
    c.cable = m.setting("cableconnected1", "on") == "on";
    return c;
}

int cmd_list(CONTEXT& ctx) {
    const std::vector<std::string>& a = ctx.args;
    if (a.size() < 2)
        return syntax_error("list", "Missing subcommand for \"list\"");
    std::string what = a[1];
    size_t i = 2;
    bool long_form = false;
    for (; i < a.size(); i++) {
        if (a[i] == "--long" || a[i] == "-l") {
            long_form = true;
            continue;
        }
        return syntax_error("list", "Invalid parameter '" + a[i] + "'");
    }
    if (what == "hostinfo")
        return list_hostinfo(ctx);
    if (what == "extpacks")
        return list_extpacks(ctx);
    if (what == "hdds")
        return list_media(ctx, "disk");
    if (what == "dvds")
        return list_media(ctx, "dvd");
    if (what == "floppies")
        return list_media(ctx, "floppy");
    if (what == "vms" || what == "runningvms") {
        for (const MACHINE& m : ctx.reg.machines) {
            if (what == "runningvms" && !session_alive(m))
                continue;
            if (!m.accessible) {
                printf("\"<inaccessible>\" {%s}\n", m.uuid.c_str());
                continue;
            }
            printf("\"%s\" {%s}\n", m.name.c_str(), m.uuid.c_str());
            if (long_form)
                printf("State: %s\n\n", machine_state(ctx.reg, m).c_str());
        }
        return 0;
    }
    return syntax_error("list", "Invalid parameter '" + what + "'");
}

int cmd_showvminfo(CONTEXT& ctx) {
    const std::vector<std::string>& a = ctx.args;
    std::string name;
    bool machine_readable = false;
    for (size_t i = 1; i < a.size(); i++) {
        if (a[i] == "--machinereadable") {
            machine_readable = true;
        } else if (a[i] == "--details") {
        } else if (a[i].size() > 1 && a[i][0] == '-') {
            return syntax_error("showvminfo", "Invalid parameter '" + a[i] + "'");
        } else if (name.empty()) {
            name = a[i];
        } else {
            return syntax_error("showvminfo", "Invalid parameter '" + a[i] + "'");
        }
    }
    if (name.empty())
        return syntax_error("showvminfo", "Missing VM name");
    int status = 0;
    MACHINE* m = find_machine_or_fail(ctx, name, status);
    if (!m)
        return status;
    std::string state = machine_state(ctx.reg, *m);
    VM_CONTROL c = current_control(ctx, *m);
    if (machine_readable) {
        printf("name=\"%s\"\n", m->name.c_str());
        printf("groups=\"/\"\n");
        printf("ostype=\"%s\"\n", m->setting("ostype", "Other").c_str());
        printf("UUID=\"%s\"\n", m->uuid.c_str());
        printf("CfgFile=\"%s\"\n", m->settings_file.c_str());
        printf("SnapFldr=\"%s/Snapshots\"\n", m->folder().c_str());
        printf("LogFldr=\"%s\"\n", m->log_dir().c_str());
        if (m->settings.count("description"))
            printf("description=\"%s\"\n", m->setting("description").c_str());
        printf("memory=%s\n", m->setting("memory", "128").c_str());
        printf("cpus=%s\n", m->setting("cpus", "1").c_str());
        printf("cpuexecutioncap=%d\n", static_cast<int>(c.cpu_cap));
        printf("hwvirtex=\"%s\"\n", m->setting("hwvirtex", "on").c_str());
        printf("VMState=\"%s\"\n", state.c_str());
        for (size_t k = 0; k < m->controllers.size(); k++) {
            const CONTROLLER& sc = m->controllers[k];
            printf("storagecontrollername%zu=\"%s\"\n", k, sc.name.c_str());
            printf("storagecontrollertype%zu=\"%s\"\n", k, sc.model.c_str());
            printf("storagecontrollerportcount%zu=\"%d\"\n", k, static_cast<int>(sc.ports));
            printf("storagecontrollerbootable%zu=\"%s\"\n", k, sc.bootable ? "on" : "off");
        }
        for (const ATTACHMENT& at : m->attachments) {
            printf("\"%s-%d-%d\"=\"%s\"\n", at.controller.c_str(), static_cast<int>(at.port),
                   static_cast<int>(at.device),
                   at.location.empty() ? "emptydrive" : at.location.c_str());
            if (!at.medium_uuid.empty())
                printf("\"%s-ImageUUID-%d-%d\"=\"%s\"\n", at.controller.c_str(),
                       static_cast<int>(at.port), static_cast<int>(at.device),
                       at.medium_uuid.c_str());
        }
        printf("nic1=\"%s\"\n", m->setting("nic1", "nat").c_str());
        printf("cableconnected1=\"%s\"\n", c.cable ? "on" : "off");
        size_t rule = 0;
        for (const NAT_RULE& r : m->nat_rules)
            printf("Forwarding(%zu)=\"%s,%s,%s,%d,%s,%d\"\n", rule++, r.name.c_str(),
                   r.protocol.c_str(), r.host_ip.c_str(), static_cast<int>(r.host_port),
                   r.guest_ip.c_str(), static_cast<int>(r.guest_port));
        printf("vrde=\"%s\"\n", m->setting("vrde", "off").c_str());
        if (m->setting("vrde", "off") == "on") {
            printf("vrdeport=%s\n", m->setting("vrdeport", "3389").c_str());
            printf("vrdeaddress=\"%s\"\n", m->setting("vrdeaddress", "127.0.0.1").c_str());
        }
        size_t sf = 1;
        for (const SHARED_FOLDER& f : m->shared_folders) {
            printf("SharedFolderNameMachineMapping%zu=\"%s\"\n", sf, f.name.c_str());
            printf("SharedFolderPathMachineMapping%zu=\"%s\"\n", sf++, f.host_path.c_str());
        }
        if (SNAPSHOT* cur = m->find_snapshot(m->current_snapshot)) {
            printf("CurrentSnapshotName=\"%s\"\n", cur->name.c_str());
            printf("CurrentSnapshotUUID=\"%s\"\n", cur->uuid.c_str());
        }
        return 0;
    }
    printf("Name:                        %s\n", m->name.c_str());
    printf("Groups:                      /\n");
    printf("Guest OS:                    %s\n", m->setting("ostype", "Other").c_str());
    printf("UUID:                        %s\n", m->uuid.c_str());
    printf("Config file:                 %s\n", m->settings_file.c_str());
    printf("Log folder:                  %s\n", m->log_dir().c_str());
    printf("Memory size:                 %sMB\n", m->setting("memory", "128").c_str());
    printf("Number of CPUs:              %s\n", m->setting("cpus", "1").c_str());
    printf("CPU exec cap:                %d%%\n", static_cast<int>(c.cpu_cap));
    printf("State:                       %s\n", state.c_str());
    for (const CONTROLLER& sc : m->controllers)
        printf("Storage Controller:          %s (%s, %d ports)\n", sc.name.c_str(),
               sc.model.c_str(), static_cast<int>(sc.ports));
    for (const ATTACHMENT& at : m->attachments)
        printf("%s (%d, %d): %s (UUID: %s)\n", at.controller.c_str(), static_cast<int>(at.port),
               static_cast<int>(at.device), at.location.empty() ? "Empty" : at.location.c_str(),
               at.medium_uuid.c_str());
    printf("NIC 1:                       %s, Cable connected: %s\n",
           m->setting("nic1", "nat").c_str(), c.cable ? "on" : "off");
    for (const NAT_RULE& r : m->nat_rules)
        printf(
            "NIC 1 Rule:                  name = %s, protocol = %s, host ip = %s, host port = "
            "%d, guest ip = %s, guest port = %d\n",
            r.name.c_str(), r.protocol.c_str(), r.host_ip.c_str(), static_cast<int>(r.host_port),
            r.guest_ip.c_str(), static_cast<int>(r.guest_port));
    printf("VRDE:                        %s\n",
           m->setting("vrde", "off") == "on"
               ? ("enabled (Address " + m->setting("vrdeaddress", "127.0.0.1") + ", Ports " +
                  m->setting("vrdeport", "3389") + ")")
                     .c_str()
               : "disabled");
    for (const SHARED_FOLDER& f : m->shared_folders)
        printf("Shared folder:               Name: '%s', Host path: '%s' (machine mapping)\n",
               f.name.c_str(), f.host_path.c_str());
    if (m->settings.count("description"))
        printf("Description:\n%s\n", m->setting("description").c_str());
    return 0;
}

int cmd_createvm(CONTEXT& ctx) {
    const std::vector<std::string>& a = ctx.args;
    std::string name, base, ostype = "Other", uuid;
    bool have_name = false, reg = false;
    for (size_t i = 1; i < a.size();) {
        std::string v;
        bool missing = false;
        if (take_value(a, i, "--name", v, missing)) {
            name = v;
            have_name = true;
        } else if (take_value(a, i, "--basefolder", v, missing)) {
            base = v;
        } else if (take_value(a, i, "--ostype", v, missing)) {
            ostype = v;
        } else if (take_value(a, i, "--uuid", v, missing)) {
            uuid = normal_uuid(v);
            if (!missing && uuid.empty())
                return syntax_error("createvm", "Invalid UUID format " + v);
        } else if (take_value(a, i, "--groups", v, missing)) {
        } else if (a[i] == "--register") {
            reg = true;
            i++;
        } else {
            return syntax_error("createvm", "Invalid parameter '" + a[i] + "'");
        }
        if (missing)
            return syntax_error("createvm", "Missing argument to '" + a[i] + "'");
    }
    if (!have_name || name.empty())
        return syntax_error("createvm", "Parameter --name is required");
    if (ostype.empty() || ostype.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRS"
                                                   "TUVWXYZ0123456789_") != std::string::npos)
        return fail("E_INVALIDARG", "Guest OS type '" + ostype + "' is invalid", "IVirtualBox");
    if (base.empty()) {
        const char* h = getenv("HOME");
        base = std::string(h && *h ? h : ctx.home.c_str()) + "/VirtualBox VMs";
    }
    base = absolute_path(base);
    std::string folder = base + "/" + file_part(name);
    std::string file = folder + "/" + file_part(name) + ".vbox";
    if (path_exists(file))
        return fail("VBOX_E_FILE_ERROR", "Machine settings file '" + file + "' already exists",
                    "IVirtualBox");
    if (uuid.empty())
        uuid = new_uuid();
    if (reg) {
        for (const MACHINE& m : ctx.reg.machines) {
            if (m.uuid == uuid)
                return fail("VBOX_E_OBJECT_IN_USE",
                            "A machine with UUID {" + uuid + "} is already registered",
                            "IVirtualBox");
            if (m.accessible && m.name == name)
                return fail("VBOX_E_OBJECT_IN_USE",
                            "A machine named '" + name + "' is already registered", "IVirtualBox");
        }
    }
    MACHINE m;
    m.uuid = uuid;
    m.name = name;
    m.settings_file = file;
    m.settings["ostype"] = ostype;
    if (!make_dirs(folder) || !write_settings_file(m))
        return fail("VBOX_E_FILE_ERROR",
                    "Could not create the machine settings file '" + file + "'", "IVirtualBox");
    if (reg) {
        ctx.reg.machines.push_back(m);
        ctx.reg.dirty = true;
        service_log(ctx.home, "Registered machine '" + name + "' {" + uuid + "}");
    }
    printf("Virtual machine '%s' is created%s.\n", name.c_str(), reg ? " and registered" : "");
    printf("UUID: %s\n", uuid.c_str());
    printf("Settings file: '%s'\n", file.c_str());
    return 0;
}

int cmd_registervm(CONTEXT& ctx) {
    const std::vector<std::string>& a = ctx.args;
    if (a.size() != 2)
        return syntax_error("registervm", "Expects exactly one settings file");
    std::string path = absolute_path(a[1]);
    MACHINE m;
    if (!path_exists(path))
        return fail("VBOX_E_FILE_ERROR", "Could not find the settings file '" + path + "'",
                    "IVirtualBox");
    if (!read_settings_file(path, m))
        return fail("VBOX_E_XML_ERROR", "Could not read the settings file '" + path + "'",
                    "IVirtualBox");
    for (const MACHINE& o : ctx.reg.machines) {
        if (o.uuid == m.uuid)
            return fail("VBOX_E_OBJECT_IN_USE",
                        "Trying to open a VM config '" + path +
                            "' which has the same UUID as an existing virtual machine",
                        "IVirtualBox");
        if (o.accessible && o.name == m.name)
            return fail("VBOX_E_OBJECT_IN_USE",
                        "A machine named '" + m.name + "' is already registered", "IVirtualBox");
    }
    // A VM process recorded in the file belongs to another life of this machine.
    if (m.session_pid != 0 && !session_alive(m)) {
        m.session_pid = 0;
        m.session_start = 0;
        if (m.state != "saved")
            m.state = "aborted";
    }
    for (ATTACHMENT& at : m.attachments) {
        if (at.location.empty())
            continue;
        std::string kind = kind_of_type(at.type);
        if (MEDIUM* md = ctx.reg.find_medium(at.location, kind)) {
            at.medium_uuid = md->uuid;
        } else {
            if (at.medium_uuid.empty() || ctx.reg.find_medium(at.medium_uuid))
                at.medium_uuid = new_uuid();
            ctx.reg.media.push_back(
                {at.medium_uuid, kind, at.location, content_fingerprint(at.location)});
        }
    }
    m.dirty = true;
    ctx.reg.machines.push_back(m);
    ctx.reg.dirty = true;
    service_log(ctx.home, "Registered machine '" + m.name + "' {" + m.uuid + "} from " + path);
    return 0;
}

int cmd_unregistervm(CONTEXT& ctx) {
    const std::vector<std::string>& a = ctx.args;
    std::string name;
    bool del = false;
    for (size_t i = 1; i < a.size(); i++) {
        if (a[i] == "--delete") {
            del = true;
        } else if (name.empty() && !(a[i].size() > 1 && a[i][0] == '-')) {
            name = a[i];
        } else {
            return syntax_error("unregistervm", "Invalid parameter '" + a[i] + "'");
        }
    }
    if (name.empty())
        return syntax_error("unregistervm", "VM name required");
    MACHINE* m = ctx.reg.find_machine(name);
    if (!m)
        return fail("VBOX_E_OBJECT_NOT_FOUND",
                    "Could not find a registered machine named '" + name + "'", "IVirtualBox");
    if (locked_for_change(ctx, *m))
        return fail("VBOX_E_INVALID_OBJECT_STATE",
                    "Cannot unregister the machine '" + m->name + "' while it is locked");
    MACHINE gone = *m;
    ctx.reg.machines.erase(ctx.reg.machines.begin() + (m - ctx.reg.machines.data()));
    ctx.reg.dirty = true;
    if (del) {
        // Deleting a machine deletes the hard disks still attached to it; removable media are
        // only detached.
        std::vector<std::string> disks;
        for (const ATTACHMENT& at : gone.attachments) {
            if (at.type != "hdd" || at.medium_uuid.empty())
                continue;
            if (!ctx.reg.users_of(at.medium_uuid).empty())
                continue;
            disks.push_back(at.location);
            ctx.reg.media.erase(
                std::remove_if(ctx.reg.media.begin(), ctx.reg.media.end(),
                               [&](const MEDIUM& md) { return md.uuid == at.medium_uuid; }),
                ctx.reg.media.end());
        }
        // The registry forgets the machine before its files go, so that an invocation killed
        // in between leaves stray files, never a registered machine without its settings.
        if (!ctx.reg.save())
            return fail("VBOX_E_FILE_ERROR", "Could not save the settings in '" + ctx.home + "'",
                        "IVirtualBox");
        for (const std::string& disk : disks) unlink(disk.c_str());
        unlink(gone.settings_file.c_str());
        unlink((gone.settings_file + "-prev").c_str());
        remove_tree(gone.log_dir());
        remove_tree(gone.folder() + "/Snapshots");
        rmdir(gone.folder().c_str());
    }
    unlink(ctx.reg.control_file(gone).c_str());
    unlink(ctx.reg.status_file(gone).c_str());
    unlink(ctx.reg.busy_file(gone).c_str());
    service_log(ctx.home, "Unregistered machine '" + gone.name + "' {" + gone.uuid + "}" +
                              (del ? " and deleted its files" : ""));
    return 0;
}

namespace {

enum VALUE_KIND { ANY, ON_OFF, INT_RANGE, CHOICE, PAIR_OR_OFF };

struct MODIFY_OPTION {
    const char* name;  // without the dashes
    VALUE_KIND kind;
    int64_t low, high;    // INT_RANGE
    const char* choices;  // CHOICE: blank-separated
    bool runtime;         // may change while the VM runs
};

const MODIFY_OPTION MODIFY_OPTIONS[] = {
    {"description", ANY, 0, 0, nullptr, false},
    {"ostype", ANY, 0, 0, nullptr, false},
    {"cpus", INT_RANGE, 1, 64, nullptr, false},
    {"memory", INT_RANGE, 4, 2097152, nullptr, false},
    {"cpuexecutioncap", INT_RANGE, 1, 100, nullptr, false},
    {"acpi", ON_OFF, 0, 0, nullptr, false},
    {"ioapic", ON_OFF, 0, 0, nullptr, false},
    {"pae", ON_OFF, 0, 0, nullptr, false},
    {"longmode", ON_OFF, 0, 0, nullptr, false},
    {"hwvirtex", ON_OFF, 0, 0, nullptr, false},
    {"nestedpaging", ON_OFF, 0, 0, nullptr, false},
    {"vtxvpid", ON_OFF, 0, 0, nullptr, false},
    {"largepages", ON_OFF, 0, 0, nullptr, false},
    {"usb", ON_OFF, 0, 0, nullptr, false},
    {"boot1", CHOICE, 0, 0, "none floppy dvd disk net", false},
    {"boot2", CHOICE, 0, 0, "none floppy dvd disk net", false},
    {"boot3", CHOICE, 0, 0, "none floppy dvd disk net", false},
    {"boot4", CHOICE, 0, 0, "none floppy dvd disk net", false},
    {"nic1", CHOICE, 0, 0, "none null nat bridged intnet hostonly generic natnetwork", false},
    {"natdnsproxy1", ON_OFF, 0, 0, nullptr, false},
    {"natdnshostresolver1", ON_OFF, 0, 0, nullptr, false},
    {"cableconnected1", ON_OFF, 0, 0, nullptr, true},
    {"nicspeed1", INT_RANGE, 0, 4000000000LL, nullptr, true},
    {"nicbandwidthgroup1", ANY, 0, 0, nullptr, false},
    {"uart1", PAIR_OR_OFF, 0, 0, nullptr, false},
    {"uart2", PAIR_OR_OFF, 0, 0, nullptr, false},
    {"lpt1", PAIR_OR_OFF, 0, 0, nullptr, false},
    {"lpt2", PAIR_OR_OFF, 0, 0, nullptr, false},
    {"audio", CHOICE, 0, 0, "none null default oss alsa pulse", false},
    {"clipboard", CHOICE, 0, 0, "disabled hosttoguest guesttohost bidirectional", false},
    {"draganddrop", CHOICE, 0, 0, "disabled hosttoguest guesttohost bidirectional", false},
    {"vrde", ON_OFF, 0, 0, nullptr, false},
    {"vrdeport", INT_RANGE, 0, 65535, nullptr, false},
    {"vrdeaddress", ANY, 0, 0, nullptr, false},
    {"vrdeauthtype", CHOICE, 0, 0, "null external guest", false},
    {"vrdeextpack", ANY, 0, 0, nullptr, false},
    {"vrdeauthlibrary", ANY, 0, 0, nullptr, false},
};

bool in_choices(const char* choices, const std::string& v) {
    std::string c = std::string(" ") + choices + " ";
    return !v.empty() && v.find(' ') == std::string::npos &&
           c.find(" " + v + " ") != std::string::npos;
}

// The word of `choices` that equals `v` when case is ignored, or "" when there is none. The
// tool takes bus and controller names in any case ("SATA", "IntelAHCI") and keeps its own.
std::string choice_ignoring_case(const char* choices, const std::string& v) {
    std::string lower = " " + to_lower(choices) + " ";
    std::string wanted = to_lower(v);
    if (wanted.empty() || wanted.find(' ') != std::string::npos)
        return "";
    size_t at = lower.find(" " + wanted + " ");
    return at == std::string::npos ? "" : std::string(choices).substr(at, wanted.size());
}

// Parses "name,proto,hostip,hostport,guestip,guestport".
bool parse_nat_rule(const std::string& text, NAT_RULE& r) {
    std::vector<std::string> f;
    size_t pos = 0;
    for (;;) {
        size_t comma = text.find(',', pos);
        f.push_back(text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
        if (comma == std::string::npos)
            break;
        pos = comma + 1;
    }
    if (f.size() != 6)
        return false;
    int64_t hp = 0, gp = 0;
    if (f[0].empty() || (f[1] != "tcp" && f[1] != "udp") || !parse_int(f[3], hp) ||
        !parse_int(f[5], gp) || hp < 1 || hp > 65535 || gp < 1 || gp > 65535)
        return false;
    r.name = f[0];
    r.protocol = f[1];
    r.host_ip = f[2];
    r.host_port = static_cast<int32_t>(hp);
    r.guest_ip = f[4];
    r.guest_port = static_cast<int32_t>(gp);
    return true;
}

}  // namespace

int cmd_modifyvm(CONTEXT& ctx) {
    const std::vector<std::string>& a = ctx.args;
    if (a.size() < 2 || a[1].empty() || a[1][0] == '-')
        return syntax_error("modifyvm", "Missing VM name");
    int status = 0;
    MACHINE* m = find_machine_or_fail(ctx, a[1], status);
    if (!m)
        return status;
    MACHINE next = *m;
    bool runtime_only = true;
    std::vector<std::string> notes;
    for (size_t i = 2; i < a.size();) {
        std::string w = a[i];
        if (w.compare(0, 2, "--") != 0)
            return syntax_error("modifyvm", "Invalid parameter '" + w + "'");
        std::string opt = w.substr(2), value;
        bool has_inline = false;
        size_t eq = opt.find('=');
        if (eq != std::string::npos) {
            value = opt.substr(eq + 1);
            opt = opt.substr(0, eq);
            has_inline = true;
        }
        // natpf1 and vrdeproperty take their own value syntax; the rest are in the table.
        const MODIFY_OPTION* o = nullptr;
        for (const MODIFY_OPTION& c : MODIFY_OPTIONS)
            if (opt == c.name)
                o = &c;
        if (!o && opt != "natpf1" && opt != "vrdeproperty")
            return syntax_error("modifyvm", "Invalid parameter '" + w + "'");
        if (!has_inline) {
            if (i + 1 >= a.size())
                return syntax_error("modifyvm", "Missing argument to '" + w + "'");
            value = a[++i];
        }
        i++;
        if (opt == "natpf1") {
            runtime_only = false;
            if (value == "delete") {
                if (i >= a.size())
                    return syntax_error("modifyvm", "Missing rule name to delete");
                std::string rn = a[i++];
                auto it = std::find_if(next.nat_rules.begin(), next.nat_rules.end(),
                                       [&](const NAT_RULE& r) { return r.name == rn; });
                if (it == next.nat_rules.end())
                    return fail("E_INVALIDARG", "A NAT rule named '" + rn + "' does not exist",
                                "INATEngine");
                next.nat_rules.erase(it);
                continue;
            }
            NAT_RULE r;
            if (!parse_nat_rule(value, r))
                return syntax_error("modifyvm", "Invalid NAT rule '" + value + "'");
            for (const NAT_RULE& other : next.nat_rules) {
                if (other.name == r.name)
                    return fail("E_INVALIDARG", "A NAT rule named '" + r.name + "' already exists",
                                "INATEngine");
                if (other.protocol == r.protocol && other.host_port == r.host_port &&
                    other.host_ip == r.host_ip)
                    return fail("E_INVALIDARG", "A NAT rule for this host port already exists",
                                "INATEngine");
            }
            next.nat_rules.push_back(r);
            continue;
        }
        if (opt == "vrdeproperty") {
            runtime_only = false;
            size_t e = value.find('=');
            std::string key = value.substr(0, e);
            std::string val = e == std::string::npos ? "" : value.substr(e + 1);
            int64_t port = 0;
            if (key == "TCP/Ports" && parse_int(val, port) && port >= 0 && port <= 65535)
                next.settings["vrdeport"] = val;
            else if (key == "TCP/Address")
                next.settings["vrdeaddress"] = val;
            else
                return fail("E_INVALIDARG", "Invalid remote desktop property '" + value + "'",
                            "IVRDEServer");
            continue;
        }
        bool b = false;
        int64_t n = 0;
        switch (o->kind) {
            case ANY:
                break;
            case ON_OFF:
                if (!parse_on_off(value, b))
                    return syntax_error("modifyvm", "Invalid " + w + " argument '" + value + "'");
                break;
            case INT_RANGE:
                if (!parse_int(value, n) || n < o->low || n > o->high)
                    return fail("E_INVALIDARG", "Invalid " + w + " value '" + value + "'");
                value = std::to_string(n);
                break;
            case CHOICE:
                if (!in_choices(o->choices, value))
                    return syntax_error("modifyvm", "Invalid " + w + " argument '" + value + "'");
                break;
            case PAIR_OR_OFF:
                if (value != "off") {
                    if (i >= a.size())
                        return syntax_error("modifyvm", "Missing argument to '" + w + "'");
                    value += " " + a[i++];
                }
                break;
        }
        if (opt == "nicbandwidthgroup1" && value != "none" &&
            std::none_of(next.bandwidth_groups.begin(), next.bandwidth_groups.end(),
                         [&](const BANDWIDTH_GROUP& g) { return g.name == value; }))
            return fail("VBOX_E_OBJECT_NOT_FOUND",
                        "Could not find a bandwidth group named '" + value + "'",
                        "IBandwidthControl");
        if (!o->runtime)
            runtime_only = false;
        next.settings[opt] = value;
    }
    bool online = session_alive(*m);
    if (!read_busy(ctx.reg.busy_file(*m)).empty() || (online && !runtime_only))
        return fail_locked(*m);
    if (online) {
        VM_CONTROL c = current_control(ctx, *m);
        c.cable = next.setting("cableconnected1", "on") == "on";
        write_control(ctx.reg.control_file(*m), c);
    }
    next.dirty = true;
    *m = next;
    return 0;
}

int cmd_storagectl(CONTEXT& ctx) {
    const std::vector<std::string>& a = ctx.args;
    if (a.size() < 2 || a[1].empty() || a[1][0] == '-')
        return syntax_error("storagectl", "Missing VM name");
    std::string name, bus, model, hostio, bootable, ports;
    bool have_name = false, remove = false;
    for (size_t i = 2; i < a.size();) {
        std::string v;
        bool missing = false;
        if (take_value(a, i, "--name", v, missing)) {
            name = v;
            have_name = true;
        } else if (take_value(a, i, "--add", v, missing)) {
            bus = choice_ignoring_case("ide sata scsi floppy sas usb pcie virtio", v);
            if (!missing && bus.empty())
                return syntax_error("storagectl", "Invalid --add argument '" + v + "'");
        } else if (take_value(a, i, "--controller", v, missing)) {
            model = v;
        } else if (take_value(a, i, "--sataportcount", v, missing) ||
                   take_value(a, i, "--portcount", v, missing)) {
            ports = v;
        } else if (take_value(a, i, "--hostiocache", v, missing)) {
            hostio = v;
        } else if (take_value(a, i, "--bootable", v, missing)) {
            bootable = v;
        } else if (a[i] == "--remove") {
            remove = true;
            i++;
        } else {
            return syntax_error("storagectl", "Invalid parameter '" + a[i] + "'");
        }
        if (missing)
            return syntax_error("storagectl", "Missing argument to '" + a[i] + "'");
    }
    if (!have_name || name.empty())
        return syntax_error("storagectl", "Storage controller name not specified");
    bool flag = false;
    if (!hostio.empty() && !parse_on_off(hostio, flag))
        return syntax_error("storagectl", "Invalid --hostiocache argument '" + hostio + "'");
    if (!bootable.empty() && !parse_on_off(bootable, flag))
        return syntax_error("storagectl", "Invalid --bootable argument '" + bootable + "'");
    int64_t port_count = 0;
    if (!ports.empty() && (!parse_int(ports, port_count) || port_count < 1 || port_count > 30))
        return fail("E_INVALIDARG", "Invalid port count '" + ports + "'", "IStorageController");
    int status = 0;
    MACHINE* m = find_unlocked_machine_or_fail(ctx, a[1], status);
    if (!m)
        return status;
    auto it = std::find_if(m->controllers.begin(), m->controllers.end(),
                           [&](const CONTROLLER& c) { return c.name == name; });
    if (remove) {
        if (it == m->controllers.end())
            return no_such_controller(name);
        m->controllers.erase(it);
        m->attachments.erase(
            std::remove_if(m->attachments.begin(), m->attachments.end(),
                           [&](const ATTACHMENT& at) { return at.controller == name; }),
            m->attachments.end());
        m->dirty = true;
        return 0;
    }
    CONTROLLER c;
    if (!bus.empty()) {
        if (it != m->controllers.end())
            return fail("VBOX_E_OBJECT_IN_USE",
                        "Storage controller named '" + name + "' already exists");
        static const struct {
            const char* bus;
            const char* models;  // first is the default
            int32_t ports;
        } buses[] = {{"ide", "PIIX4 PIIX3 ICH6", 2},
                     {"sata", "IntelAhci", 30},
                     {"scsi", "LsiLogic BusLogic", 16},
                     {"floppy", "I82078", 1},
                     {"sas", "LSILogicSAS", 8},
                     {"usb", "USB", 8},
                     {"pcie", "NVMe", 1},
                     {"virtio", "VirtIO", 1}};
        for (const auto& b : buses) {
            if (bus != b.bus)
                continue;
            std::string models = b.models;
            std::string dflt = models.substr(0, models.find(' '));
            c.name = name;
            c.bus = bus;
            c.model = dflt;
            c.ports = b.ports;
            if (!model.empty()) {
                std::string known;
                for (const auto& bb : buses)
                    if (known.empty())
                        known = choice_ignoring_case(bb.models, model);
                if (known.empty())
                    return fail("E_INVALIDARG", "Invalid --controller argument '" + model + "'",
                                "IStorageController");
                c.model = known;
            }
        }
        if (!ports.empty())
            c.ports = static_cast<int32_t>(port_count);
        if (!hostio.empty())
            c.host_io_cache = hostio == "on";
        if (!bootable.empty())
            c.bootable = bootable == "on";
        m->controllers.push_back(c);
    } else {
        if (it == m->controllers.end())
            return no_such_controller(name);
        if (!model.empty())
            it->model = model;
        if (!ports.empty())
            it->ports = static_cast<int32_t>(port_count);
        if (!hostio.empty())
            it->host_io_cache = hostio == "on";
        if (!bootable.empty())
            it->bootable = bootable == "on";
    }
    m->dirty = true;
    return 0;
}

int cmd_storageattach(CONTEXT& ctx) {
    const std::vector<std::string>& a = ctx.args;
    if (a.size() < 2 || a[1].empty() || a[1][0] == '-')
        return syntax_error("storageattach", "Missing VM name");
    std::string ctl, port_s, dev_s, type, medium, setuuid;
    bool have_ctl = false, have_port = false, have_dev = false, have_medium = false,
         have_setuuid = false;
    for (size_t i = 2; i < a.size();) {
        std::string v;
        bool missing = false;
        if (take_value(a, i, "--storagectl", v, missing)) {
            ctl = v;
            have_ctl = true;
        } else if (take_value(a, i, "--port", v, missing)) {
            port_s = v;
            have_port = true;
        } else if (take_value(a, i, "--device", v, missing)) {
            dev_s = v;
            have_dev = true;
        } else if (take_value(a, i, "--type", v, missing)) {
            type = v;
            if (!missing && !in_choices("hdd dvddrive fdd", v))
                return syntax_error("storageattach", "Invalid --type argument '" + v + "'");
        } else if (take_value(a, i, "--medium", v, missing)) {
            medium = v;
            have_medium = true;
        } else if (take_value(a, i, "--setuuid", v, missing)) {
            setuuid = v;
            have_setuuid = true;
            if (!missing && !v.empty() && normal_uuid(v).empty())
                return syntax_error("storageattach", "Invalid UUID '" + v + "'");
        } else {
            return syntax_error("storageattach", "Invalid parameter '" + a[i] + "'");
        }
        if (missing)
            return syntax_error("storageattach", "Missing argument to '" + a[i] + "'");
    }
    if (!have_ctl)
        return syntax_error("storageattach", "Storage controller name not specified");
    int64_t port = 0, device = 0;
    if (!have_port || !parse_int(port_s, port))
        return syntax_error("storageattach", "Port number not specified or invalid");
    if (!have_dev || !parse_int(dev_s, device))
        return syntax_error("storageattach", "Device number not specified or invalid");
    if (!have_medium)
        return syntax_error("storageattach", "Medium not specified");
    int status = 0;
    MACHINE* m = find_unlocked_machine_or_fail(ctx, a[1], status);
    if (!m)
        return status;
    auto c = std::find_if(m->controllers.begin(), m->controllers.end(),
                          [&](const CONTROLLER& x) { return x.name == ctl; });
    if (c == m->controllers.end())
        return no_such_controller(ctl);
    int64_t max_port = c->bus == "ide" ? 2 : c->bus == "floppy" ? 1 : c->ports;
    int64_t max_dev = c->bus == "ide" || c->bus == "floppy" ? 2 : 1;
    if (port < 0 || port >= max_port || device < 0 || device >= max_dev)
        return fail("E_INVALIDARG", "The port and/or device parameter are out of range");
    auto slot =
        std::find_if(m->attachments.begin(), m->attachments.end(), [&](const ATTACHMENT& at) {
            return at.controller == ctl && at.port == port && at.device == device;
        });
    if (type.empty()) {
        if (c->bus == "floppy")
            type = "fdd";
        else if (slot != m->attachments.end())
            type = slot->type;
        else if (medium != "none")
            return syntax_error("storageattach", "Argument --type must be specified");
    }
    if (medium == "none") {
        if (slot == m->attachments.end())
            return fail("VBOX_E_OBJECT_NOT_FOUND",
                        "No storage device attached to device slot " + std::to_string(device) +
                            " on port " + std::to_string(port) + " of controller '" + ctl + "'");
        m->attachments.erase(slot);
        m->dirty = true;
        return 0;
    }
    if ((type == "fdd") != (c->bus == "floppy"))
        return fail("E_INVALIDARG",
                    "The controller '" + ctl + "' cannot hold a device of type " + type);
    ATTACHMENT at;
    at.controller = ctl;
    at.port = static_cast<int32_t>(port);
    at.device = static_cast<int32_t>(device);
    at.type = type;
    if (medium != "emptydrive") {
        if (medium.empty())
            return fail("E_INVALIDARG", "Medium name is empty", "IVirtualBox");
        if (type == "hdd" && medium.empty())
            return fail("E_INVALIDARG", "A hard disk needs a medium");
        std::string kind = kind_of_type(type);
        MEDIUM* md = ctx.reg.find_medium(medium, kind);
        std::string path = md ? md->location : absolute_path(medium);
        if (!path_exists(path))
            return fail("VBOX_E_FILE_ERROR",
                        "Could not find file for the medium '" + path + "' (VERR_FILE_NOT_FOUND)",
                        "IMedium");
        std::string fp = content_fingerprint(path);
        std::vector<const MACHINE*> users =
            md ? ctx.reg.users_of(md->uuid) : std::vector<const MACHINE*>();
        bool used_elsewhere = false;
        for (const MACHINE* u : users)
            if (u != m)
                used_elsewhere = true;
        if (md && kind == "disk" && used_elsewhere)
            return fail("VBOX_E_OBJECT_IN_USE",
                        "Medium '" + path + "' is already attached to the virtual machine '" +
                            users[0]->name + "'",
                        "IMedium");
        if (md && md->fingerprint != fp) {
            if (!have_setuuid || used_elsewhere)
                return fail_mismatch(ctx, *md);
            md->fingerprint = fp;
            md->uuid = setuuid.empty() ? new_uuid() : normal_uuid(setuuid);
            ctx.reg.dirty = true;
        } else if (md && have_setuuid && users.empty()) {
            md->uuid = setuuid.empty() ? new_uuid() : normal_uuid(setuuid);
            ctx.reg.dirty = true;
        }
        if (!md) {
            std::string uuid = have_setuuid && !setuuid.empty() ? normal_uuid(setuuid) : new_uuid();
            if (ctx.reg.find_medium(uuid))
                return fail("VBOX_E_OBJECT_IN_USE",
                            "A medium with UUID {" + uuid + "} is already registered", "IMedium");
            ctx.reg.media.push_back({uuid, kind, path, fp});
            md = &ctx.reg.media.back();
            ctx.reg.dirty = true;
        }
        for (const ATTACHMENT& o : m->attachments)
            if (o.medium_uuid == md->uuid && kind == "disk" &&
                !(o.controller == ctl && o.port == port && o.device == device))
                return fail("VBOX_E_OBJECT_IN_USE",
                            "Medium '" + path + "' is already attached to this machine", "IMedium");
        at.medium_uuid = md->uuid;
        at.location = path;
    } else if (type == "hdd") {
        return fail("E_INVALIDARG", "A hard disk cannot be an empty drive");
    }
    if (slot != m->attachments.end())
        *slot = at;
    else
        m->attachments.push_back(at);
    m->dirty = true;
    return 0;
}

int cmd_closemedium(CONTEXT& ctx) {
    const std::vector<std::string>& a = ctx.args;
    std::string kind, target;
    bool del = false, have_target = false;
    for (size_t i = 1; i < a.size(); i++) {
        if (a[i] == "--delete") {
            del = true;
        } else if (!have_target && kind.empty() && in_choices("disk dvd floppy", a[i]) &&
                   i + 1 < a.size() && a[i + 1] != "--delete") {
            kind = a[i];
        } else if (!have_target && !(a[i].size() > 1 && a[i][0] == '-')) {
            target = a[i];
            have_target = true;
        } else {
            return syntax_error("closemedium", "Invalid parameter '" + a[i] + "'");
        }
    }
    if (!have_target || target.empty())
        return syntax_error("closemedium", "Medium not specified");
    MEDIUM* md = ctx.reg.find_medium(target, kind);
    if (!md) {
        std::string path = absolute_path(target);
        if (!normal_uuid(target).empty() || !path_exists(path))
            return fail("VBOX_E_FILE_ERROR",
                        "Could not find file for the medium '" + path + "' (VERR_FILE_NOT_FOUND)",
                        "IMedium");
        // An image that was never registered is opened and closed again.
        if (del && unlink(path.c_str()) != 0)
            return fail("VBOX_E_FILE_ERROR",
                        "Could not delete the medium storage unit '" + path + "'", "IMedium");
        return 0;
    }
    std::vector<const MACHINE*> users = ctx.reg.users_of(md->uuid);
    if (!users.empty())
        return fail("VBOX_E_OBJECT_IN_USE",
                    "Medium '" + md->location +
                        "' cannot be closed because it is still attached to " +
                        std::to_string(users.size()) + " virtual machines",
                    "IMedium");
    std::string path = md->location;
    ctx.reg.media.erase(ctx.reg.media.begin() + (md - ctx.reg.media.data()));
    ctx.reg.dirty = true;
    if (del && !ctx.reg.save())
        return fail("VBOX_E_FILE_ERROR", "Could not save the settings in '" + ctx.home + "'",
                    "IVirtualBox");
    if (del && unlink(path.c_str()) != 0 && path_exists(path))
        return fail("VBOX_E_FILE_ERROR", "Could not delete the medium storage unit '" + path + "'",
                    "IMedium");
    service_log(ctx.home, "Closed medium '" + path + "'" + (del ? " and deleted it" : ""));
    return 0;
}

int cmd_showmediuminfo(CONTEXT& ctx) {
    const std::vector<std::string>& a = ctx.args;
    std::string kind = a[0] == "showhdinfo" ? "disk" : "";
    std::string target;
    size_t i = 1;
    if (a[0] == "showmediuminfo" && i < a.size() && in_choices("disk dvd floppy", a[i]) &&
        i + 1 < a.size())
        kind = a[i++];
    if (i + 1 != a.size() || a[i].empty())
        return syntax_error(a[0], "Expects exactly one medium");
    target = a[i];
    MEDIUM* md = ctx.reg.find_medium(target, kind);
    if (!md) {
        std::string path = absolute_path(target);
        if (normal_uuid(target).empty() && !path_exists(path))
            return fail("VBOX_E_FILE_ERROR",
                        "Could not find file for the medium '" + path + "' (VERR_FILE_NOT_FOUND)",
                        "IMedium");
        return fail("VBOX_E_OBJECT_NOT_FOUND",
                    "Could not find an open hard disk with location '" + path + "'", "IVirtualBox");
    }
    if (path_exists(md->location) && content_fingerprint(md->location) != md->fingerprint)
        return fail_mismatch(ctx, *md);
    print_medium(ctx, *md);
    return 0;
}

namespace {

bool valid_limit(const std::string& v) {
    size_t digits = v.find_first_not_of("0123456789");
    if (digits == 0)
        return false;
    if (digits == std::string::npos)
        return true;
    return digits + 1 == v.size() && std::string("kmgKMG").find(v[digits]) != std::string::npos;
}

}  // namespace

int cmd_bandwidthctl(CONTEXT& ctx) {
    const std::vector<std::string>& a = ctx.args;
    if (a.size() < 3)
        return syntax_error("bandwidthctl", "Missing VM name or subcommand");
    std::string sub = a[2];
    std::string group, type, limit;
    bool have_limit = false, have_type = false, machine_readable = false;
    size_t i = 3;
    if (sub == "add" || sub == "set" || sub == "remove") {
        if (i >= a.size() || a[i].empty() || a[i][0] == '-')
            return syntax_error("bandwidthctl", "Missing bandwidth group name");
        group = a[i++];
    } else if (sub != "list") {
        return syntax_error("bandwidthctl", "Invalid parameter '" + sub + "'");
    }
    while (i < a.size()) {
        std::string v;
        bool missing = false;
        if (sub != "remove" && sub != "list" && take_value(a, i, "--limit", v, missing)) {
            limit = v;
            have_limit = true;
        } else if (sub == "add" && take_value(a, i, "--type", v, missing)) {
            type = v;
            have_type = true;
        } else if (sub == "list" && a[i] == "--machinereadable") {
            machine_readable = true;
            i++;
        } else {
            return syntax_error("bandwidthctl", "Invalid parameter '" + a[i] + "'");
        }
        if (missing)
            return syntax_error("bandwidthctl", "Missing argument to '" + a[i] + "'");
    }
    if ((sub == "add" || sub == "set") && (!have_limit || !valid_limit(limit)))
        return syntax_error("bandwidthctl", "Limit missing or invalid");
    if (sub == "add" && (!have_type || (type != "network" && type != "disk")))
        return syntax_error("bandwidthctl", "Type missing or invalid (disk or network)");
    int status = 0;
    MACHINE* m = find_machine_or_fail(ctx, a[1], status);
    if (!m)
        return status;
    auto g = std::find_if(m->bandwidth_groups.begin(), m->bandwidth_groups.end(),
                          [&](const BANDWIDTH_GROUP& b) { return b.name == group; });
    if (sub == "list") {
        for (const BANDWIDTH_GROUP& b : m->bandwidth_groups) {
            if (machine_readable)
                printf("Name=\"%s\"\nType=\"%s\"\nMaxBytesPerSec=\"%s\"\n", b.name.c_str(),
                       b.type.c_str(), b.limit.c_str());
            else
                printf("Name: '%s', Type: %s, Limit: %s\n", b.name.c_str(), b.type.c_str(),
                       b.limit.c_str());
        }
        return 0;
    }
    if (!read_busy(ctx.reg.busy_file(*m)).empty())
        return fail_locked(*m);
    if (sub == "add") {
        if (g != m->bandwidth_groups.end())
            return fail("VBOX_E_OBJECT_IN_USE",
                        "A bandwidth group named '" + group + "' already exists",
                        "IBandwidthControl");
        m->bandwidth_groups.push_back({group, type, limit});
    } else {
        if (g == m->bandwidth_groups.end())
            return fail("VBOX_E_OBJECT_NOT_FOUND",
                        "Could not find a bandwidth group named '" + group + "'",
                        "IBandwidthControl");
        if (sub == "set") {
            g->limit = limit;
        } else {
            if (m->setting("nicbandwidthgroup1") == group)
                return fail("VBOX_E_OBJECT_IN_USE", "The bandwidth group '" + group + "' is in use",
                            "IBandwidthControl");
            m->bandwidth_groups.erase(g);
        }
    }
    m->dirty = true;
    return 0;
}

int cmd_sharedfolder(CONTEXT& ctx) {
    const std::vector<std::string>& a = ctx.args;
    if (a.size() < 3 || (a[1] != "add" && a[1] != "remove"))
        return syntax_error("sharedfolder", "Expects add or remove and a VM name");
    std::string name, host;
    bool have_name = false, have_host = false, ro = false, automount = false, transient = false;
    for (size_t i = 3; i < a.size();) {
        std::string v;
        bool missing = false;
        if (take_value(a, i, "--name", v, missing)) {
            name = v;
            have_name = true;
        } else if (a[1] == "add" && take_value(a, i, "--hostpath", v, missing)) {
            host = v;
            have_host = true;
        } else if (a[1] == "add" && a[i] == "--readonly") {
            ro = true;
            i++;
        } else if (a[1] == "add" && a[i] == "--automount") {
            automount = true;
            i++;
        } else if (a[i] == "--transient") {
            transient = true;
            i++;
        } else {
            return syntax_error("sharedfolder", "Invalid parameter '" + a[i] + "'");
        }
        if (missing)
            return syntax_error("sharedfolder", "Missing argument to '" + a[i] + "'");
    }
    if (!have_name || name.empty())
        return syntax_error("sharedfolder", "Shared folder name required");
    if (a[1] == "add" && (!have_host || host.empty()))
        return syntax_error("sharedfolder", "Host path required");
    if (transient)
        return fail("VBOX_E_NOT_SUPPORTED", "Transient shared folders are not supported here",
                    "IConsole");
    int status = 0;
    MACHINE* m = find_unlocked_machine_or_fail(ctx, a[2], status);
    if (!m)
        return status;
    auto f = std::find_if(m->shared_folders.begin(), m->shared_folders.end(),
                          [&](const SHARED_FOLDER& s) { return s.name == name; });
    if (a[1] == "add") {
        if (host[0] != '/')
            return fail("E_INVALIDARG", "Shared folder path '" + host + "' is not absolute");
        if (f != m->shared_folders.end())
            return fail("VBOX_E_OBJECT_IN_USE",
                        "Shared folder named '" + name + "' already exists");
        m->shared_folders.push_back({name, host, ro, automount});
    } else {
        if (f == m->shared_folders.end())
            return fail("VBOX_E_OBJECT_NOT_FOUND",
                        "Could not find a shared folder named '" + name + "'");
        m->shared_folders.erase(f);
    }
    m->dirty = true;
    return 0;
}

namespace {

const char* const VBOXDRV_WARNING =
    "WARNING: The vboxdrv kernel module is not loaded. Either there is no module\n"
    "         available for the current kernel or it failed to\n"
    "         load. Please recompile the kernel module and install it.\n"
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
        fprintf(stderr, "VBoxManage: error: Failed to create the VirtualBox object!\n");
        fprintf(stderr,
                "VBoxManage: error: Code CO_E_SERVER_EXEC_FAILURE (0x80080005) - Server "
                "execution failed (extended info not available)\n");
        fprintf(stderr,
                "VBoxManage: error: Most likely, the VirtualBox COM server is not running "
                "or failed to start.\n");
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
    if (f.action == "text") {
        std::string text = unescape_text(f.argument);
        fputs(text.c_str(), stdout);
        if (!text.empty() && text.back() != '\n')
            fputc('\n', stdout);
        return 1;
    }
    return -1;
}

}  // namespace

int run_vboxmanage(const std::vector<std::string>& all) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    CONTEXT ctx;
    size_t first = 0;
    while (first < all.size() &&
           (all[first] == "-q" || all[first] == "--nologo" || all[first] == "-nologo"))
        first++;
    ctx.args.assign(all.begin() + static_cast<std::ptrdiff_t>(first), all.end());
    if (ctx.args.empty())
        return syntax_error("", "No command given");

    const char* vhome = getenv("VBOX_USER_HOME");
    const char* home = getenv("HOME");
    if (vhome && *vhome)
        ctx.home = absolute_path(vhome);
    else if (home && *home)
        ctx.home = absolute_path(std::string(home) + "/.VirtualBox");
    bool home_ok = !ctx.home.empty() && make_dirs(ctx.home) && make_dirs(ctx.home + "/sessions");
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
    if (ctx.fault.action == "delay" || ctx.fault.action == "hang") {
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
    if (ctx.fault.action == "hostinfo-warning")
        fputs(VBOXDRV_WARNING, stdout);
    int injected = injected_failure(ctx);
    if (injected >= 0)
        return injected;

    if (is_version) {
        if (ctx.args.size() != 1)
            return syntax_error("", "Invalid parameter '" + ctx.args[1] + "'");
        printf("%s\n", ctx.version().c_str());
        return 0;
    }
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
    fflush(stdout);
    return status;
}

}  // namespace simvbox
