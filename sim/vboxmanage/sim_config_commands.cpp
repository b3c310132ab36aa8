// The commands that change a machine's configuration: modifyvm, storagectl, storageattach,
// bandwidthctl and sharedfolder.
#include <algorithm>
#include <cstdio>

#include "sim/vboxmanage/sim_context.h"
#include "sim/vboxmanage/sim_util.h"

namespace simvbox {

namespace {

// Selects the test in check_modify_value. ANY takes the value as given, and PAIR_OR_OFF takes
// either "off" or two words.
enum VALUE_KIND { ANY, ON_OFF, INT_RANGE, CHOICE, PAIR_OR_OFF };

// Both ends of the range are allowed. The name is also the key under which the value goes into the
// machine's settings, so code that reads a setting depends on its spelling here.
struct MODIFY_OPTION {
    const char* name;  // without the dashes
    VALUE_KIND kind;
    int64_t low, high;    // INT_RANGE
    const char* choices;  // CHOICE: blank-separated
    bool runtime;         // may change while the VM runs
};

// One option whose last column is false is enough to have the whole command refused on a running
// machine, even when the others could change.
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

// Parses "name,proto,hostip,hostport,guestip,guestport".
bool parse_nat_rule(const std::string& text, NAT_RULE& r) {
    std::vector<std::string> f;
    size_t pos = 0;
    // Splits at each comma and keeps empty fields, so "ssh,tcp,,2222,,22" gives six fields with
    // both addresses empty. A missing or extra comma changes the count and fails the test below.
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
    // The name and both ports are required, and the protocol must be lower case. The addresses may
    // stay empty.
    if (f[0].empty() || (f[1] != "tcp" && f[1] != "udp") || !parse_int(f[3], hp) ||
        !parse_int(f[5], gp) || hp < 1 || hp > 65535 || gp < 1 || gp > 65535)
        return false;
    // `r` is written only after the whole rule has passed, so a false return leaves it as it was.
    r.name = f[0];
    r.protocol = f[1];
    r.host_ip = f[2];
    r.host_port = static_cast<int32_t>(hp);
    r.guest_ip = f[4];
    r.guest_port = static_cast<int32_t>(gp);
    return true;
}

// modifyvm --natpf1: a rule "name,proto,hostip,hostport,guestip,guestport" or "delete NAME",
// whose NAME is the next word (`i` is advanced past it). Returns 0 or the exit status.
int modify_nat_rules(MACHINE& next, const std::string& value, const std::vector<std::string>& a,
                     size_t& i) {
    // No rule can be mistaken for this word, since a valid rule contains five commas. On entry `i`
    // already points behind the value, which here is the name to delete.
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
        return 0;
    }
    NAT_RULE r;
    if (!parse_nat_rule(value, r))
        return syntax_error("modifyvm", "Invalid NAT rule '" + value + "'");
    // Two conditions keep the list consistent: names are unique, because deletion finds a rule by
    // name, and no two rules share protocol, host address and host port. Port 2222 may thus serve
    // tcp and udp at once. Addresses are compared as text.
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
    return 0;
}

// modifyvm --vrdeproperty TCP/Ports=N or TCP/Address=A. Returns 0 or the exit status.
int modify_vrde_property(MACHINE& next, const std::string& value) {
    // The first '=' separates key and value. Without one, the key is the whole text and the value
    // is empty.
    size_t e = value.find('=');
    std::string key = value.substr(0, e);
    std::string val = e == std::string::npos ? "" : value.substr(e + 1);
    int64_t port = 0;
    // These are the same settings that --vrdeport and --vrdeaddress write, so when both forms are
    // given, the later one on the command line wins. A port outside the range falls through to the
    // error at the end.
    if (key == "TCP/Ports" && parse_int(val, port) && port >= 0 && port <= 65535)
        next.settings["vrdeport"] = val;
    else if (key == "TCP/Address")
        next.settings["vrdeaddress"] = val;
    else
        return fail("E_INVALIDARG", "Invalid remote desktop property '" + value + "'",
                    "IVRDEServer");
    return 0;
}

// Checks the value of table option `o` (given as `w`) and puts it in the form that is kept;
// a serial or parallel port takes a second word (`i` is advanced past it). Returns 0 or the
// exit status.
int check_modify_value(const MODIFY_OPTION& o, const std::string& w, std::string& value,
                       const std::vector<std::string>& a, size_t& i) {
    bool b = false;
    int64_t n = 0;
    switch (o.kind) {
        case ANY:
            break;
        case ON_OFF:
            // The parsed flag is not used further; the setting keeps the word itself.
            if (!parse_on_off(value, b))
                return syntax_error("modifyvm", "Invalid " + w + " argument '" + value + "'");
            break;
        case INT_RANGE:
            if (!parse_int(value, n) || n < o.low || n > o.high)
                return fail("E_INVALIDARG", "Invalid " + w + " value '" + value + "'");
            // Rebuilding the text from the number leaves one decimal form in the settings, however
            // the number was written.
            value = std::to_string(n);
            break;
        case CHOICE:
            if (!in_choices(o.choices, value))
                return syntax_error("modifyvm", "Invalid " + w + " argument '" + value + "'");
            break;
        case PAIR_OR_OFF:
            // "--uart1 0x3f8 4" is stored as the single setting "0x3f8 4", whereas "off" takes no
            // second word. `i` stands on that second word when this is reached.
            if (value != "off") {
                if (i >= a.size())
                    return syntax_error("modifyvm", "Missing argument to '" + w + "'");
                value += " " + a[i++];
            }
            break;
    }
    return 0;
}

// The network card may only join a bandwidth group the machine has (or leave it with "none").
int check_bandwidth_group(const MACHINE& next, const std::string& value) {
    // "none" is accepted even when the machine has no groups. cmd_bandwidthctl holds up the other
    // side of this rule by refusing to remove the group the card uses.
    if (value == "none" || std::any_of(next.bandwidth_groups.begin(), next.bandwidth_groups.end(),
                                       [&](const BANDWIDTH_GROUP& g) { return g.name == value; }))
        return 0;
    return fail("VBOX_E_OBJECT_NOT_FOUND", "Could not find a bandwidth group named '" + value + "'",
                "IBandwidthControl");
}

// Applies the options a[2...] to `next`. `runtime_only` stays true while every option given
// may change on a running machine. Returns 0 or the exit status.
int apply_modify_options(const std::vector<std::string>& a, MACHINE& next, bool& runtime_only) {
    // a[0] is the command and a[1] the machine. The loop header does not advance `i`, because an
    // option takes one to three words and the body moves past them.
    for (size_t i = 2; i < a.size();) {
        std::string w = a[i];
        if (w.compare(0, 2, "--") != 0)
            return syntax_error("modifyvm", "Invalid parameter '" + w + "'");
        std::string opt = w.substr(2), value;
        bool has_inline = false;
        // "--memory=512" gives the option memory with the value 512. Only the first '=' splits, so
        // "--vrdeproperty=TCP/Ports=3389" keeps "TCP/Ports=3389" as its value. `w` stays whole for
        // the messages.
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
        // An unknown option is refused before its value is looked for, so the message names the
        // option rather than a missing argument.
        if (!o && opt != "natpf1" && opt != "vrdeproperty")
            return syntax_error("modifyvm", "Invalid parameter '" + w + "'");
        // The flag is needed because an inline value may be empty: "--description=" clears the
        // text and must not swallow the next word.
        if (!has_inline) {
            if (i + 1 >= a.size())
                return syntax_error("modifyvm", "Missing argument to '" + w + "'");
            value = a[++i];
        }
        // `i` now points behind the value, where the handlers look for a further word. With
        // "--uart1 0x3f8 4" starting at index 2, the value is a[3] and `i` becomes 4, the index of
        // the second word.
        i++;
        int status = 0;
        if (opt == "natpf1") {
            status = modify_nat_rules(next, value, a, i);
        } else if (opt == "vrdeproperty") {
            status = modify_vrde_property(next, value);
        } else {
            status = check_modify_value(*o, w, value, a, i);
            // The group is checked before the setting is written, so a name the machine does not
            // know is not stored.
            if (!status && opt == "nicbandwidthgroup1")
                status = check_bandwidth_group(next, value);
            if (!status)
                next.settings[opt] = value;
        }
        if (status)
            return status;
        // natpf1 and vrdeproperty have no table row, so they count as options that need a stopped
        // machine.
        if (!o || !o->runtime)
            runtime_only = false;
    }
    return 0;
}

}  // namespace

