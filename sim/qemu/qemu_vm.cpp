// The VM process of the QEMU front end: the supervisor that `startvm` launches for one running
// machine. It prepares the machine's disks (any image converted once to qcow2, so that QEMU can
// keep the machine's state in it), runs QEMU as its child with a QMP socket, writes
// Logs/VBox.log as the hypervisor does (the process id, "Guest Log:" lines from the guest's
// second serial line, the state changes), and follows the requests in the machine's control
// file (sim_state.h): pause and resume by QMP, snapshots and saved states as QEMU's own VM-state
// snapshots, the cable by `set_link`, the CPU cap as a stop/continue duty cycle of the QEMU
// process. Single-threaded, like the stand-in's VM process it replaces.
//
// The saved states and snapshots live inside the qcow2 image as tags "snap-<n>"; a PROGRESS
// record that is valid names its tag in `step`. The traffic counters are unknown here:
// `received` and `sent` are -1.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <sstream>

#include "sim/vboxmanage/sim_util.h"
#include "sim/vboxmanage/sim_vm.h"

namespace simvbox {

namespace {

const double TICK = 0.05;                  // seconds between two looks at the control file
const double CAP_PERIOD = 0.1;             // one run-and-stop cycle of the CPU cap
const double QMP_TIMEOUT = 30;             // an ordinary QMP command
const double SAVE_TIMEOUT = 300;           // savevm of a large guest under emulation
const size_t GUEST_LOG_LINE = 1024;        // a longer guest line is cut
const size_t GUEST_LOG_TICK = 65536;       // at most this much of the guest's log per tick
const int64_t GUEST_LOG_TOTAL = 32 << 20;  // guest lines in VBox.log, per run, at most
const size_t CONSOLE_TAIL = 65536;         // the last of the guest's console that is kept
const char* const TAG_PREFIX = "snap-";

// Whether the QEMU process may run (the CPU cap stops it between its slices).
enum PROCESS_RUN { PROCESS_STOPPED, PROCESS_CONTINUED };
// Whether unused saved states are looked for now or only when the last look is 5 s old.
enum TAG_SWEEP { SWEEP_NOW, SWEEP_WHEN_DUE };

std::string env_or(const char* name, const char* fallback) {
    const char* v = getenv(name);
    return v && *v ? v : fallback;
}

// Runs `argv` to its end with its output (standard error joined) in `out`, at most 1 MiB.
// Returns the exit status, or -1 when it could not run or was killed.
int run_tool(const std::vector<std::string>& argv, std::string& out) {
    out.clear();
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return -1;
    }
    if (pid == 0) {
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(fds[1]);
    char buf[4096];
    for (;;) {
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        if (out.size() < (1 << 20))
            out.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The image format by its header: "vdi", "qcow2", "vmdk", "vhdx", "vpc" or "raw".
std::string image_format(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "raw";
    unsigned char h[512] = {};
    ssize_t n = pread(fd, h, sizeof h, 0);
    close(fd);
    if (n >= 0x44 && h[0x40] == 0x7f && h[0x41] == 0x10 && h[0x42] == 0xda && h[0x43] == 0xbe)
        return "vdi";
    if (n >= 4 && memcmp(h, "QFI\xfb", 4) == 0)
        return "qcow2";
    if (n >= 4 && memcmp(h, "KDMV", 4) == 0)
        return "vmdk";
    if (n >= 8 && memcmp(h, "vhdxfile", 8) == 0)
        return "vhdx";
    if (n >= 8 && memcmp(h, "conectix", 8) == 0)
        return "vpc";
    return "raw";
}

// A QMP connection: one JSON object per line each way.
class QMP {
  public:
    ~QMP() { close_socket(); }
    bool connect_to(const std::string& path, double seconds);
    // Sends `json` and waits for its answer; events read meanwhile are kept. False on a
    // timeout or a lost connection; `reply` then says why.
    bool command(const std::string& json, std::string& reply, double seconds = QMP_TIMEOUT);
    // Reads what has arrived without waiting; false when the connection is gone.
    bool pump();
    std::vector<std::string> take_events() {
        std::vector<std::string> e;
        e.swap(events_);
        return e;
    }
    // Waits until an event for which `match` holds has arrived (it is kept with the others).
    bool wait_for(const std::function<bool(const std::string&)>& match, double seconds);
    bool connected() const { return fd_ >= 0; }
    void close_socket() {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }

  private:
    bool read_some(int timeout_ms);
    bool next_line(std::string& line);

    int fd_ = -1;
    std::string in_;
    std::vector<std::string> events_;
};

bool QMP::connect_to(const std::string& path, double seconds) {
    double end = monotonic_seconds() + seconds;
    while (monotonic_seconds() < end) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        sockaddr_un sa = {};
        sa.sun_family = AF_UNIX;
        snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
        if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
            fd_ = fd;
            std::string reply;
            // The greeting, then the capabilities negotiation.
            std::string line;
            double greet_end = monotonic_seconds() + 10;
            while (!next_line(line)) {
                if (monotonic_seconds() > greet_end || !read_some(100))
                    return false;
            }
            return command("{\"execute\":\"qmp_capabilities\"}", reply);
        }
        close(fd);
        sleep_for(0.02);
    }
    return false;
}

bool QMP::read_some(int timeout_ms) {
    if (fd_ < 0)
        return false;
    pollfd p = {fd_, POLLIN, 0};
    int r = poll(&p, 1, timeout_ms);
    if (r < 0)
        return errno == EINTR;
    if (r == 0)
        return true;
    char buf[8192];
    ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        close_socket();
        return false;
    }
    if (n > 0 && in_.size() < (1 << 20))
        in_.append(buf, static_cast<size_t>(n));
    return true;
}

bool QMP::next_line(std::string& line) {
    size_t nl = in_.find('\n');
    if (nl == std::string::npos)
        return false;
    line = in_.substr(0, nl);
    in_.erase(0, nl + 1);
    return true;
}

bool QMP::pump() {
    while (fd_ >= 0) {
        pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0)
            break;
        if (!read_some(0))
            break;
    }
    std::string line;
    while (next_line(line))
        if (line.find("\"event\"") != std::string::npos)
            events_.push_back(line);
    return fd_ >= 0;
}

