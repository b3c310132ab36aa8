#include "sim/vboxmanage/sim_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "sim/vboxmanage/sim_util.h"

namespace simvbox {

namespace {

// read_settings_file refuses a file whose first line differs from this text, so changing it makes
// the settings files already on disk unreadable.
const char* const SETTINGS_MAGIC = "simulated-machine-settings 1";
const char* const REGISTRY_MAGIC = "simulated-registry 1";

std::string num(int64_t v) {
    return std::to_string(v);
}
// Six decimals keep microseconds: 12.5 is stored as 12.500000.
std::string dbl(double v) {
    char out[64];
    snprintf(out, sizeof out, "%.6f", v);
    return out;
}
// Text that is not a whole number gives 0, so a field that the readers padded to empty also reads
// as 0.
int32_t to_i32(const std::string& s) {
    int64_t v = 0;
    return parse_int(s, v) ? static_cast<int32_t>(v) : 0;
}
int64_t to_i64(const std::string& s) {
    int64_t v = 0;
    return parse_int(s, v) ? v : 0;
}
double to_dbl(const std::string& s) {
    double v = 0;
    return parse_double(s, v) ? v : 0;
}

// A final newline adds no empty last line, and empty text gives no lines at all.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// Key-value files of the runtime channel: "key value" lines.
std::map<std::string, std::string> read_pairs(const std::string& path, bool& ok) {
    std::map<std::string, std::string> pairs;
    std::string text;
    // A failed read leaves the text empty, so the map comes back empty and only `ok` tells this
    // case from an empty file.
    ok = read_file(path, text);
    for (const std::string& line : lines_of(text)) {
        std::vector<std::string> f = split_record(line);
        // A line without a tab carries no value and is skipped. When a key repeats, the last line
        // wins.
        if (f.size() >= 2)
            pairs[f[0]] = f[1];
    }
    return pairs;
}

// join_record escapes tabs and line breaks, so a pair stays on one line and read_pairs gets the
// value back unchanged.
std::string pair(const std::string& key, const std::string& value) {
    return join_record({key, value}) + "\n";
}

}  // namespace

std::string MACHINE::folder() const {
    return dir_name(settings_file);
}
std::string MACHINE::log_dir() const {
    return folder() + "/Logs";
}

// A key that is present with an empty value returns that empty value; the fallback is only for a
// missing key.
std::string MACHINE::setting(const std::string& key, const std::string& fallback) const {
    auto it = settings.find(key);
    return it == settings.end() ? fallback : it->second;
}

// UUIDs are tried over the whole list before names, so a snapshot named like another one's UUID
// cannot hide it. Among equal names the first in the list wins. The pointer goes into `snapshots`
// and is invalid once that vector grows or shrinks.
SNAPSHOT* MACHINE::find_snapshot(const std::string& name_or_uuid) {
    std::string wanted = normal_uuid(name_or_uuid);
    for (SNAPSHOT& s : snapshots)
        if (!wanted.empty() && s.uuid == wanted)
            return &s;
    for (SNAPSHOT& s : snapshots)
        if (s.name == name_or_uuid)
            return &s;
    return nullptr;
}

// Each record starts with a tag, and read_settings_file picks the other fields by position, so the
// two functions must change together. The path, `accessible` and `dirty` are not stored: the
// reader takes the path from its argument and leaves the flags at their defaults.
bool write_settings_file(const MACHINE& m) {
    std::string out = std::string(SETTINGS_MAGIC) + "\n";
    auto rec = [&out](const std::vector<std::string>& f) { out += join_record(f) + "\n"; };
    rec({"uuid", m.uuid});
    rec({"name", m.name});
    for (const auto& kv : m.settings) rec({"set", kv.first, kv.second});
    for (const CONTROLLER& c : m.controllers)
        rec({"controller", c.name, c.bus, c.model, num(c.ports), c.host_io_cache ? "1" : "0",
             c.bootable ? "1" : "0"});
    for (const ATTACHMENT& a : m.attachments)
        rec({"attach", a.controller, num(a.port), num(a.device), a.type, a.medium_uuid,
             a.location});
    for (const BANDWIDTH_GROUP& b : m.bandwidth_groups) rec({"bwgroup", b.name, b.type, b.limit});
    for (const SHARED_FOLDER& s : m.shared_folders)
        rec({"sharedfolder", s.name, s.host_path, s.read_only ? "1" : "0",
             s.auto_mount ? "1" : "0"});
    for (const NAT_RULE& r : m.nat_rules)
        rec({"natpf", num(r.nic), r.name, r.protocol, r.host_ip, num(r.host_port), r.guest_ip,
             num(r.guest_port)});
    // The order of these records is the order of `snapshots` after reading, and it decides which
    // of two snapshots with the same name find_snapshot returns.
    for (const SNAPSHOT& s : m.snapshots)
        rec({"snapshot", s.uuid, s.parent, s.name, s.description, dbl(s.taken),
             s.online ? "1" : "0", s.progress.valid ? "1" : "0", num(s.progress.step),
             dbl(s.progress.done), num(s.progress.received), num(s.progress.sent)});
    rec({"current", m.current_snapshot});
    rec({"state", m.state});
    rec({"saved", m.saved.valid ? "1" : "0", num(m.saved.step), dbl(m.saved.done),
         num(m.saved.received), num(m.saved.sent)});
    // Pid and start time are stored together so that a later invocation can tell this VM process
    // from another one that was given the same pid.
    rec({"session", num(m.session_pid), num(m.session_start)});
    return write_file_atomic(m.settings_file, out);
}

// Builds the machine in a local object and copies it to `m` only at the end, so `m` is untouched
// whenever the result is false. Records with an unknown tag are ignored.
bool read_settings_file(const std::string& path, MACHINE& m) {
    std::string text;
    if (!read_file(path, text))
        return false;
    std::vector<std::string> lines = lines_of(text);
    if (lines.empty() || lines[0] != SETTINGS_MAGIC)
        return false;
    MACHINE r;
    r.settings_file = path;
    for (size_t i = 1; i < lines.size(); i++) {
        std::vector<std::string> f = split_record(lines[i]);
        // split_record returns at least one field even for an empty line, so the first field can
        // be read before the resize.
        const std::string k = f[0];
        // Twelve is the size of the longest record, the snapshot: its tag and eleven values.
        // Padding lets every branch index its fields without checking the count. A longer record
        // needs a larger number here.
        f.resize(12);
        if (k == "uuid") {
            r.uuid = f[1];
        } else if (k == "name") {
            r.name = f[1];
        } else if (k == "set") {
            r.settings[f[1]] = f[2];
        } else if (k == "controller") {
            r.controllers.push_back({f[1], f[2], f[3], to_i32(f[4]), f[5] == "1", f[6] == "1"});
        } else if (k == "attach") {
            r.attachments.push_back({f[1], to_i32(f[2]), to_i32(f[3]), f[4], f[5], f[6]});
        } else if (k == "bwgroup") {
            r.bandwidth_groups.push_back({f[1], f[2], f[3]});
        } else if (k == "sharedfolder") {
            r.shared_folders.push_back({f[1], f[2], f[3] == "1", f[4] == "1"});
        } else if (k == "natpf") {
            NAT_RULE n;
            n.nic = to_i32(f[1]);
            n.name = f[2];
            n.protocol = f[3];
            n.host_ip = f[4];
            n.host_port = to_i32(f[5]);
            n.guest_ip = f[6];
            n.guest_port = to_i32(f[7]);
            r.nat_rules.push_back(n);
        } else if (k == "snapshot") {
            SNAPSHOT s;
            s.uuid = f[1];
            s.parent = f[2];
            s.name = f[3];
            s.description = f[4];
            s.taken = to_dbl(f[5]);
            s.online = f[6] == "1";
            s.progress.valid = f[7] == "1";
            s.progress.step = to_i32(f[8]);
            s.progress.done = to_dbl(f[9]);
            s.progress.received = to_i64(f[10]);
            s.progress.sent = to_i64(f[11]);
            // A record without a UUID of its own, or with one already taken, would make the
            // snapshot tree loop; such a record is dropped.
            if (normal_uuid(s.uuid).empty() || r.find_snapshot(s.uuid))
                continue;
            r.snapshots.push_back(s);
        } else if (k == "current") {
            r.current_snapshot = f[1];
        } else if (k == "state") {
            // An empty state would leave the machine without a state word, so it falls back to the
            // default.
            r.state = f[1].empty() ? "poweroff" : f[1];
        } else if (k == "saved") {
            r.saved.valid = f[1] == "1";
            r.saved.step = to_i32(f[2]);
            r.saved.done = to_dbl(f[3]);
            r.saved.received = to_i64(f[4]);
            r.saved.sent = to_i64(f[5]);
        } else if (k == "session") {
            r.session_pid = to_i32(f[1]);
            r.session_start = to_i64(f[2]);
        }
    }
    // Without a valid UUID and a name the machine could not be looked up, so the file counts as
    // unreadable.
    if (normal_uuid(r.uuid).empty() || r.name.empty())
        return false;
    m = r;
    return true;
}

void REGISTRY::load(const std::string& home_dir) {
    home = home_dir;
    machines.clear();
    media.clear();
    dirty = false;
    std::string text;
    read_file(home + "/registry.txt", text);
    std::vector<std::string> lines = lines_of(text);
    for (size_t i = 0; i < lines.size(); i++) {
        if (i == 0 && lines[0] == REGISTRY_MAGIC)
            continue;
        std::vector<std::string> f = split_record(lines[i]);
        f.resize(5);
        if (f[0] == "machine") {
            MACHINE m;
            if (read_settings_file(f[3], m) && m.uuid == f[1]) {
                machines.push_back(m);
            } else {
                m = MACHINE();
                m.uuid = f[1];
                m.name = f[2];
                m.settings_file = f[3];
                m.accessible = false;
                machines.push_back(m);
            }
        } else if (f[0] == "medium") {
            media.push_back({f[1], f[2], f[3], f[4]});
        }
    }
    // A VM process that ended leaves its final state in its status file.
    for (MACHINE& m : machines) {
        if (!m.accessible || m.session_pid == 0)
            continue;
        VM_STATUS st;
        bool have = read_status(status_file(m), st);
        bool final_state = have && (st.state == "poweroff" || st.state == "saved" ||
                                    st.state == "aborted" || st.state == "aborted-saved");
        if (!final_state && session_alive(m))
            continue;
        if (final_state) {
            m.state = st.state;
            if (st.state == "saved")
                m.saved = st.progress;
        } else {
            m.state = "aborted";
        }
        if (m.state != "saved")
            m.saved = PROGRESS();
        m.session_pid = 0;
        m.session_start = 0;
        m.dirty = true;
    }
}

// Keeps going after a failed write so that the other files are still attempted; the result is
// false if any of them failed.
bool REGISTRY::save() {
    bool ok = true;
    for (MACHINE& m : machines) {
        // An inaccessible machine holds only its registry entry, so writing it would replace its
        // settings file with a nearly empty one.
        if (!m.dirty || !m.accessible)
            continue;
        if (!write_settings_file(m))
            ok = false;
        m.dirty = false;
    }
    if (dirty) {
        std::string out = std::string(REGISTRY_MAGIC) + "\n";
        // Inaccessible machines are written too, with the name and path taken from the registry,
        // so they stay registered.
        for (const MACHINE& m : machines)
            out += join_record({"machine", m.uuid, m.name, m.settings_file}) + "\n";
        for (const MEDIUM& md : media)
            out += join_record({"medium", md.uuid, md.kind, md.location, md.fingerprint}) + "\n";
        if (!write_file_atomic(home + "/registry.txt", out))
            ok = false;
        dirty = false;
    }
    return ok;
}

// A UUID match anywhere in the list comes before a name match. The pointer goes into `machines`
// and is invalid once that vector changes size.
MACHINE* REGISTRY::find_machine(const std::string& name_or_uuid) {
    std::string uuid = normal_uuid(name_or_uuid);
    for (MACHINE& m : machines)
        if (!uuid.empty() && m.uuid == uuid)
            return &m;
    // The name of a machine whose settings cannot be read is not known: such a machine is
    // found by its UUID only, and its old name is free for a new machine.
    for (MACHINE& m : machines)
        if (m.accessible && m.name == name_or_uuid)
            return &m;
    return nullptr;
}

// Text in UUID form is compared only with UUIDs, anything else only with locations after being
// made absolute. Locations must therefore be stored in the form absolute_path gives. An empty kind
// accepts all kinds.
MEDIUM* REGISTRY::find_medium(const std::string& uuid_or_path, const std::string& kind) {
    std::string uuid = normal_uuid(uuid_or_path);
    std::string path = uuid.empty() ? absolute_path(uuid_or_path) : "";
    for (MEDIUM& md : media) {
        if (!kind.empty() && md.kind != kind)
            continue;
        if (!uuid.empty() ? md.uuid == uuid : md.location == path)
            return &md;
    }
    return nullptr;
}

std::vector<const MACHINE*> REGISTRY::users_of(const std::string& medium_uuid) const {
    std::vector<const MACHINE*> users;
    for (const MACHINE& m : machines) {
        for (const ATTACHMENT& a : m.attachments) {
            if (a.medium_uuid == medium_uuid) {
                users.push_back(&m);
                // One match is enough; without the break a machine using the medium twice would be
                // listed twice.
                break;
            }
        }
    }
    return users;
}

// The three session files are named by UUID, so renaming a machine does not separate it from a
// running VM process.
std::string REGISTRY::control_file(const MACHINE& m) const {
    return home + "/sessions/" + m.uuid + ".ctl";
}
std::string REGISTRY::status_file(const MACHINE& m) const {
    return home + "/sessions/" + m.uuid + ".status";
}
std::string REGISTRY::busy_file(const MACHINE& m) const {
    return home + "/sessions/" + m.uuid + ".busy";
}

// The whole request set is replaced at once, so a caller that wants to change one request must
// start from the current values, or the others are overwritten. The key names must match
// read_control.
bool write_control(const std::string& path, const VM_CONTROL& c) {
    std::string out = pair("pause", c.pause ? "1" : "0") +
                      pair("poweroff", c.power_off ? "1" : "0") +
                      pair("savestate", c.save_state ? "1" : "0") +
                      pair("hold", c.hold ? "1" : "0") + pair("holder", num(c.holder_pid)) +
                      pair("holder_start", num(c.holder_start)) + pair("cap", num(c.cpu_cap)) +
                      pair("cable", c.cable ? "1" : "0") + pair("net_limit", num(c.net_limit));
    return write_file_atomic(path, out);
}

// Returns false and leaves `c` alone when the file cannot be read. A missing key reads as false or
// 0, except for the CPU cap.
bool read_control(const std::string& path, VM_CONTROL& c) {
    bool ok = false;
    auto p = read_pairs(path, ok);
    if (!ok)
        return false;
    c.pause = p["pause"] == "1";
    c.power_off = p["poweroff"] == "1";
    c.save_state = p["savestate"] == "1";
    c.hold = p["hold"] == "1";
    c.holder_pid = to_i32(p["holder"]);
    c.holder_start = to_i64(p["holder_start"]);
    // A missing cap must mean no limit, while the conversion of an empty value would give 0.
    c.cpu_cap = p.count("cap") ? to_i32(p["cap"]) : 100;
    c.cable = p["cable"] == "1";
    c.net_limit = to_i64(p["net_limit"]);
    return true;
}

bool write_status(const std::string& path, const VM_STATUS& s) {
    std::string out =
        pair("state", s.state) + pair("pid", num(s.pid)) + pair("held", s.held ? "1" : "0") +
        pair("valid", s.progress.valid ? "1" : "0") + pair("step", num(s.progress.step)) +
        pair("done", dbl(s.progress.done)) + pair("received", num(s.progress.received)) +
        pair("sent", num(s.progress.sent)) + pair("failure", s.failure);
    return write_file_atomic(path, out);
}

bool read_status(const std::string& path, VM_STATUS& s) {
    bool ok = false;
    auto p = read_pairs(path, ok);
    // A status without a state word says nothing usable and is treated like a missing file, with
    // `s` unchanged.
    if (!ok || p["state"].empty())
        return false;
    s.state = p["state"];
    s.pid = to_i32(p["pid"]);
    s.held = p["held"] == "1";
    s.progress.valid = p["valid"] == "1";
    s.progress.step = to_i32(p["step"]);
    s.progress.done = to_dbl(p["done"]);
    s.progress.received = to_i64(p["received"]);
    s.progress.sent = to_i64(p["sent"]);
    s.failure = p["failure"];
    return true;
}

// The file holds the word, the holder's pid and its start time. A file left behind by a process
// that has ended therefore counts as no word, and nobody has to clean it up.
std::string read_busy(const std::string& path) {
    std::string text;
    if (!read_file(path, text))
        return "";
    std::vector<std::string> f = split_record(trim(text));
    if (f.size() < 3)
        return "";
    if (!process_is(to_i32(f[1]), to_i64(f[2])))
        return "";
    return f[0];
}

// The holder recorded is the calling process, so the word lapses by itself when that process ends.
// An empty word removes the file, and a file that was not there is no error.
bool write_busy(const std::string& path, const std::string& word) {
    if (word.empty()) {
        unlink(path.c_str());
        return true;
    }
    int32_t pid = getpid();
    return write_file_atomic(path,
                             join_record({word, num(pid), num(process_start_time(pid))}) + "\n");
}

// The pid alone is not enough, because the system may give it to an unrelated process later.
bool session_alive(const MACHINE& m) {
    return m.session_pid != 0 && process_is(m.session_pid, m.session_start);
}

std::string machine_state(const REGISTRY& reg, const MACHINE& m) {
    if (!m.accessible)
        return "inaccessible";
    std::string busy = read_busy(reg.busy_file(m));
    if (!busy.empty())
        return busy;
    if (m.session_pid != 0) {
        VM_STATUS st;
        if (read_status(reg.status_file(m), st) && !st.state.empty()) {
            if (session_alive(m) || st.state == "poweroff" || st.state == "saved" ||
                st.state == "aborted" || st.state == "aborted-saved")
                return st.state;
        }
        return session_alive(m) ? "starting" : "aborted";
    }
    return m.state;
}

HOME_LOCK::HOME_LOCK(const std::string& home) : path_(home + "/.lock") {}

HOME_LOCK::~HOME_LOCK() {
    unlock();
    if (fd_ >= 0)
        close(fd_);
}

// Calling it again while the lock is held succeeds at once. The lock belongs to the process, so it
// keeps out other processes but not a second HOME_LOCK object in the same one.
bool HOME_LOCK::lock() {
    if (held_)
        return true;
    if (fd_ < 0)
        fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0)
        return false;
    // With start and length left at zero, the lock covers the whole file however long it grows.
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    while (fcntl(fd_, F_SETLKW, &fl) != 0) {
        // A signal can interrupt the wait; that is no failure, so the wait starts again.
        if (errno != EINTR)
            return false;
    }
    held_ = true;
    return true;
}