// Applies the whole command or nothing: the options work on a copy, which replaces the machine
// only after the last check has passed.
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
    if (int bad = apply_modify_options(a, next, runtime_only))
        return bad;
    // This test has to follow the options, because only they tell whether each change is allowed
    // at runtime. As a result, wrong arguments are reported even for a locked machine. A busy
    // machine refuses runtime options as well.
    bool online = session_alive(*m);
    if (!read_busy(ctx.reg.busy_file(*m)).empty() || (online && !runtime_only))
        return fail_locked(*m);
    if (online) {
        // Starting from the current control values and changing one field leaves the others as
        // they are for the running VM. A cable setting that was never made counts as "on".
        VM_CONTROL c = current_control(ctx, *m);
        c.cable = next.setting("cableconnected1", "on") == "on";
        write_control(ctx.reg.control_file(*m), c);
    }
    // The mark is set on the copy because the assignment below overwrites the whole machine,
    // including this field.
    next.dirty = true;
    *m = next;
    return 0;
}

namespace {

// Returns the failure status so that callers can pass it straight on.
int no_such_controller(const std::string& name) {
    return fail("VBOX_E_OBJECT_NOT_FOUND",
                "Could not find a storage controller named '" + name + "'");
}

// What storagectl was asked to do; empty texts were not given.
struct STORAGECTL_REQUEST {
    // `ports` tells whether a count was given, and port_count is meaningful only when it was.
    std::string name, bus, model, hostio, bootable, ports;
    int64_t port_count = 0;
    bool remove = false;
};

// `ports` is the count a new controller starts with; --portcount may replace it.
struct BUS {
    const char* bus;
    const char* models;  // first is the default
    int32_t ports;
};

// Each bus word accepted by read_storagectl needs a row here. make_controller fills in the name,
// bus and model only when it finds the row, so a word without one would give a controller with no
// name.
const BUS BUSES[] = {{"ide", "PIIX4 PIIX3 ICH6", 2},
                     {"sata", "IntelAhci", 30},
                     {"scsi", "LsiLogic BusLogic", 16},
                     {"floppy", "I82078", 1},
                     {"sas", "LSILogicSAS", 8},
                     {"usb", "USB", 8},
                     {"pcie", "NVMe", 1},
                     {"virtio", "VirtIO", 1}};

// Reads and checks the options of storagectl. Returns 0 or the exit status.
int read_storagectl(const std::vector<std::string>& a, STORAGECTL_REQUEST& r) {
    std::string add;
    bool have_name = false, have_add = false;
    // Reading starts at index 2, behind the command and the machine. An entry with a null text
    // target is a plain switch that takes no value, and both spellings of the port count fill the
    // same field.
    if (int bad = read_options(a, 2,
                               {{"--name", &r.name, &have_name},
                                {"--add", &add, &have_add},
                                {"--controller", &r.model, nullptr},
                                {"--sataportcount", &r.ports, nullptr},
                                {"--portcount", &r.ports, nullptr},
                                {"--hostiocache", &r.hostio, nullptr},
                                {"--bootable", &r.bootable, nullptr},
                                {"--remove", nullptr, &r.remove}}))
        return bad;
    if (have_add) {
        // The word from the list is kept instead of the typed one, because make_controller
        // compares the bus exactly.
        r.bus = choice_ignoring_case("ide sata scsi floppy sas usb pcie virtio", add);
        if (r.bus.empty())
            return syntax_error("storagectl", "Invalid --add argument '" + add + "'");
    }
    if (!have_name || r.name.empty())
        return syntax_error("storagectl", "Storage controller name not specified");
    // `flag` only serves the two checks; apply_controller_settings later compares the text with
    // "on".
    bool flag = false;
    if (!r.hostio.empty() && !parse_on_off(r.hostio, flag))
        return syntax_error("storagectl", "Invalid --hostiocache argument '" + r.hostio + "'");
    if (!r.bootable.empty() && !parse_on_off(r.bootable, flag))
        return syntax_error("storagectl", "Invalid --bootable argument '" + r.bootable + "'");
    // The count must lie between 1 and 30 whatever the bus, and the parsed number stays in the
    // request for later use.
    if (!r.ports.empty() &&
        (!parse_int(r.ports, r.port_count) || r.port_count < 1 || r.port_count > 30))
        return fail("E_INVALIDARG", "Invalid port count '" + r.ports + "'", "IStorageController");
    return 0;
}

// Sets what the request gives on controller `c`.
void apply_controller_settings(const STORAGECTL_REQUEST& r, CONTROLLER& c) {
    // A setting that was not given is left alone. This lets the same code complete a new
    // controller, which keeps its defaults, and change an existing one.
    if (!r.ports.empty())
        c.ports = static_cast<int32_t>(r.port_count);
    if (!r.hostio.empty())
        c.host_io_cache = r.hostio == "on";
    if (!r.bootable.empty())
        c.bootable = r.bootable == "on";
}

// A new controller on bus r.bus. Returns 0 or the exit status.
int make_controller(const STORAGECTL_REQUEST& r, CONTROLLER& c) {
    for (const BUS& b : BUSES) {
        if (r.bus != b.bus)
            continue;
        std::string models = b.models;
        c.name = r.name;
        c.bus = r.bus;
        // The model list "PIIX4 PIIX3 ICH6" gives PIIX4. In a list of one there is no blank, so
        // find returns npos and substr takes the whole text.
        c.model = models.substr(0, models.find(' '));
        c.ports = b.ports;
    }
    if (!r.model.empty()) {
        std::string known;
        // The first list that knows the word supplies the spelling that is kept; if `known` is
        // still empty after the loop, no bus has such a model.
        for (const BUS& b : BUSES)
            if (known.empty())
                known = choice_ignoring_case(b.models, r.model);
        if (known.empty())
            return fail("E_INVALIDARG", "Invalid --controller argument '" + r.model + "'",
                        "IStorageController");
        c.model = known;
    }
    // This must come last so that the request overrides the defaults: "--add sata --portcount 4"
    // first sets 30 ports and then 4.
    apply_controller_settings(r, c);
    return 0;
}

}  // namespace