bool QMP::wait_for(const std::function<bool(const std::string&)>& match, double seconds) {
    double end = monotonic_seconds() + seconds;
    size_t seen = 0;
    for (;;) {
        std::string line;
        while (next_line(line))
            if (line.find("\"event\"") != std::string::npos)
                events_.push_back(line);
        for (; seen < events_.size(); seen++)
            if (match(events_[seen]))
                return true;
        if (monotonic_seconds() > end || !read_some(100))
            return false;
    }
}

bool QMP::command(const std::string& json, std::string& reply, double seconds) {
    reply.clear();
    if (fd_ < 0) {
        reply = "no QMP connection";
        return false;
    }
    std::string out = json + "\n";
    if (send(fd_, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) {
        reply = "QMP connection lost";
        close_socket();
        return false;
    }
    double end = monotonic_seconds() + seconds;
    for (;;) {
        std::string line;
        while (next_line(line)) {
            if (line.find("\"event\"") != std::string::npos) {
                events_.push_back(line);
                continue;
            }
            reply = line;
            return line.find("\"return\"") != std::string::npos;
        }
        if (monotonic_seconds() > end) {
            reply =
                "no answer from QEMU within " + std::to_string(static_cast<int>(seconds)) + " s";
            return false;
        }
        if (!read_some(100)) {
            reply = "QMP connection lost";
            return false;
        }
    }
}

// The text of a JSON string value `"key": "..."` in `json` (escapes kept), or "".
std::string json_string(const std::string& json, const std::string& key) {
    size_t at = json.find("\"" + key + "\"");
    if (at == std::string::npos)
        return "";
    at = json.find(':', at);
    if (at == std::string::npos)
        return "";
    at = json.find('"', at);
    if (at == std::string::npos)
        return "";
    std::string v;
    for (size_t i = at + 1; i < json.size() && json[i] != '"'; i++) {
        if (json[i] == '\\' && i + 1 < json.size())
            v += json[i++];
        v += json[i];
    }
    return v;
}

// `text` as a JSON string literal.
std::string json_quote(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char esc[8];
            snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// True when a TCP port can be bound on `ip` now.
bool port_free(const std::string& ip, int32_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = inet_pton(AF_INET, ip.c_str(), &sa.sin_addr) == 1 &&
              bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    close(fd);
    return ok;
}

// True when /dev/kvm lets this process create a VM.
bool kvm_usable() {
    int fd = open("/dev/kvm", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return false;
    const unsigned long KVM_CREATE_VM = 0xAE01;
    int vm = ioctl(fd, KVM_CREATE_VM, 0);
    if (vm >= 0)
        close(vm);
    close(fd);
    return vm >= 0;
}

class VM {
  public:
    explicit VM(const VM_LAUNCH& l) : l_(l), m_(l.machine) {}
    int run();

  private:
    void log(const std::string& text);
    void set_state(const std::string& state);
    void publish(bool force);
    [[noreturn]] void finish(const std::string& state, int code);
    [[noreturn]] void fail_start(const std::string& code, const std::string& why);
    void power_on();
    // The machine's disks as QEMU drives; false (with the reason logged) when one cannot be
    // prepared.
    bool prepare_disks(std::vector<std::string>& args);
    // The qcow2 image that stands for the hard disk `at`, converted when missing or stale.
    bool qcow2_for(const ATTACHMENT& at, std::string& qcow2);
    void network_args(std::vector<std::string>& args);
    void display_args(std::vector<std::string>& args);
    void launch_qemu(const std::vector<std::string>& args);
    void follow_control();
    void check_session_recorded();
    void tick();
    // QMP with the process running (a stopped process answers nothing).
    bool qmp(const std::string& json, std::string& reply, double seconds = QMP_TIMEOUT);
    // Saves the machine's state under a new tag; false when QEMU refused.
    bool save_state_tag(int32_t& tag);
    // Runs one of QEMU's snapshot jobs (snapshot-save, snapshot-load, snapshot-delete) on the
    // hard disks to its end; false with the reason in `error`.
    bool snapshot_job(const std::string& kind, const std::string& tag, std::string& error,
                      double seconds);
    void handle_events();
    void pump_guest_log();
    void reap_qemu();
    void follow_priority();
    void drop_unused_tags(TAG_SWEEP when);
    std::set<int32_t> referenced_tags() const;
    void set_process_run(PROCESS_RUN run);

    VM_LAUNCH l_;
    MACHINE m_;
    double t0_ = monotonic_seconds();
    VM_STATUS status_;
    VM_CONTROL ctl_;
    STATUS_PUBLISHER publisher_;
    bool session_recorded_ = false;
    int lost_control_ = 0;
    bool paused_ = false;
    bool held_saved_ = false;
    std::string run_dir_;
    std::string qcow2_;               // the first hard disk, which holds the saved states
    std::vector<std::string> nodes_;  // the hard disks' block nodes ("disk0", ...)
    bool restricted_ = false;         // started without a cable: the share only
    int32_t jobs_ = 0;
    std::set<int32_t> tags_;
    int32_t next_tag_ = 1;
    pid_t qemu_ = -1;
    bool stopped_ = false;  // SIGSTOP in force (CPU cap)
    int err_fd_ = -1;       // QEMU's standard error
    std::string err_buf_;
    QMP qmp_;
    // The guest's two serial lines come through FIFOs: a guest that writes faster than they are
    // read is held back by its serial port, and nothing it writes piles up on the host.
    int guest_log_fd_ = -1;
    int console_fd_ = -1;
    std::string guest_line_;
    int64_t guest_logged_ = 0;
    std::string console_tail_;
    double last_priority_ = 0;
    double last_gc_ = 0;
    bool limit_noted_ = false;
};

void VM::log(const std::string& text) {
    append_vm_log(m_.log_dir() + "/VBox.log", monotonic_seconds() - t0_, text);
}

void VM::set_state(const std::string& state) {
    if (state == status_.state)
        return;
    log("Changing the VM state from '" + hypervisor_state_name(status_.state) + "' to '" +
        hypervisor_state_name(state) + "'");
    status_.state = state;
    publish(true);
}

void VM::publish(bool force) {
    publisher_.publish(l_.status_file, status_,
                       force ? STATUS_PUBLISHER::NOW : STATUS_PUBLISHER::WHEN_DUE);
}

void VM::set_process_run(PROCESS_RUN run) {
    bool stop = run == PROCESS_STOPPED;
    if (qemu_ <= 0 || stop == stopped_)
        return;
    kill(qemu_, stop ? SIGSTOP : SIGCONT);
    stopped_ = stop;
}

bool VM::qmp(const std::string& json, std::string& reply, double seconds) {
    set_process_run(PROCESS_CONTINUED);
    return qmp_.command(json, reply, seconds);
}

void VM::finish(const std::string& state, int code) {
    if (qemu_ > 0) {
        set_process_run(PROCESS_CONTINUED);
        std::string reply;
        if (qmp_.connected())
            qmp_.command("{\"execute\":\"quit\"}", reply, 5);
        double end = monotonic_seconds() + 5;
        int st = 0;
        while (waitpid(qemu_, &st, WNOHANG) == 0 && monotonic_seconds() < end) sleep_for(0.02);
        if (waitpid(qemu_, &st, WNOHANG) == 0) {
            kill(qemu_, SIGKILL);
            waitpid(qemu_, &st, 0);
        }
        qemu_ = -1;
    }
    pump_guest_log();
    if (!console_tail_.empty()) {
        size_t from = console_tail_.size() > CONSOLE_TAIL ? console_tail_.size() - CONSOLE_TAIL : 0;
        write_file_atomic(m_.log_dir() + "/console.log", console_tail_.substr(from));
    }
    if (state == "poweroff" || state == "aborted")
        status_.progress.valid = false;
    set_state(state);
    write_status(l_.status_file, status_);
    if (!run_dir_.empty())
        remove_tree(run_dir_);
    _exit(code);
}

void VM::fail_start(const std::string& code, const std::string& why) {
    log("VMSetError: the virtual machine could not be powered on");
    log("VMSetError: " + why);
    log("Power up failed (vrc=" + code + ")");
    status_.failure = code;
    finish("poweroff", 1);
}

std::set<int32_t> VM::referenced_tags() const {
    std::set<int32_t> used;
    MACHINE now;
    if (!read_settings_file(m_.settings_file, now))
        return used;
    for (const SNAPSHOT& s : now.snapshots)
        if (s.online && s.progress.valid)
            used.insert(s.progress.step);
    if (now.state == "saved" && now.saved.valid)
        used.insert(now.saved.step);
    return used;
}

// Tags older than the newest one on record and no longer on record are deleted: the snapshot
// they belonged to was deleted. A newer one may belong to a snapshot being recorded now.
void VM::drop_unused_tags(TAG_SWEEP when) {
    double now = monotonic_seconds();
    if (when == SWEEP_WHEN_DUE && now - last_gc_ < 5)
        return;
    last_gc_ = now;
    std::set<int32_t> used = referenced_tags();
    if (l_.resume.valid)
        used.insert(l_.resume.step);
    if (used.empty())
        return;
    int32_t newest = *used.rbegin();
    std::vector<int32_t> gone;
    for (int32_t t : tags_)
        if (t < newest && !used.count(t))
            gone.push_back(t);
    for (int32_t t : gone) {
        std::string tag = TAG_PREFIX + std::to_string(t), reply, out;
        bool ok =
            qemu_ > 0
                ? snapshot_job("snapshot-delete", tag, reply, QMP_TIMEOUT)
                : run_tool({env_or("VAMORIN_QEMU_IMG", "qemu-img"), "snapshot", "-d", tag, qcow2_},
                           out) == 0;
        if (ok)
            tags_.erase(t);
        else
            log("QEMU: could not delete the state " + tag + ": " + trim(reply + out));
    }
}

bool VM::qcow2_for(const ATTACHMENT& at, std::string& qcow2) {
    std::string format = image_format(at.location);
    if (format == "qcow2") {
        qcow2 = at.location;  // QEMU keeps its states in it directly
        return true;
    }
    std::string dir = m_.folder() + "/Snapshots";
    make_dirs(dir);
    std::string id = at.medium_uuid.empty() ? base_name(at.location) : at.medium_uuid;
    qcow2 = dir + "/" + id + ".qcow2";
    std::string source = content_fingerprint(at.location) + " " + at.location;
    std::string recorded;
    if (path_exists(qcow2) && read_file(qcow2 + ".source", recorded) && recorded == source)
        return true;
    double start = monotonic_seconds();
    std::string out, tmp = qcow2 + ".tmp";
    int rc = run_tool({env_or("VAMORIN_QEMU_IMG", "qemu-img"), "convert", "-f", format, "-O",
                       "qcow2", at.location, tmp},
                      out);
    if (rc != 0) {
        unlink(tmp.c_str());
        log("QEMU: cannot convert '" + at.location + "' to qcow2: " + trim(out));
        return false;
    }
    if (rename(tmp.c_str(), qcow2.c_str()) != 0 || !write_file_atomic(qcow2 + ".source", source)) {
        log("QEMU: cannot keep the converted image '" + qcow2 + "'");
        return false;
    }
    char took[64];
    snprintf(took, sizeof took, "%.2f", monotonic_seconds() - start);
    log("QEMU: converted the " + format + " image '" + at.location + "' to '" + qcow2 + "' in " +
        took + " s");
    return true;
}

bool VM::prepare_disks(std::vector<std::string>& args) {
    int ide = 0;
    bool floppy = false;
    for (const ATTACHMENT& at : m_.attachments) {
        if (at.location.empty())
            continue;
        if (at.type == "hdd") {
            std::string q;
            if (!qcow2_for(at, q))
                return false;
            if (qcow2_.empty())
                qcow2_ = q;
            if (ide >= 4) {
                log("QEMU: no room for the disk '" + at.location + "' (four IDE drives at most)");
                continue;
            }
            args.push_back("-drive");
            std::string node = "disk" + std::to_string(nodes_.size());
            nodes_.push_back(node);
            args.push_back("file=" + q + ",format=qcow2,if=ide,index=" + std::to_string(ide++) +
                           ",media=disk,node-name=" + node);
        } else if (at.type == "dvddrive") {
            if (ide >= 4)
                continue;
            args.push_back("-drive");
            args.push_back("file=" + at.location + ",format=raw,if=ide,index=" +
                           std::to_string(ide++) + ",media=cdrom,readonly=on");
        } else if (at.type == "fdd" && !floppy) {
            floppy = true;
            args.push_back("-drive");
            args.push_back("file=" + at.location + ",format=raw,if=floppy,index=0");
        }
    }
    // The tags already in the image: the next one gets a higher number.
    if (!qcow2_.empty()) {
        std::string out;
        if (run_tool({env_or("VAMORIN_QEMU_IMG", "qemu-img"), "snapshot", "-l", "-U", qcow2_},
                     out) == 0) {
            std::istringstream in(out);
            std::string line;
            while (std::getline(in, line)) {
                std::istringstream words(line);
                std::string id, tag;
                words >> id >> tag;
                int64_t n = 0;
                if (tag.compare(0, strlen(TAG_PREFIX), TAG_PREFIX) == 0 &&
                    parse_int(tag.substr(strlen(TAG_PREFIX)), n) && n > 0 && n < INT32_MAX) {
                    tags_.insert(static_cast<int32_t>(n));
                    next_tag_ = std::max(next_tag_, static_cast<int32_t>(n) + 1);
                }
            }
        }
    }
    return true;
}

void VM::network_args(std::vector<std::string>& args) {
    std::string nic = m_.setting("nic1", "nat");
    if (nic == "none" || nic == "null")
        return;
    if (nic != "nat")
        log("QEMU: NIC 1 attachment '" + nic + "' is not available; the card uses NAT");
    std::string netdev = "user,id=net1";
    // Without a cable the guest reaches nothing but the shared folder: QEMU serves the share
    // over the card, so the card stays up, closed to everything else.
    if (!ctl_.cable) {
        restricted_ = true;
        netdev += ",restrict=on";
        log("NAT: the cable is unplugged: the guest reaches only the shared folder");
    }
    for (const NAT_RULE& r : m_.nat_rules) {
        if (r.nic != 1)
            continue;
        std::string ip = r.host_ip.empty() ? "127.0.0.1" : r.host_ip;
        std::string where = ip + ":" + std::to_string(r.host_port);
        if (r.protocol != "tcp" && r.protocol != "udp")
            continue;
        // A busy port would end QEMU at once; the hypervisor only logs it and goes on.
        if (r.protocol == "tcp" && !port_free(ip, r.host_port)) {
            log("NAT: failed to redirect TCP host " + where + " => guest port " +
                std::to_string(r.guest_port) + " (" + strerror(EADDRINUSE) + ")");
            continue;
        }
        netdev += ",hostfwd=" + r.protocol + ":" + where + "-:" + std::to_string(r.guest_port);
        log("NAT: set redirect " + std::string(r.protocol == "tcp" ? "TCP" : "UDP") + " host " +
            where + " => guest port " + std::to_string(r.guest_port));
    }
    if (!m_.shared_folders.empty()) {
        const SHARED_FOLDER& f = m_.shared_folders.front();
        std::string smbd = env_or("VAMORIN_SMBD", "/usr/sbin/smbd");
        if (access(smbd.c_str(), X_OK) != 0) {
            log("Shared folder '" + f.name + "': " + smbd +
                " is missing (install samba); the folder is not available");
        } else if (f.host_path.find(',') != std::string::npos) {
            log("Shared folder '" + f.name + "': a host path with a comma cannot be served");
        } else {
            netdev += ",smb=" + f.host_path;
            log("Shared folder '" + f.name + "' -> '" + f.host_path +
                "', served by SMB as //10.0.2.4/qemu");
        }
        for (size_t i = 1; i < m_.shared_folders.size(); i++)
            log("Shared folder '" + m_.shared_folders[i].name +
                "': only one shared folder is served; not available");
    }
    args.push_back("-netdev");
    args.push_back(netdev);
    args.push_back("-device");
    args.push_back("e1000,netdev=net1,id=nic1");
    if (ctl_.net_limit > 0)
        log("NIC 1: bandwidth limit " + std::to_string(ctl_.net_limit) +
            " bytes/s not applied: QEMU's user network has no bandwidth cap");
    log("NIC 1: traffic counters are not available with QEMU's user network");
}

void VM::display_args(std::vector<std::string>& args) {
    args.push_back("-display");
    args.push_back("none");
    if (m_.setting("vrde", "off") != "on")
        return;
    if (!l_.remote_desktop) {
        log("VRDE: no remote desktop extension pack installed, server not started");
        return;
    }
    int64_t port = 3389;
    parse_int(m_.setting("vrdeport", "3389"), port);
    std::string addr = m_.setting("vrdeaddress", "127.0.0.1");
    if (addr.empty())
        addr = "127.0.0.1";
    // QEMU's VNC server takes display numbers: port 5900 + N.
    if (port < 5900 || port > 65535) {
        log("VRDE: the VNC server needs a port from 5900 on; port " + std::to_string(port) +
            " is not served");
        return;
    }
    args.push_back("-vga");
    args.push_back("std");
    args.push_back("-vnc");
    args.push_back(addr + ":" + std::to_string(port - 5900));
    log("VRDE: VNC server listening on " + addr + ":" + std::to_string(port));
}

void VM::launch_qemu(const std::vector<std::string>& args) {
    int err[2];
    if (pipe2(err, O_CLOEXEC) != 0)
        fail_start("VERR_NO_MEMORY", "cannot make a pipe for QEMU");
    pid_t pid = fork();
    if (pid < 0)
        fail_start("VERR_NO_MEMORY", "cannot start QEMU");
    if (pid == 0) {
        // QEMU ends with its supervisor, whatever ends it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() == 1)
            _exit(1);
        dup2(err[1], 1);
        dup2(err[1], 2);
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        dprintf(2, "cannot run %s: %s\n", argv[0], strerror(errno));
        _exit(127);
    }
    close(err[1]);
    err_fd_ = err[0];
    fcntl(err_fd_, F_SETFL, O_NONBLOCK);
    qemu_ = pid;
}

void VM::reap_qemu() {
    if (err_fd_ >= 0) {
        char buf[4096];
        ssize_t n;
        while ((n = read(err_fd_, buf, sizeof buf)) > 0)
            if (err_buf_.size() < 65536)
                err_buf_.append(buf, static_cast<size_t>(n));
        size_t nl;
        while ((nl = err_buf_.find('\n')) != std::string::npos) {
            log("QEMU: " + err_buf_.substr(0, std::min<size_t>(nl, GUEST_LOG_LINE)));
            err_buf_.erase(0, nl + 1);
        }
    }
    if (qemu_ <= 0)
        return;
    int st = 0;
    if (waitpid(qemu_, &st, WNOHANG) != qemu_)
        return;
    qemu_ = -1;
    qmp_.pump();
    handle_events();
    pump_guest_log();
    if (!err_buf_.empty())
        log("QEMU: " + err_buf_.substr(0, GUEST_LOG_LINE));
    if (WIFSIGNALED(st))
        log("VM process terminated unexpectedly: QEMU was killed by signal " +
            std::to_string(WTERMSIG(st)));
    else
        log("VM process terminated unexpectedly: QEMU exited with status " +
            std::to_string(WEXITSTATUS(st)) + " without the guest powering off");
    finish("aborted", 1);
}

void VM::handle_events() {
    for (const std::string& e : qmp_.take_events()) {
        std::string name = json_string(e, "event");
        if (name == "SHUTDOWN") {
            std::string reason = json_string(e, "reason");
            if (reason.compare(0, 5, "guest") == 0) {
                log("Guest powered off (" + reason + ")");
                finish("poweroff", 0);
            }
            if (reason == "host-signal") {
                log("QEMU was asked to end by a signal");
                finish("aborted", 1);
            }
        } else if (name == "GUEST_PANICKED") {
            log("!!! VCPU0: Guru Meditation: the guest kernel panicked (pvpanic)");
            set_state("gurumeditation");
        } else if (name == "RESET") {
            log("Guest reset (" + json_string(e, "reason") + ")");
        }
    }
}

void VM::pump_guest_log() {
    char buf[4096];
    size_t taken = 0;
    ssize_t n;
    while (console_fd_ >= 0 && taken < GUEST_LOG_TICK &&
           (n = read(console_fd_, buf, sizeof buf)) > 0) {
        taken += static_cast<size_t>(n);
        console_tail_.append(buf, static_cast<size_t>(n));
        if (console_tail_.size() > 2 * CONSOLE_TAIL)
            console_tail_.erase(0, console_tail_.size() - CONSOLE_TAIL);
    }
    taken = 0;
    while (guest_log_fd_ >= 0 && taken < GUEST_LOG_TICK &&
           (n = read(guest_log_fd_, buf, sizeof buf)) > 0) {
        taken += static_cast<size_t>(n);
        for (ssize_t i = 0; i < n; i++) {
            char c = buf[i];
            if (c == '\r')
                continue;
            if (c != '\n') {
                if (guest_line_.size() < GUEST_LOG_LINE)
                    guest_line_ += c == '\0' ? ' ' : c;
                continue;
            }
            if (guest_logged_ < GUEST_LOG_TOTAL) {
                log("VMMDev: Guest Log: " + guest_line_);
                guest_logged_ += static_cast<int64_t>(guest_line_.size()) + 1;
                if (guest_logged_ >= GUEST_LOG_TOTAL)
                    log("VMMDev: the guest has logged " + std::to_string(GUEST_LOG_TOTAL >> 20) +
                        " MiB; its further log lines are dropped");
            }
            guest_line_.clear();
        }
    }
}

void VM::follow_priority() {
    double now = monotonic_seconds();
    if (qemu_ <= 0 || now - last_priority_ < 1)
        return;
    last_priority_ = now;
    errno = 0;
    int nice = getpriority(PRIO_PROCESS, 0);
    if (errno != 0)
        return;
    // The hypervisor's process is one process: a priority given to it holds for QEMU and
    // every thread of it (on Linux each thread has its own), new ones included.
    std::string task_dir = "/proc/" + std::to_string(qemu_) + "/task";
    DIR* d = opendir(task_dir.c_str());
    if (!d)
        return;
    while (dirent* e = readdir(d)) {
        int64_t tid = 0;
        if (!parse_int(e->d_name, tid) || tid <= 0)
            continue;
        errno = 0;
        int have = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
        if (errno == 0 && have != nice)
            setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice);
    }
    closedir(d);
}

void VM::power_on() {
    status_.pid = getpid();
    status_.progress = PROGRESS();
    status_.progress.received = -1;
    status_.progress.sent = -1;
    log("VirtualBox VM " + l_.version + " (QEMU front end) starting for '" + m_.name + "'");
    log("Log opened " + iso_time(wall_seconds()));
    log("Process ID: " + std::to_string(getpid()));
    std::string qemu_bin = env_or("VAMORIN_QEMU", "qemu-system-x86_64");
    std::string version;
    run_tool({qemu_bin, "--version"}, version);
    log("Package type: QEMU (" + trim(version.substr(0, version.find('\n'))) + ")");
    set_state(l_.resume.valid ? "restoring" : "starting");
    if (!l_.fail_code.empty())
        fail_start(l_.fail_code, "start refused by the fault rule");
    read_control(l_.control_file, ctl_);

    run_dir_ = l_.status_file.substr(0, l_.status_file.size() - strlen(".status")) + ".qemu";
    remove_tree(run_dir_);
    if (!make_dirs(run_dir_) || chdir(run_dir_.c_str()) != 0)
        fail_start("VERR_ACCESS_DENIED", "cannot make the run directory " + run_dir_);
    // QEMU writes each line into NAME.out and reads NAME.in, where nothing comes. The .out
    // ends are opened for reading before QEMU opens them.
    for (const char* name : {"console.in", "console.out", "guest.in", "guest.out"}) {
        if (mkfifo(name, 0600) != 0)
            fail_start("VERR_ACCESS_DENIED", std::string("cannot make the FIFO ") + name);
    }
    console_fd_ = open("console.out", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    guest_log_fd_ = open("guest.out", O_RDONLY | O_NONBLOCK | O_CLOEXEC);

    std::vector<std::string> args = {qemu_bin, "-nodefaults", "-no-user-config",
                                     "-name",  m_.name,       "-S"};
    std::string accel = env_or("VAMORIN_QEMU_ACCEL", "");
    if (accel.empty())
        accel = m_.setting("hwvirtex", "on") == "on" && kvm_usable() ? "kvm" : "tcg";
    log("QEMU: " + std::string(accel == "kvm"
                                   ? "KVM hardware virtualisation"
                                   : "TCG emulation (no usable hardware virtualisation)"));
    args.insert(args.end(), {"-machine", "pc,accel=" + accel});
    int64_t memory = 128, cpus = 1;
    parse_int(m_.setting("memory", "128"), memory);
    parse_int(m_.setting("cpus", "1"), cpus);
    args.insert(args.end(), {"-m", std::to_string(std::max<int64_t>(memory, 16)), "-smp",
                             std::to_string(std::max<int64_t>(cpus, 1)), "-rtc", "base=utc"});
    if (!prepare_disks(args))
        fail_start("VERR_VD_IMAGE_READ_ONLY", "a disk image could not be prepared for QEMU");
    network_args(args);
    display_args(args);
    // The console is the first serial line, the guest's log the second; a panicking kernel
    // tells the host through pvpanic and the machine stops.
    args.insert(args.end(), {"-chardev", "pipe,id=console,path=console", "-serial",
                             "chardev:console", "-chardev", "pipe,id=guestlog,path=guest",
                             "-serial", "chardev:guestlog", "-device", "pvpanic", "-action",
                             "panic=pause", "-qmp", "unix:qmp.sock,server=on,wait=off"});
    if (l_.resume.valid) {
        if (qcow2_.empty())
            fail_start("VERR_SSM_LOAD_CONFIG_MISMATCH", "the saved state needs a hard disk");
        std::string tag = TAG_PREFIX + std::to_string(l_.resume.step);
        if (!tags_.count(l_.resume.step))
            fail_start("VERR_FILE_NOT_FOUND", "the saved state " + tag + " is not in " + qcow2_);
    }
    drop_unused_tags(SWEEP_NOW);
    std::string line;
    for (const std::string& a : args) line += (line.empty() ? "" : " ") + a;
    log("QEMU: " + line);
    double start = monotonic_seconds();
    launch_qemu(args);
    if (!qmp_.connect_to("qmp.sock", 60)) {
        reap_qemu();
        fail_start("VERR_VM_DRIVER_NOT_ACCESSIBLE", "QEMU did not open its monitor");
    }
    std::string reply;
    if (l_.resume.valid) {
        std::string tag = TAG_PREFIX + std::to_string(l_.resume.step);
        if (!snapshot_job("snapshot-load", tag, reply, SAVE_TIMEOUT))
            fail_start("VERR_SSM_LOAD_CONFIG_MISMATCH",
                       "the saved state " + tag + " could not be loaded: " + reply);
    }
    if (!qmp("{\"execute\":\"cont\"}", reply))
        fail_start("VERR_VM_DRIVER_NOT_ACCESSIBLE", "QEMU did not start the guest: " + reply);
    char took[64];
    snprintf(took, sizeof took, "%.2f", monotonic_seconds() - start);
    log(std::string(l_.resume.valid ? "Restored the saved state in " : "Powered on in ") + took +
        " s");
    if (ctl_.cpu_cap < 100)
        log("CPU execution cap set to " + std::to_string(ctl_.cpu_cap) + "%");
    set_state("running");
}

void VM::follow_control() {
    VM_CONTROL c;
    if (!follow_control_file(l_.control_file, TICK, c, lost_control_))
        return;
    if (c.cable != ctl_.cable && restricted_) {
        log(c.cable ? "NAT: the guest started without a cable; its network stays closed until "
                      "the next start"
                    : "NAT: link down on NIC 1");
    } else if (c.cable != ctl_.cable) {
        std::string reply;
        if (qmp(std::string("{\"execute\":\"set_link\",\"arguments\":{\"name\":\"nic1\",\"up\":") +
                    (c.cable ? "true" : "false") + "}}",
                reply))
            log(std::string("NAT: link ") + (c.cable ? "up" : "down") + " on NIC 1" +
                (c.cable ? "" : "; the shared folder is unreachable until it is up again"));
        else
            log("QEMU: cannot change the cable: " + reply);
    }
    if (c.cpu_cap != ctl_.cpu_cap)
        log("CPU execution cap set to " + std::to_string(c.cpu_cap) + "%");
    if (c.net_limit != ctl_.net_limit && c.net_limit > 0 && !limit_noted_) {
        log("NIC 1: bandwidth limit " + std::to_string(c.net_limit) +
            " bytes/s not applied: QEMU's user network has no bandwidth cap");
        limit_noted_ = true;
    }
    ctl_ = c;
}

void VM::check_session_recorded() {
    if (!session_orphaned(l_, session_recorded_))
        return;
    log("The tool that started this VM ended before recording its session; powering off");
    if (qemu_ > 0) {
        kill(qemu_, SIGKILL);
        waitpid(qemu_, nullptr, 0);
    }
    remove_tree(run_dir_);
    _exit(1);
}

bool VM::snapshot_job(const std::string& kind, const std::string& tag, std::string& error,
                      double seconds) {
    std::string id = "job" + std::to_string(++jobs_), devices, reply;
    for (const std::string& n : nodes_) devices += (devices.empty() ? "\"" : ",\"") + n + "\"";
    std::string args =
        "\"job-id\":\"" + id + "\",\"tag\":" + json_quote(tag) + ",\"devices\":[" + devices + "]";
    if (kind != "snapshot-delete")
        args += ",\"vmstate\":\"" + nodes_.front() + "\"";
    if (!qmp("{\"execute\":\"" + kind + "\",\"arguments\":{" + args + "}}", reply)) {
        error = reply;
        return false;
    }
    bool done = qmp_.wait_for(
        [&](const std::string& e) {
            return e.find("JOB_STATUS_CHANGE") != std::string::npos && json_string(e, "id") == id &&
                   json_string(e, "status") == "concluded";
        },
        seconds);
    if (!done) {
        error = "the job did not end within " + std::to_string(static_cast<int>(seconds)) + " s";
        return false;
    }
    qmp("{\"execute\":\"query-jobs\"}", reply);
    error = json_string(reply, "error");
    std::string ignored;
    qmp("{\"execute\":\"job-dismiss\",\"arguments\":{\"id\":\"" + id + "\"}}", ignored);
    return error.empty();
}

bool VM::save_state_tag(int32_t& tag) {
    if (qcow2_.empty()) {
        log("QEMU: no hard disk to keep the machine's state in");
        return false;
    }
    tag = next_tag_++;
    std::string name = TAG_PREFIX + std::to_string(tag), reply;
    double start = monotonic_seconds();
    if (!snapshot_job("snapshot-save", name, reply, SAVE_TIMEOUT)) {
        log("QEMU: saving the state " + name + " failed: " + trim(reply));
        return false;
    }
    tags_.insert(tag);
    char took[64];
    snprintf(took, sizeof took, "%.2f", monotonic_seconds() - start);
    log("QEMU: saved the state " + name + " in " + took + " s");
    return true;
}

void VM::tick() {
    double tick_start = monotonic_seconds();
    follow_control();
    check_session_recorded();
    qmp_.pump();
    handle_events();
    pump_guest_log();
    reap_qemu();
    follow_priority();
    std::string reply;
    if (ctl_.power_off || g_vm_terminate) {
        set_state("stopping");
        finish("poweroff", 0);
    }
    bool guru = status_.state == "gurumeditation";
    if (ctl_.save_state) {
        set_state("saving");
        qmp("{\"execute\":\"stop\"}", reply);
        int32_t tag = 0;
        if (save_state_tag(tag)) {
            status_.progress.valid = true;
            status_.progress.step = tag;
            finish("saved", 0);
        }
        finish("poweroff", 1);
    }
    bool hold = hold_in_force(ctl_);
    bool want_pause = ctl_.pause || hold;
    if (!guru && want_pause != paused_) {
        if (qmp(want_pause ? "{\"execute\":\"stop\"}" : "{\"execute\":\"cont\"}", reply)) {
            paused_ = want_pause;
            set_state(paused_ ? "paused" : "running");
        } else {
            log(std::string("QEMU: cannot ") + (want_pause ? "pause" : "resume") + ": " + reply);
        }
    }
    if (hold && (paused_ || guru) && !held_saved_) {
        int32_t tag = 0;
        held_saved_ = true;
        if (save_state_tag(tag)) {
            status_.progress.valid = true;
            status_.progress.step = tag;
            status_.held = true;
            publish(true);
        }
        // Without a state the hold is not answered: the snapshot is then recorded without
        // one, as one of a powered-off machine.
    }
    if (!hold && held_saved_) {
        held_saved_ = false;
        status_.held = false;
        status_.progress.valid = false;
        publish(true);
    }
    if (!hold && !held_saved_)
        drop_unused_tags(SWEEP_WHEN_DUE);
    publish(false);
    // The CPU cap: the QEMU process runs `cap` percent of each period and is stopped for the
    // rest.
    bool capped = ctl_.cpu_cap < 100 && !paused_ && !guru && qemu_ > 0;
    if (!capped) {
        set_process_run(PROCESS_CONTINUED);
        double left = TICK - (monotonic_seconds() - tick_start);
        if (left > 0)
            sleep_for(left);
        return;
    }
    double run = CAP_PERIOD * std::max(1, ctl_.cpu_cap) / 100.0;
    set_process_run(PROCESS_CONTINUED);
    sleep_for(run - (monotonic_seconds() - tick_start));
    set_process_run(PROCESS_STOPPED);
    sleep_for(CAP_PERIOD - run);
}

int VM::run() {
    power_on();
    for (;;) tick();
}

}  // namespace

int32_t launch_vm_process(const VM_LAUNCH& launch, HOME_LOCK& lock) {
    return launch_detached_vm(lock, [&launch] {
        VM vm_process(launch);
        return vm_process.run();
    });
}

}  // namespace simvbox
