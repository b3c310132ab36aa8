// The commands that keep the registry of machines and media: list, showvminfo, createvm,
// registervm, unregistervm, closemedium, showhdinfo and showmediuminfo.
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "sim/vboxmanage/sim_context.h"
#include "sim/vboxmanage/sim_util.h"

namespace simvbox {

namespace {

// Turns a machine name into a single path component: "a/b" becomes "a_b", and "." or ".." becomes
// "_", since either would point outside the machine's own folder. Different names can share a
// result, which cmd_createvm notices by the settings file that already exists.
std::string file_part(const std::string& name) {
    std::string out = name;
    std::replace(out.begin(), out.end(), '/', '_');
    if (out == "." || out == "..")
        out = "_";
    return out;
}

// The key is compared as a plain prefix, so whatever follows it is returned, a colon included when
// the key has none. A missing file and a missing key both give "".
std::string read_first_line(const std::string& path, const std::string& key) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, key.size(), key) == 0)
            return trim(line.substr(key.size()));
    return "";
}

// The kernel reports kilobytes, as in "16384000 kB". The conversion stops at the blank and the
// division gives 16000. A key that is not found gives 0.
int64_t meminfo_mb(const std::string& key) {
    std::string v = read_first_line("/proc/meminfo", key);
    return strtoll(v.c_str(), nullptr, 10) / 1024;
}