// Works in one of three ways: --remove deletes the controller and takes precedence over --add,
// --add creates one, and without either an existing one is changed. The machine is edited in
// place, so each branch makes its checks before its first change.
int cmd_storagectl(CONTEXT& ctx) {
    const std::vector<std::string>& a = ctx.args;
    if (a.size() < 2 || a[1].empty() || a[1][0] == '-')
        return syntax_error("storagectl", "Missing VM name");
    STORAGECTL_REQUEST r;
    if (int bad = read_storagectl(a, r))
        return bad;
    int status = 0;
    MACHINE* m = find_unlocked_machine_or_fail(ctx, a[1], status);
    if (!m)
        return status;
    auto it = std::find_if(m->controllers.begin(), m->controllers.end(),
                           [&](const CONTROLLER& c) { return c.name == r.name; });
    if (r.remove) {
        if (it == m->controllers.end())
            return no_such_controller(r.name);
        m->controllers.erase(it);
        // Attachments know their controller only by name. Left behind, they would turn up again on
        // a later controller of the same name.
        m->attachments.erase(
            std::remove_if(m->attachments.begin(), m->attachments.end(),
                           [&](const ATTACHMENT& at) { return at.controller == r.name; }),
            m->attachments.end());
    } else if (!r.bus.empty()) {
        if (it != m->controllers.end())
            return fail("VBOX_E_OBJECT_IN_USE",
                        "Storage controller named '" + r.name + "' already exists");
        // The controller is built separately and joins the machine only once its model has been
        // accepted.
        CONTROLLER c;
        if (int bad = make_controller(r, c))
            return bad;
        m->controllers.push_back(c);
    } else {
        if (it == m->controllers.end())
            return no_such_controller(r.name);
        if (!r.model.empty())
            it->model = r.model;
        apply_controller_settings(r, *it);
    }
    m->dirty = true;
    return 0;
}