// The descriptor stays open so that a later lock() can use it again.
void HOME_LOCK::unlock() {
    if (!held_ || fd_ < 0)
        return;
    struct flock fl = {};
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    fcntl(fd_, F_SETLK, &fl);
    held_ = false;
}

// A forked child does not inherit the parent's record lock, so closing its copy of the descriptor
// does not release the parent's. Clearing `held_` matters as well, since the child would otherwise
// believe that it has the lock.
void HOME_LOCK::forget() {
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
    held_ = false;
}

// Stamps count from the start time in the log's header line, so separate invocations continue one
// time line. With a start of 1000 and a current time of 1061.5 the stamp is 00:01:01.500000.
void service_log(const std::string& home, const std::string& line) {
    std::string path = home + "/VBoxSVC.log";
    std::string head;
    double start = 0;
    {
        FILE* f = fopen(path.c_str(), "re");
        if (f) {
            char buf[512];
            if (fgets(buf, sizeof buf, f)) {
                const char* e = strstr(buf, "(epoch ");
                // The seven characters of the search text are skipped to reach the number.
                if (e)
                    start = strtod(e + 7, nullptr);
            }
            fclose(f);
        }
    }
    double now = wall_seconds();
    // No log, or no usable start time in its first line: a new header is written and time counts
    // from now.
    if (start <= 0) {
        start = now;
        char first[256];
        snprintf(first, sizeof first,
                 "%s VirtualBox XPCOM Server (simulated) release log, started %s (epoch %.6f)\n",
                 log_stamp(0).c_str(), iso_time(now).c_str(), now);
        head = first;
    } else {
        struct stat st;
        // Keep the log bounded: start over past 1 MiB, keeping one old copy.
        if (stat(path.c_str(), &st) == 0 && st.st_size > (1 << 20)) {
            rename(path.c_str(), (path + ".1").c_str());
            // The old log has been moved away, so this call finds no file and begins a new one
            // with its own header.
            service_log(home, line);
            return;
        }
    }
    // Header and line go out in one call, so a line from another process cannot land between them.
    append_file(path, head + log_stamp(now - start) + " " + line + "\n");
}

}  // namespace simvbox