int list_hostinfo(CONTEXT& ctx) {
    // This fault ends the command with status 1 before a single line is printed, on either stream.
    if (ctx.fault.action == "hostinfo-empty")
        return 1;
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    long count = sysconf(_SC_NPROCESSORS_CONF);
    // Zeroed first because the result of uname is not checked; if it fails, the two system lines
    // print empty text instead of stack contents.
    struct utsname un;
    memset(&un, 0, sizeof un);
    uname(&un);
    std::string model = read_first_line("/proc/cpuinfo", "model name");
    if (!model.empty() && model[0] == ':')
        model = trim(model.substr(1));
    std::string flags = read_first_line("/proc/cpuinfo", "flags");
    // The blank before each name makes it match only at the start of a word. The first flag has
    // one too, because the key carries no colon and the text therefore begins with ": ".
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
    // At most 64 processors are described, however many the count lines above report. A failed
    // sysconf gives -1, and then the loop prints nothing.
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
    // For "7.0.14r161095" the number ends at the first character that is neither digit nor dot,
    // giving "7.0.14"; the search for 'r' starts there and leaves "161095". A version without an
    // 'r' gets revision "0", so an injected version text still yields both fields.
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
    // Only the presence of the file decides this word. Changed contents are not noticed here;
    // cmd_showmediuminfo compares them before it calls this function, while the list commands do
    // not.
    printf("State:          %s\n", path_exists(md.location) ? "created" : "inaccessible");
    printf("Type:           normal (base)\n");
    printf("Location:       %s\n", md.location.c_str());
    std::string fp = md.fingerprint;
    // The capacity comes from the decimal number at the start of the stored fingerprint, so the
    // image is not opened and a vanished file still shows its size. It is rounded up to whole
    // megabytes: 1048576 bytes print as 1, and 1048577 as 2.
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
    // Puts the blank line between entries only, none before the first or after the last, also when
    // media of other kinds are skipped in between.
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

int cmd_list(CONTEXT& ctx) {
    const std::vector<std::string>& a = ctx.args;
    if (a.size() < 2)
        return syntax_error("list", "Missing subcommand for \"list\"");
    std::string what = a[1];
    bool long_form = false;
    // Options are read before the subcommand is looked at, so a bad option is reported even when
    // the subcommand is unknown too. The long form has an effect on the machine lists only; the
    // other subcommands accept it and print the same.
    if (int bad =
            read_options(a, 2, {{"--long", nullptr, &long_form}, {"-l", nullptr, &long_form}}))
        return bad;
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
            // Whether a machine is running is decided by its live session, not by its state word,
            // so a state left behind by a dead process does not list it.
            if (what == "runningvms" && !session_alive(m))
                continue;
            // Such a machine is shown by its UUID alone, and the jump also skips the state line of
            // the long form.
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

namespace {

void print_storage_machine_readable(const MACHINE& m) {
    // Controllers are numbered from 0 in registry order, and the four lines of one controller
    // share its number. Attachments are keyed by controller name, port and device instead, as in
    // "SATA-0-0".
    for (size_t k = 0; k < m.controllers.size(); k++) {
        const CONTROLLER& sc = m.controllers[k];
        printf("storagecontrollername%zu=\"%s\"\n", k, sc.name.c_str());
        printf("storagecontrollertype%zu=\"%s\"\n", k, sc.model.c_str());
        printf("storagecontrollerportcount%zu=\"%d\"\n", k, static_cast<int>(sc.ports));
        printf("storagecontrollerbootable%zu=\"%s\"\n", k, sc.bootable ? "on" : "off");
    }
    for (const ATTACHMENT& at : m.attachments) {
        printf("\"%s-%d-%d\"=\"%s\"\n", at.controller.c_str(), static_cast<int>(at.port),
               static_cast<int>(at.device),
               at.location.empty() ? "emptydrive" : at.location.c_str());
        // An empty drive still gets its "emptydrive" line above but no image line, so a reader of
        // this output must not expect the two in pairs.
        if (!at.medium_uuid.empty())
            printf("\"%s-ImageUUID-%d-%d\"=\"%s\"\n", at.controller.c_str(),
                   static_cast<int>(at.port), static_cast<int>(at.device), at.medium_uuid.c_str());
    }
}

// The execution cap and the cable state are taken from `c`, not from the stored settings, so that
// changes made to a running machine show up. The other values come from the registry entry, with a
// default where a setting was never stored.
void print_machine_readable(MACHINE& m, const std::string& state, const VM_CONTROL& c) {
    printf("name=\"%s\"\n", m.name.c_str());
    printf("groups=\"/\"\n");
    printf("ostype=\"%s\"\n", m.setting("ostype", "Other").c_str());
    printf("UUID=\"%s\"\n", m.uuid.c_str());
    printf("CfgFile=\"%s\"\n", m.settings_file.c_str());
    printf("SnapFldr=\"%s/Snapshots\"\n", m.folder().c_str());
    printf("LogFldr=\"%s\"\n", m.log_dir().c_str());
    // Tests for the key, not for its text: a description set to empty is still printed, one never
    // set is left out.
    if (m.settings.count("description"))
        printf("description=\"%s\"\n", m.setting("description").c_str());
    printf("memory=%s\n", m.setting("memory", "128").c_str());
    printf("cpus=%s\n", m.setting("cpus", "1").c_str());
    printf("cpuexecutioncap=%d\n", static_cast<int>(c.cpu_cap));
    printf("hwvirtex=\"%s\"\n", m.setting("hwvirtex", "on").c_str());
    printf("VMState=\"%s\"\n", state.c_str());
    print_storage_machine_readable(m);
    printf("nic1=\"%s\"\n", m.setting("nic1", "nat").c_str());
    printf("cableconnected1=\"%s\"\n", c.cable ? "on" : "off");
    std::string group;
    // Called for the group name it fills in; the rate it returns is not needed here.
    nic_limit(m, group);
    printf("nicbandwidthgroup1=\"%s\"\n", group.empty() ? "none" : group.c_str());
    size_t rule = 0;
    for (const NAT_RULE& r : m.nat_rules)
        printf("Forwarding(%zu)=\"%s,%s,%s,%d,%s,%d\"\n", rule++, r.name.c_str(),
               r.protocol.c_str(), r.host_ip.c_str(), static_cast<int>(r.host_port),
               r.guest_ip.c_str(), static_cast<int>(r.guest_port));
    printf("vrde=\"%s\"\n", m.setting("vrde", "off").c_str());
    if (m.setting("vrde", "off") == "on") {
        printf("vrdeport=%s\n", m.setting("vrdeport", "3389").c_str());
        printf("vrdeaddress=\"%s\"\n", m.setting("vrdeaddress", "127.0.0.1").c_str());
    }
    // Shared folders count from 1, unlike the rules above. The number moves on only in the second
    // print, so that the name and the path of one folder carry the same number.
    size_t sf = 1;
    for (const SHARED_FOLDER& f : m.shared_folders) {
        printf("SharedFolderNameMachineMapping%zu=\"%s\"\n", sf, f.name.c_str());
        printf("SharedFolderPathMachineMapping%zu=\"%s\"\n", sf++, f.host_path.c_str());
    }
    // Without a current snapshot the lookup gives null and both lines are left out instead of
    // being printed empty.
    if (SNAPSHOT* cur = m.find_snapshot(m.current_snapshot)) {
        printf("CurrentSnapshotName=\"%s\"\n", cur->name.c_str());
        printf("CurrentSnapshotUUID=\"%s\"\n", cur->uuid.c_str());
    }
}

// The readable form takes the same state and control values as the machine-readable one and uses
// the same defaults, so a default changed in one has to be changed in the other. It does not show
// the current snapshot.
void print_details(const MACHINE& m, const std::string& state, const VM_CONTROL& c) {
    printf("Name:                        %s\n", m.name.c_str());
    printf("Groups:                      /\n");
    printf("Guest OS:                    %s\n", m.setting("ostype", "Other").c_str());
    printf("UUID:                        %s\n", m.uuid.c_str());
    printf("Config file:                 %s\n", m.settings_file.c_str());
    printf("Log folder:                  %s\n", m.log_dir().c_str());
    printf("Memory size:                 %sMB\n", m.setting("memory", "128").c_str());
    printf("Number of CPUs:              %s\n", m.setting("cpus", "1").c_str());
    printf("CPU exec cap:                %d%%\n", static_cast<int>(c.cpu_cap));
    printf("State:                       %s\n", state.c_str());
    for (const CONTROLLER& sc : m.controllers)
        printf("Storage Controller:          %s (%s, %d ports)\n", sc.name.c_str(),
               sc.model.c_str(), static_cast<int>(sc.ports));
    for (const ATTACHMENT& at : m.attachments)
        printf("%s (%d, %d): %s (UUID: %s)\n", at.controller.c_str(), static_cast<int>(at.port),
               static_cast<int>(at.device), at.location.empty() ? "Empty" : at.location.c_str(),
               at.medium_uuid.c_str());
    std::string group;
    nic_limit(m, group);
    printf("NIC 1:                       %s, Cable connected: %s, Bandwidth group: %s\n",
           m.setting("nic1", "nat").c_str(), c.cable ? "on" : "off",
           group.empty() ? "none" : group.c_str());
    for (const NAT_RULE& r : m.nat_rules)
        printf(
            "NIC 1 Rule:                  name = %s, protocol = %s, host ip = %s, host port = "
            "%d, guest ip = %s, guest port = %d\n",
            r.name.c_str(), r.protocol.c_str(), r.host_ip.c_str(), static_cast<int>(r.host_port),
            r.guest_ip.c_str(), static_cast<int>(r.guest_port));
    std::string vrde = "disabled";
    if (m.setting("vrde", "off") == "on")
        vrde = "enabled (Address " + m.setting("vrdeaddress", "127.0.0.1") + ", Ports " +
               m.setting("vrdeport", "3389") + ")";
    printf("VRDE:                        %s\n", vrde.c_str());
    for (const SHARED_FOLDER& f : m.shared_folders)
        printf("Shared folder:               Name: '%s', Host path: '%s' (machine mapping)\n",
               f.name.c_str(), f.host_path.c_str());
    if (m.settings.count("description"))
        printf("Description:\n%s\n", m.setting("description").c_str());
}

}  // namespace

int cmd_showvminfo(CONTEXT& ctx) {
    const std::vector<std::string>& a = ctx.args;
    bool machine_readable = false;
    std::vector<std::string> names;
    // --details has neither a value nor a flag to set: it is accepted and changes nothing, because
    // the detailed form is what is printed without --machinereadable.
    if (int bad = read_options(
            a, 1,
            {{"--machinereadable", nullptr, &machine_readable}, {"--details", nullptr, nullptr}},
            &names))
        return bad;
    if (names.size() > 1)
        return syntax_error("showvminfo", "Invalid parameter '" + names[1] + "'");
    if (names.empty())
        return syntax_error("showvminfo", "Missing VM name");
    int status = 0;
    MACHINE* m = find_machine_or_fail(ctx, names[0], status);
    if (!m)
        return status;
    // State and control are read once, after the machine is known to exist, and handed to
    // whichever printer runs, so both forms describe the machine in the same way.
    std::string state = machine_state(ctx.reg, *m);
    VM_CONTROL c = current_control(ctx, *m);
    if (machine_readable)
        print_machine_readable(*m, state, c);
    else
        print_details(*m, state, c);
    return 0;
}

namespace {

// Refuses a new registration that would repeat a registered machine's UUID or name. Returns 0
// or the exit status after the error.
int check_new_registration(const CONTEXT& ctx, const std::string& uuid, const std::string& name,
                           const std::string& path) {
    for (const MACHINE& o : ctx.reg.machines) {
        // The UUID is compared for every registered machine, inaccessible ones included. `path`
        // only selects the wording: cmd_createvm passes "" and cmd_registervm the settings file it
        // opened.
        if (o.uuid == uuid)
            return fail("VBOX_E_OBJECT_IN_USE",
                        path.empty() ? "A machine with UUID {" + uuid + "} is already registered"
                                     : "Trying to open a VM config '" + path +
                                           "' which has the same UUID as an existing virtual "
                                           "machine",
                        "IVirtualBox");
        // Names are compared only with accessible machines; an inaccessible one does not block its
        // name.
        if (o.accessible && o.name == name)
            return fail("VBOX_E_OBJECT_IN_USE",
                        "A machine named '" + name + "' is already registered", "IVirtualBox");
    }
    return 0;
}

}  // namespace

int cmd_createvm(CONTEXT& ctx) {
    std::string name, base, ostype = "Other", uuid_text, groups;
    bool have_name = false, have_uuid = false, reg = false;
    if (int bad = read_options(ctx.args, 1,
                               {{"--name", &name, &have_name},
                                {"--basefolder", &base, nullptr},
                                {"--ostype", &ostype, nullptr},
                                {"--uuid", &uuid_text, &have_uuid},
                                {"--groups", &groups, nullptr},
                                {"--register", nullptr, &reg}}))
        return bad;
    // An empty result means an invalid UUID only when --uuid was given. Without the option it
    // stays empty, and a new one is made further down, once the other checks have passed.
    std::string uuid = normal_uuid(uuid_text);
    if (have_uuid && uuid.empty())
        return syntax_error("createvm", "Invalid UUID format " + uuid_text);
    if (!have_name || name.empty())
        return syntax_error("createvm", "Parameter --name is required");
    // Only the characters are checked: letters, digits and the underscore. A well-formed but
    // unknown type is accepted and stored as given.
    if (ostype.empty() || ostype.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRS"
                                                   "TUVWXYZ0123456789_") != std::string::npos)
        return fail("E_INVALIDARG", "Guest OS type '" + ostype + "' is invalid", "IVirtualBox");
    // A HOME that is set but empty counts as not set; the VirtualBox home is then used in its
    // place.
    if (base.empty()) {
        const char* h = getenv("HOME");
        base = std::string(h && *h ? h : ctx.home.c_str()) + "/VirtualBox VMs";
    }
    base = absolute_path(base);
    // With base "/srv/vms" and the name "a/b" the settings file becomes "/srv/vms/a_b/a_b.vbox".
    // The machine keeps the name "a/b"; only the path uses the changed form.
    std::string folder = base + "/" + file_part(name);
    std::string file = folder + "/" + file_part(name) + ".vbox";
    // An existing file is refused whether or not its machine is registered, so creating a machine
    // never overwrites the settings of another.
    if (path_exists(file))
        return fail("VBOX_E_FILE_ERROR", "Machine settings file '" + file + "' already exists",
                    "IVirtualBox");
    if (uuid.empty())
        uuid = new_uuid();
    // A clash with a registered machine matters only when this one is to be registered as well.
    // Without --register the file is written regardless, and cmd_registervm makes the same check
    // later. It runs before anything is written, so a refusal leaves no folder behind.
    if (reg) {
        if (int taken = check_new_registration(ctx, uuid, name, ""))
            return taken;
    }
    MACHINE m;
    m.uuid = uuid;
    m.name = name;
    m.settings_file = file;
    m.settings["ostype"] = ostype;
    // The files come first and the registry entry second, so a failed write does not register a
    // machine that has no settings file.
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
    // The words are not read as options here, so one that starts with '-' is taken as a path, and
    // any extra word is an error.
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
    // Checked before the media list is touched, because the loop below adds entries to it and a
    // refusal must leave the registry unchanged.
    if (int taken = check_new_registration(ctx, m.uuid, m.name, path))
        return taken;
    // A VM process recorded in the file belongs to another life of this machine.
    if (m.session_pid != 0 && !session_alive(m)) {
        // The process number and its start time are cleared together, as they describe one
        // process. A saved state outlives its process and is kept; any other state can no longer
        // be true and becomes "aborted".
        m.session_pid = 0;
        m.session_start = 0;
        if (m.state != "saved")
            m.state = "aborted";
    }
    for (ATTACHMENT& at : m.attachments) {
        if (at.location.empty())
            continue;
        std::string kind = kind_of_type(at.type);
        // The location decides which medium this is. If the file names a.vdi with UUID U1 but the
        // registry knows a.vdi as U2, the attachment takes U2, so one image does not get two
        // entries.
        if (MEDIUM* md = ctx.reg.find_medium(at.location, kind)) {
            at.medium_uuid = md->uuid;
        } else {
            // The image is new to the registry. Its UUID from the file is kept unless it is
            // missing or already belongs to a medium at another location; then a new one is made,
            // so that UUIDs stay unique in the media list.
            if (at.medium_uuid.empty() || ctx.reg.find_medium(at.medium_uuid))
                at.medium_uuid = new_uuid();
            // The fingerprint taken now is the one later contents are compared with in
            // cmd_showmediuminfo. The entry is added inside the loop, so a second attachment of
            // the same image finds it and shares its UUID.
            ctx.reg.media.push_back(
                {at.medium_uuid, kind, at.location, content_fingerprint(at.location)});
        }
    }
    // The machine may now differ from its file in state, process data and medium UUIDs, so it is
    // marked as changed along with the registry.
    m.dirty = true;
    ctx.reg.machines.push_back(m);
    ctx.reg.dirty = true;
    service_log(ctx.home, "Registered machine '" + m.name + "' {" + m.uuid + "} from " + path);
    return 0;
}

namespace {

// Forgets the hard disks attached to `gone` (already out of the registry) that no other
// machine uses, saves the registry and then deletes the disks and the machine's files.
// Removable media are only detached. Returns 0 or the exit status after the error.
int delete_machine_files(CONTEXT& ctx, const MACHINE& gone) {
    std::vector<std::string> disks;
    for (const ATTACHMENT& at : gone.attachments) {
        if (at.type != "hdd" || at.medium_uuid.empty())
            continue;
        // This works only because the caller has already taken the machine out of the registry;
        // otherwise it would count as a user of its own disks and none would be deleted. A disk
        // shared with another machine stays registered and keeps its file.
        if (!ctx.reg.users_of(at.medium_uuid).empty())
            continue;
        disks.push_back(at.location);
        // Only the entry goes here, while the path is kept in `disks` for after the save. A disk
        // attached twice is collected twice, and its second removal finds nothing to do.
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
    // Results are ignored from here on: the machine is already forgotten, and a file that is
    // missing or cannot be removed does not turn the command into a failure.
    for (const std::string& disk : disks) unlink(disk.c_str());
    unlink(gone.settings_file.c_str());
    unlink((gone.settings_file + "-prev").c_str());
    remove_tree(gone.log_dir());
    remove_tree(gone.folder() + "/Snapshots");
    // Removes the folder only when it is empty, so files that are not the machine's own keep it in
    // place.
    rmdir(gone.folder().c_str());
    return 0;
}

}  // namespace

int cmd_unregistervm(CONTEXT& ctx) {
    bool del = false;
    std::vector<std::string> names;
    if (int bad = read_options(ctx.args, 1, {{"--delete", nullptr, &del}}, &names))
        return bad;
    if (names.size() > 1)
        return syntax_error("unregistervm", "Invalid parameter '" + names[1] + "'");
    if (names.empty())
        return syntax_error("unregistervm", "VM name required");
    const std::string& name = names[0];
    MACHINE* m = ctx.reg.find_machine(name);
    if (!m)
        return fail("VBOX_E_OBJECT_NOT_FOUND",
                    "Could not find a registered machine named '" + name + "'", "IVirtualBox");
    // Checked before the first change, so the refusal leaves a machine in use registered and with
    // its files.
    if (locked_for_change(ctx, *m))
        return fail("VBOX_E_INVALID_OBJECT_STATE",
                    "Cannot unregister the machine '" + m->name + "' while it is locked");
    // A copy, because erasing from the vector makes `m` refer to the next machine or past the end,
    // while the files below are still found through the old entry.
    MACHINE gone = *m;
    // The position is worked out from the pointer, which must therefore point into this vector,
    // with nothing added or removed since the lookup. The entry has to be gone before
    // delete_machine_files looks for other users of the disks.
    ctx.reg.machines.erase(ctx.reg.machines.begin() + (m - ctx.reg.machines.data()));
    ctx.reg.dirty = true;
    if (del) {
        if (int failed = delete_machine_files(ctx, gone))
            return failed;
    }
    // The control, status and busy files belong to the registration, so they go without --delete
    // as well. A failed deletion returns before this point and leaves them.
    unlink(ctx.reg.control_file(gone).c_str());
    unlink(ctx.reg.status_file(gone).c_str());
    unlink(ctx.reg.busy_file(gone).c_str());
    service_log(ctx.home, "Unregistered machine '" + gone.name + "' {" + gone.uuid + "}" +
                              (del ? " and deleted its files" : ""));
    return 0;
}

int cmd_closemedium(CONTEXT& ctx) {
    bool del = false;
    std::vector<std::string> words;
    if (int bad = read_options(ctx.args, 1, {{"--delete", nullptr, &del}}, &words))
        return bad;
    std::string kind;
    // The first word is a kind only when a second one follows. "closemedium dvd x.iso" closes
    // x.iso as a dvd, while "closemedium disk" looks for a medium called "disk".
    if (words.size() == 2 && in_choices("disk dvd floppy", words[0])) {
        kind = words[0];
        words.erase(words.begin());
    }
    if (words.size() > 1)
        return syntax_error("closemedium", "Invalid parameter '" + words[1] + "'");
    if (words.empty() || words[0].empty())
        return syntax_error("closemedium", "Medium not specified");
    const std::string& target = words[0];
    MEDIUM* md = ctx.reg.find_medium(target, kind);
    if (!md) {
        std::string path = absolute_path(target);
        // A target written as a UUID cannot be opened as a file, so an unknown one fails at once.
        // A path goes on only when the file exists; without --delete the command then succeeds and
        // changes nothing.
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
    // Copied because the erase on the next line leaves `md` pointing at another entry or past the
    // end, and the path is still needed for the deletion and the log.
    std::string path = md->location;
    ctx.reg.media.erase(ctx.reg.media.begin() + (md - ctx.reg.media.data()));
    ctx.reg.dirty = true;
    // The registry is saved before the image is deleted, so a failed save keeps the file, and an
    // interruption cannot leave an entry whose image was deleted here. Without --delete the
    // registry is only marked as changed.
    if (del && !ctx.reg.save())
        return fail("VBOX_E_FILE_ERROR", "Could not save the settings in '" + ctx.home + "'",
                    "IVirtualBox");
    // A file that was already gone counts as deleted; only one that is still there after the
    // attempt is an error.
    if (del && unlink(path.c_str()) != 0 && path_exists(path))
        return fail("VBOX_E_FILE_ERROR", "Could not delete the medium storage unit '" + path + "'",
                    "IMedium");
    service_log(ctx.home, "Closed medium '" + path + "'" + (del ? " and deleted it" : ""));
    return 0;
}

// Serves two command words, told apart by the first argument: showhdinfo searches disks only,
// while showmediuminfo accepts an optional kind.
int cmd_showmediuminfo(CONTEXT& ctx) {
    const std::vector<std::string>& a = ctx.args;
    std::string kind = a[0] == "showhdinfo" ? "disk" : "";
    std::string target;
    size_t i = 1;
    // The kind is taken only when another word follows, so "showmediuminfo disk" asks for a medium
    // named "disk".
    if (a[0] == "showmediuminfo" && i < a.size() && in_choices("disk dvd floppy", a[i]) &&
        i + 1 < a.size())
        kind = a[i++];
    // Exactly one word must be left. For "showmediuminfo dvd x.iso" `i` is 2 and the size 3, which
    // passes. With no word left the first test is already true, so a[i] is not read past the end.
    if (i + 1 != a.size() || a[i].empty())
        return syntax_error(a[0], "Expects exactly one medium");
    target = a[i];
    MEDIUM* md = ctx.reg.find_medium(target, kind);
    if (!md) {
        std::string path = absolute_path(target);
        // Only a path without a file gets the file error. An unknown UUID, or an image that exists
        // but is not registered, gets the not-found error, since this command does not open images
        // by itself.
        if (normal_uuid(target).empty() && !path_exists(path))
            return fail("VBOX_E_FILE_ERROR",
                        "Could not find file for the medium '" + path + "' (VERR_FILE_NOT_FOUND)",
                        "IMedium");
        return fail("VBOX_E_OBJECT_NOT_FOUND",
                    "Could not find an open hard disk with location '" + path + "'", "IVirtualBox");
    }
    // Contents are compared only when the file is there. A missing one is no mismatch: it is
    // printed as "inaccessible" and the command still returns 0.
    if (path_exists(md->location) && content_fingerprint(md->location) != md->fingerprint)
        return fail_mismatch(ctx, *md);
    print_medium(ctx, *md);
    return 0;
}

}  // namespace simvbox