namespace {

// What storageattach was asked to do.
struct ATTACH_REQUEST {
    // have_setuuid is separate from the text because an empty --setuuid has a meaning of its own:
    // it asks for a new random identifier.
    std::string controller, type, medium, setuuid;
    int64_t port = 0, device = 0;
    bool have_setuuid = false;
};

// Reads and checks the options of storageattach. Returns 0 or the exit status.
int read_storageattach(const std::vector<std::string>& a, ATTACH_REQUEST& r) {
    std::string port, device;
    bool have_ctl = false, have_port = false, have_dev = false, have_type = false,
         have_medium = false;
    if (int bad = read_options(a, 2,
                               {{"--storagectl", &r.controller, &have_ctl},
                                {"--port", &port, &have_port},
                                {"--device", &device, &have_dev},
                                {"--type", &r.type, &have_type},
                                {"--medium", &r.medium, &have_medium},
                                {"--setuuid", &r.setuuid, &r.have_setuuid}}))
        return bad;
    // The type may be left out here; cmd_storageattach then derives it from the bus or from the
    // device already in the slot.
    if (have_type && !in_choices("hdd dvddrive fdd", r.type))
        return syntax_error("storageattach", "Invalid --type argument '" + r.type + "'");
    // An empty identifier passes, since chosen_uuid turns it into a random one.
    if (!r.setuuid.empty() && normal_uuid(r.setuuid).empty())
        return syntax_error("storageattach", "Invalid UUID '" + r.setuuid + "'");
    if (!have_ctl)
        return syntax_error("storageattach", "Storage controller name not specified");
    // Only the number format is checked here. The range depends on the controller, which is not
    // known until the machine has been found.
    if (!have_port || !parse_int(port, r.port))
        return syntax_error("storageattach", "Port number not specified or invalid");
    if (!have_dev || !parse_int(device, r.device))
        return syntax_error("storageattach", "Device number not specified or invalid");
    if (!have_medium)
        return syntax_error("storageattach", "Medium not specified");
    return 0;
}

// A new identifier for a medium: the one asked for with --setuuid, or a random one.
std::string chosen_uuid(const ATTACH_REQUEST& r) {
    return r.setuuid.empty() ? new_uuid() : normal_uuid(r.setuuid);
}

// Finds or registers the medium r.medium for attachment `at` of machine `m` and fills in its
// identifier and location. Returns 0 or the exit status.
int resolve_medium(CONTEXT& ctx, const MACHINE& m, const ATTACH_REQUEST& r, ATTACHMENT& at) {
    if (r.medium.empty())
        return fail("E_INVALIDARG", "Medium name is empty", "IVirtualBox");
    std::string kind = kind_of_type(r.type);
    MEDIUM* md = ctx.reg.find_medium(r.medium, kind);
    // A registered medium keeps its stored location. Otherwise the path is made absolute, so that
    // it means the same file when a later command runs in another directory.
    std::string path = md ? md->location : absolute_path(r.medium);
    if (!path_exists(path))
        return fail("VBOX_E_FILE_ERROR",
                    "Could not find file for the medium '" + path + "' (VERR_FILE_NOT_FOUND)",
                    "IMedium");
    // The fingerprint of the file as it is now is compared below with the one stored at
    // registration, which shows whether the content has changed since.
    std::string fp = content_fingerprint(path);
    // The users must be collected before the identifier can change, because they are looked up by
    // it.
    std::vector<const MACHINE*> users =
        md ? ctx.reg.users_of(md->uuid) : std::vector<const MACHINE*>();
    // Machines are told apart by address, so `m` must be the registry's own object; with a copy,
    // the machine would count as a foreign user of its own medium.
    bool used_elsewhere =
        std::any_of(users.begin(), users.end(), [&](const MACHINE* u) { return u != &m; });
    // Only disks are exclusive to one machine; DVD and floppy images may be attached to several.
    if (md && kind == "disk" && used_elsewhere)
        return fail("VBOX_E_OBJECT_IN_USE",
                    "Medium '" + path + "' is already attached to the virtual machine '" +
                        users[0]->name + "'",
                    "IMedium");
    // A file whose content has changed is taken only with --setuuid and when no other machine uses
    // it. It then gets the new fingerprint and a new identifier together, so the next attachment
    // finds them matching.
    if (md && md->fingerprint != fp) {
        if (!r.have_setuuid || used_elsewhere)
            return fail_mismatch(ctx, *md);
        md->fingerprint = fp;
        md->uuid = chosen_uuid(r);
        ctx.reg.dirty = true;
    } else if (md && r.have_setuuid && users.empty()) {
        md->uuid = chosen_uuid(r);
        ctx.reg.dirty = true;
    }
    if (!md) {
        std::string uuid =
            r.have_setuuid && !r.setuuid.empty() ? normal_uuid(r.setuuid) : new_uuid();
        // An identifier given with --setuuid may already belong to another medium, so it is
        // checked before the new entry is made.
        if (ctx.reg.find_medium(uuid))
            return fail("VBOX_E_OBJECT_IN_USE",
                        "A medium with UUID {" + uuid + "} is already registered", "IMedium");
        ctx.reg.media.push_back({uuid, kind, path, fp});
        md = &ctx.reg.media.back();
        ctx.reg.dirty = true;
    }
    // A disk may appear only once in a machine. The slot being filled is left out of the test, so
    // repeating the same command succeeds.
    for (const ATTACHMENT& o : m.attachments)
        if (o.medium_uuid == md->uuid && kind == "disk" &&
            !(o.controller == at.controller && o.port == at.port && o.device == at.device))
            return fail("VBOX_E_OBJECT_IN_USE",
                        "Medium '" + path + "' is already attached to this machine", "IMedium");
    at.medium_uuid = md->uuid;
    at.location = path;
    return 0;
}

}  // namespace

// Fills, replaces or empties one device slot. The checks go from the options to the machine, the
// controller, the slot range and the device type, and each relies on the ones before it. The
// attachment list changes only at the end of the path taken.
int cmd_storageattach(CONTEXT& ctx) {
    const std::vector<std::string>& a = ctx.args;
    if (a.size() < 2 || a[1].empty() || a[1][0] == '-')
        return syntax_error("storageattach", "Missing VM name");
    ATTACH_REQUEST r;
    if (int bad = read_storageattach(a, r))
        return bad;
    int status = 0;
    MACHINE* m = find_unlocked_machine_or_fail(ctx, a[1], status);
    if (!m)
        return status;
    const std::string& ctl = r.controller;
    auto c = std::find_if(m->controllers.begin(), m->controllers.end(),
                          [&](const CONTROLLER& x) { return x.name == ctl; });
    if (c == m->controllers.end())
        return no_such_controller(ctl);
    // IDE has two ports with two devices each and floppy one port with two devices, whatever port
    // count is stored. Other buses use the stored count and a single device, so a SATA controller
    // with 4 ports accepts ports 0 to 3 and device 0.
    int64_t max_port = c->bus == "ide" ? 2 : c->bus == "floppy" ? 1 : c->ports;
    int64_t max_dev = c->bus == "ide" || c->bus == "floppy" ? 2 : 1;
    if (r.port < 0 || r.port >= max_port || r.device < 0 || r.device >= max_dev)
        return fail("E_INVALIDARG", "The port and/or device parameter are out of range");
    auto slot =
        std::find_if(m->attachments.begin(), m->attachments.end(), [&](const ATTACHMENT& at) {
            return at.controller == ctl && at.port == r.port && at.device == r.device;
        });
    // A missing type comes from the bus for floppy, otherwise from the device in the slot.
    // Emptying a slot needs no type, so "none" gets through without one and reaches the error for
    // an empty slot.
    if (r.type.empty()) {
        if (c->bus == "floppy")
            r.type = "fdd";
        else if (slot != m->attachments.end())
            r.type = slot->type;
        else if (r.medium != "none")
            return syntax_error("storageattach", "Argument --type must be specified");
    }
    // Removal is handled before the type is compared with the bus, because the type may still be
    // empty here.
    if (r.medium == "none") {
        if (slot == m->attachments.end())
            return fail("VBOX_E_OBJECT_NOT_FOUND",
                        "No storage device attached to device slot " + std::to_string(r.device) +
                            " on port " + std::to_string(r.port) + " of controller '" + ctl + "'");
        m->attachments.erase(slot);
        m->dirty = true;
        return 0;
    }
    // Works in both directions: a floppy drive fits only a floppy controller, and a floppy
    // controller holds nothing else.
    if ((r.type == "fdd") != (c->bus == "floppy"))
        return fail("E_INVALIDARG",
                    "The controller '" + ctl + "' cannot hold a device of type " + r.type);
    ATTACHMENT at;
    at.controller = ctl;
    // The range check above keeps both numbers small, so narrowing them to 32 bits loses nothing.
    at.port = static_cast<int32_t>(r.port);
    at.device = static_cast<int32_t>(r.device);
    at.type = r.type;
    // An empty drive keeps the default identifier and location, as it has no medium to resolve.
    // Hard disks are refused because for them the medium is the device.
    if (r.medium != "emptydrive") {
        if (int bad = resolve_medium(ctx, *m, r, at))
            return bad;
    } else if (r.type == "hdd") {
        return fail("E_INVALIDARG", "A hard disk cannot be an empty drive");
    }
    // `slot` is still valid, since resolve_medium does not alter the machine's attachments. An
    // occupied slot is overwritten in place, so the old medium need not be detached first.
    if (slot != m->attachments.end())
        *slot = at;
    else
        m->attachments.push_back(at);
    m->dirty = true;
    return 0;
}

namespace {

// A machine without groups prints nothing in either format.
void print_bandwidth_groups(const MACHINE& m, bool machine_readable) {
    for (const BANDWIDTH_GROUP& b : m.bandwidth_groups) {
        if (machine_readable)
            printf("Name=\"%s\"\nType=\"%s\"\nMaxBytesPerSec=\"%s\"\n", b.name.c_str(),
                   b.type.c_str(), b.limit.c_str());
        else
            printf("Name: '%s', Type: %s, Limit: %s\n", b.name.c_str(), b.type.c_str(),
                   b.limit.c_str());
    }
}

// What bandwidthctl was asked to do.
struct BANDWIDTH_REQUEST {
    // The limit stays in the form it was typed; that text is what the group stores and the list
    // prints.
    std::string sub, group, type, limit;
    bool machine_readable = false;
};

// Reads and checks the arguments of bandwidthctl. Returns 0 or the exit status.
int read_bandwidthctl(const std::vector<std::string>& a, BANDWIDTH_REQUEST& r) {
    // a[1] is the machine and a[2] the subcommand. Three subcommands take a group name next, so
    // `i` marks where the options begin: index 4 for them and 3 for list.
    if (a.size() < 3)
        return syntax_error("bandwidthctl", "Missing VM name or subcommand");
    r.sub = a[2];
    size_t i = 3;
    if (r.sub == "add" || r.sub == "set" || r.sub == "remove") {
        if (i >= a.size() || a[i].empty() || a[i][0] == '-')
            return syntax_error("bandwidthctl", "Missing bandwidth group name");
        r.group = a[i++];
    } else if (r.sub != "list") {
        return syntax_error("bandwidthctl", "Invalid parameter '" + r.sub + "'");
    }
    bool have_limit = false, have_type = false;
    // The list holds only what the subcommand accepts, so --type, for example, is not among the
    // options known to set.
    std::vector<OPTION> options;
    if (r.sub == "add" || r.sub == "set")
        options.push_back({"--limit", &r.limit, &have_limit});
    if (r.sub == "add")
        options.push_back({"--type", &r.type, &have_type});
    if (r.sub == "list")
        options.push_back({"--machinereadable", nullptr, &r.machine_readable});
    if (int bad = read_options(a, i, options))
        return bad;
    int64_t bytes = 0;
    // `bytes` serves only to test that the limit can be read.
    if ((r.sub == "add" || r.sub == "set") &&
        (!have_limit || !parse_bandwidth_limit(r.limit, bytes)))
        return syntax_error("bandwidthctl", "Limit missing or invalid");
    if (r.sub == "add" && (!have_type || (r.type != "network" && r.type != "disk")))
        return syntax_error("bandwidthctl", "Type missing or invalid (disk or network)");
    return 0;
}

// A running VM follows the limit of the group its network card is attached to at once.
void pass_nic_limit(CONTEXT& ctx, const MACHINE& m) {
    // A stopped machine needs no message, because the limit is already stored in its group.
    if (!session_alive(m))
        return;
    std::string group;
    VM_CONTROL c = current_control(ctx, m);
    // The limit is worked out from the machine as it stands now, so the group must have been
    // changed before this is called.
    c.net_limit = nic_limit(m, group);
    write_control(ctx.reg.control_file(m), c);
}

}  // namespace

// Unlike the storage commands, this one also works on a running machine; only a busy one refuses
// changes. Listing changes nothing and is answered before that test.
int cmd_bandwidthctl(CONTEXT& ctx) {
    BANDWIDTH_REQUEST r;
    if (int bad = read_bandwidthctl(ctx.args, r))
        return bad;
    int status = 0;
    MACHINE* m = find_machine_or_fail(ctx, ctx.args[1], status);
    if (!m)
        return status;
    if (r.sub == "list") {
        print_bandwidth_groups(*m, r.machine_readable);
        return 0;
    }
    if (!read_busy(ctx.reg.busy_file(*m)).empty())
        return fail_locked(*m);
    auto g = std::find_if(m->bandwidth_groups.begin(), m->bandwidth_groups.end(),
                          [&](const BANDWIDTH_GROUP& b) { return b.name == r.group; });
    if (r.sub == "add") {
        if (g != m->bandwidth_groups.end())
            return fail("VBOX_E_OBJECT_IN_USE",
                        "A bandwidth group named '" + r.group + "' already exists",
                        "IBandwidthControl");
        // A running VM need not be told, because its network card cannot belong to a group that
        // did not exist until now.
        m->bandwidth_groups.push_back({r.group, r.type, r.limit});
    } else if (g == m->bandwidth_groups.end()) {
        return fail("VBOX_E_OBJECT_NOT_FOUND",
                    "Could not find a bandwidth group named '" + r.group + "'",
                    "IBandwidthControl");
    } else if (r.sub == "set") {
        // The new limit must be stored before pass_nic_limit reads it from the machine.
        g->limit = r.limit;
        pass_nic_limit(ctx, *m);
    } else {
        // Removing the group the card uses would leave the setting pointing at a name that no
        // longer exists. The card has to leave first, with --nicbandwidthgroup1 none.
        if (m->setting("nicbandwidthgroup1") == r.group)
            return fail("VBOX_E_OBJECT_IN_USE", "The bandwidth group '" + r.group + "' is in use",
                        "IBandwidthControl");
        m->bandwidth_groups.erase(g);
    }
    m->dirty = true;
    return 0;
}

// Here the subcommand precedes the machine: a[1] is add or remove, a[2] the machine, and options
// start at index 3. The arguments are checked completely before the machine is looked up.
int cmd_sharedfolder(CONTEXT& ctx) {
    const std::vector<std::string>& a = ctx.args;
    if (a.size() < 3 || (a[1] != "add" && a[1] != "remove"))
        return syntax_error("sharedfolder", "Expects add or remove and a VM name");
    bool add = a[1] == "add";
    std::string name, host;
    bool have_name = false, have_host = false, ro = false, automount = false, transient = false;
    std::vector<OPTION> options = {{"--name", &name, &have_name},
                                   {"--transient", nullptr, &transient}};
    // The host path and the two switches describe a new folder, so they are offered to add alone;
    // remove needs just the name.
    if (add) {
        options.push_back({"--hostpath", &host, &have_host});
        options.push_back({"--readonly", nullptr, &ro});
        options.push_back({"--automount", nullptr, &automount});
    }
    if (int bad = read_options(a, 3, options))
        return bad;
    if (!have_name || name.empty())
        return syntax_error("sharedfolder", "Shared folder name required");
    if (add && (!have_host || host.empty()))
        return syntax_error("sharedfolder", "Host path required");
    // The switch is read like the others so that it gets a message of its own instead of passing
    // for an unknown option.
    if (transient)
        return fail("VBOX_E_NOT_SUPPORTED", "Transient shared folders are not supported here",
                    "IConsole");
    int status = 0;
    MACHINE* m = find_unlocked_machine_or_fail(ctx, a[2], status);
    if (!m)
        return status;
    auto f = std::find_if(m->shared_folders.begin(), m->shared_folders.end(),
                          [&](const SHARED_FOLDER& s) { return s.name == name; });
    if (add) {
        // Reading the first character is allowed because an empty path was refused above.
        if (host[0] != '/')
            return fail("E_INVALIDARG", "Shared folder path '" + host + "' is not absolute");
        if (f != m->shared_folders.end())
            return fail("VBOX_E_OBJECT_IN_USE",
                        "Shared folder named '" + name + "' already exists");
        // Folder names are unique within a machine, which is what lets remove identify a folder by
        // name alone.
        m->shared_folders.push_back({name, host, ro, automount});
    } else {
        if (f == m->shared_folders.end())
            return fail("VBOX_E_OBJECT_NOT_FOUND",
                        "Could not find a shared folder named '" + name + "'");
        m->shared_folders.erase(f);
    }
    // Reached only after the list has changed, as each failure returns earlier.
    m->dirty = true;
    return 0;
}

}  // namespace simvbox
