#include "sim/vboxmanage/sim_vm.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sstream>

#include "sim/vboxmanage/sim_util.h"

namespace simvbox {

namespace {

// Floppy image layout: two data areas back to back, then the two control bytes.
const int64_t FLOPPY_AREA = 14335;
const int64_t HOST_TO_GUEST_OFFSET = 0;
const int64_t GUEST_TO_HOST_OFFSET = 14335;
// The areas take bytes 0 to 14334 and 14335 to 28669, so the control bytes at 28670 and 28671 are
// the last two of 28672.
const int64_t HOST_CONTROL = 28670;
const int64_t GUEST_CONTROL = 28671;

// Also the upper limit of CPU time burnt in one tick, and the unit in which a lost control file is
// timed.
const double TICK = 0.05;         // seconds between two looks at the control file
const double BOOT_SECONDS = 0.3;  // time spent in "starting" / "restoring"

// Splits off the first blank-separated word and leaves the remainder, without its leading blanks,
// in `rest`. `line` and `rest` may be the same string, as in first_word(tail, tail): the word and
// the remainder are copied out before `rest` is overwritten. For "net  5 7" it returns "net" and
// leaves "5 7".
std::string first_word(const std::string& line, std::string& rest) {
    size_t b = line.find_first_not_of(" \t");
    if (b == std::string::npos) {
        rest.clear();
        return "";
    }
    size_t e = line.find_first_of(" \t", b);
    std::string w = line.substr(b, e == std::string::npos ? std::string::npos : e - b);
    rest = e == std::string::npos ? "" : line.substr(e);
    size_t r = rest.find_first_not_of(" \t");
    rest = r == std::string::npos ? "" : rest.substr(r);
    return w;
}

}  // namespace

namespace {
const int64_t MAX_ZERO_BLOCK = 1 << 20;  // bytes of one "zeros" step
}  // namespace

bool parse_guest_script(const std::string& text, std::vector<GUEST_STEP>& steps,
                        std::vector<std::string>& errors) {
    steps.clear();
    errors.clear();
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line))
        return false;
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    if (line != GUEST_SCRIPT_MAGIC)
        return false;
    int32_t number = 1;
    while (std::getline(in, line)) {
        number++;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::string rest;
        std::string op = first_word(line, rest);
        if (op.empty() || op[0] == '#')
            continue;
        GUEST_STEP s;
        s.op = op;
        s.line = number;
        std::string err;
        std::string a, b;
        if (op == "compute" || op == "sleep") {
            std::string tail;
            a = first_word(rest, tail);
            b = first_word(tail, tail);
            if (!parse_double(a, s.seconds) || s.seconds < 0) {
                err = op + " needs SECONDS";
            } else if (op == "compute" && !b.empty() &&
                       (!parse_double(b, s.share) || s.share <= 0 || s.share > 1)) {
                err = "compute SHARE must be above 0 and at most 1";
            } else if (!tail.empty() || (op == "sleep" && !b.empty())) {
                err = "too many arguments";
            }
        } else if (op == "net") {
            std::string tail;
            a = first_word(rest, tail);
            b = first_word(tail, tail);
            if (!parse_int(a, s.sent) || !parse_int(b, s.received) || s.sent < 0 ||
                s.received < 0 || !tail.empty())
                err = "net needs SENT RECEIVED";
        } else if (op == "log" || op == "vmlog" || op == "floppy-write") {
            s.text = unescape_text(rest);
        } else if (op == "write" || op == "append") {
            s.path = first_word(rest, s.text);
            s.text = unescape_text(s.text);
            if (!safe_relative_path(s.path))
                err = op + " needs a PATH inside the shared folder";
        } else if (op == "remove" || op == "floppy-read") {
            std::string tail;
            s.path = first_word(rest, tail);
            if ((op == "remove" || !s.path.empty()) && !safe_relative_path(s.path))
                err = op + " needs a PATH inside the shared folder";
            else if (!tail.empty())
                err = "too many arguments";
        } else if (op == "zeros") {
            std::string tail;
            a = first_word(rest, tail);
            if (!parse_int(a, s.sent) || s.sent < 1 || s.sent > MAX_ZERO_BLOCK || !tail.empty())
                err = "zeros needs a COUNT from 1 to " + std::to_string(MAX_ZERO_BLOCK);
        } else if (op == "poweroff" || op == "crash" || op == "guru") {
            if (!rest.empty())
                err = "too many arguments";
        } else {
            err = "unknown step '" + op + "'";
        }
        if (err.empty()) {
            steps.push_back(s);
        } else {
            errors.push_back("line " + std::to_string(number) + ": " + err);
        }
    }
    return true;
}

namespace {

struct LISTENER {
    int fd = -1;
    bool http = true;  // false: the remote desktop port
    int32_t guest_port = 0;
};

class VM {
  public:
    explicit VM(const VM_LAUNCH& l) : l_(l), m_(l.machine) {}
    int run();

  private:
    void log(const std::string& text);
    void guest_log(const std::string& text);
    void set_state(const std::string& state);
    void publish(bool force);
    void open_listeners();
    void serve(double seconds, bool http_too);
    void answer_http(int fd);
    bool load_script();
    // Runs the script for `dt` seconds of running time; returns the CPU seconds to burn.
    double advance(double dt);
    bool do_instant(const GUEST_STEP& s);
    std::string shared_path(const std::string& rel);
    std::string floppy_image() const;
    bool network_up() const;
    void finish(const std::string& state, int code);
    // Header lines, the start failure of a "vm-fail" rule, the script and the ports, then the
    // power-on time; the state is "running" afterwards.
    void power_on();
    // Reads the control file into ctl_ and logs what changed; without it for two seconds the
    // VM powers off.
    void follow_control();
    // Ends the process when its session was never recorded and the tool that started it is
    // gone (it was killed in between): such a VM has no owner and would run for ever.
    void check_session_recorded();
    // One pass of the main loop: requests, pause, the guest's work and the ports.
    void tick();

    VM_LAUNCH l_;
    MACHINE m_;
    double t0_ = monotonic_seconds();
    VM_STATUS status_;
    VM_CONTROL ctl_;
    std::vector<GUEST_STEP> steps_;
    std::vector<LISTENER> listeners_;
    STATUS_PUBLISHER publisher_;
    bool waiting_logged_ = false;
    double running_since_ = 0;  // monotonic time the machine first ran
    bool session_recorded_ = false;
    int lost_control_ = 0;  // ticks without a readable control file
    double last_tick_ = 0;
    bool paused_ = false;
    bool saving_held_ = false;  // a hold (a snapshot) on a machine that was paused already
};

void VM::log(const std::string& text) {
    append_vm_log(m_.log_dir() + "/VBox.log", monotonic_seconds() - t0_, text);
}

// Passes lines on one at a time so that each carries the prefix; handing over the whole text would
// put it on the first line only.
void VM::guest_log(const std::string& text) {
    std::istringstream in(text);
    std::string line;
    bool any = false;
    while (std::getline(in, line)) {
        log("VMMDev: Guest Log: " + line);
        any = true;
    }
    if (!any)
        log("VMMDev: Guest Log: ");
}

void VM::set_state(const std::string& state) {
    if (state == status_.state)
        return;
    // The hypervisor passes through a state of its own on the way: SUSPENDING to SUSPENDED,
    // RESUMING to RUNNING, and after OFF it destroys the VM.
    auto change = [this](const std::string& from, const std::string& to) {
        log("Changing the VM state from '" + from + "' to '" + to + "'");
    };
    std::string from = hypervisor_state_name(status_.state), to = hypervisor_state_name(state);
    if (from == "RUNNING" && to == "SUSPENDED") {
        change(from, "SUSPENDING");
        from = "SUSPENDING";
    } else if (from == "SUSPENDED" && to == "RUNNING") {
        change(from, "RESUMING");
        from = "RESUMING";
    }
    change(from, to);
    if (to == "OFF") {
        change("OFF", "DESTROYING");
        change("DESTROYING", "TERMINATED");
    }
    status_.state = state;
    publish(true);
}

void VM::publish(bool force) {
    publisher_.publish(l_.status_file, status_,
                       force ? STATUS_PUBLISHER::NOW : STATUS_PUBLISHER::WHEN_DUE);
}

// Combines the cable, which the control file can change at run time, with the adapter type fixed
// at launch. Both net steps and web requests depend on it.
bool VM::network_up() const {
    std::string nic = m_.setting("nic1", "nat");
    return ctl_.cable && nic != "none" && nic != "null";
}

// A port that cannot be opened is logged and skipped; the machine still starts. Only TCP rules of
// the first adapter count, and only when that adapter is in NAT mode.
void VM::open_listeners() {
    auto listen_on = [this](const std::string& ip, int32_t port, bool http, int32_t guest_port) {
        std::string addr = ip.empty() ? "127.0.0.1" : ip;
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0)
            return false;
        int one = 1;
        // Lets a restarted machine bind its port again while old connections on it are still in
        // TIME_WAIT.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        if (inet_pton(AF_INET, addr.c_str(), &sa.sin_addr) != 1 ||
            bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 16) != 0) {
            close(fd);
            return false;
        }
        listeners_.push_back({fd, http, guest_port});
        return true;
    };
    std::string nic = m_.setting("nic1", "nat");
    for (const NAT_RULE& r : m_.nat_rules) {
        if (r.nic != 1 || nic != "nat" || r.protocol != "tcp")
            continue;
        std::string where =
            (r.host_ip.empty() ? "127.0.0.1" : r.host_ip) + ":" + std::to_string(r.host_port);
        if (listen_on(r.host_ip, r.host_port, true, r.guest_port))
            log("NAT: set redirect TCP host " + where + " => guest port " +
                std::to_string(r.guest_port));
        else
            log("NAT: failed to redirect TCP host " + where + " => guest port " +
                std::to_string(r.guest_port) + " (" + strerror(errno) + ")");
    }
    if (m_.setting("vrde", "off") == "on") {
        if (!l_.remote_desktop) {
            log("VRDE: no remote desktop extension pack installed, server not started");
        } else {
            int64_t port = 3389;
            parse_int(m_.setting("vrdeport", "3389"), port);
            std::string addr = m_.setting("vrdeaddress", "127.0.0.1");
            if (listen_on(addr, static_cast<int32_t>(port), false, 0))
                log("VRDE: TCP server listening on " + addr + ":" + std::to_string(port));
            else
                log("VRDE: failed to listen on " + addr + ":" + std::to_string(port) + " (" +
                    strerror(errno) + ")");
        }
    }
}

// Answers with one fixed page whatever was asked. Reading ends at a blank line, at 16384 bytes or
// more, at end of input, on an error or when 0.3 seconds pass without data, and the reply is sent
// in each case. The bytes both ways are added to the guest's traffic counters.
void VM::answer_http(int fd) {
    struct timeval tv = {0, 300000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    // The receive and send timeouts only take effect on a blocking socket.
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    std::string request;
    char buf[2048];
    while (request.find("\r\n\r\n") == std::string::npos &&
           request.find("\n\n") == std::string::npos && request.size() < 16384) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        request.append(buf, static_cast<size_t>(n));
    }
    std::string body = "<html><head><title>" + m_.name +
                       "</title></head><body><p>The guest's web server is up.</p></body></html>\n";
    std::string reply = "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    // MSG_NOSIGNAL turns a client that has already hung up into an error return instead of a
    // SIGPIPE.
    ssize_t sent = send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    status_.progress.received += static_cast<int64_t>(request.size());
    if (sent > 0)
        status_.progress.sent += sent;
}

void VM::serve(double seconds, bool http_too) {
    double end = monotonic_seconds() + seconds;
    for (;;) {
        std::vector<pollfd> fds;
        std::vector<size_t> which;
        for (size_t i = 0; i < listeners_.size(); i++) {
            if (listeners_[i].http && !http_too)
                continue;
            fds.push_back({listeners_[i].fd, POLLIN, 0});
            which.push_back(i);
        }
        double left = end - monotonic_seconds();
        if (left <= 0)
            return;
        int timeout = static_cast<int>(left * 1000) + 1;
        if (fds.empty()) {
            sleep_for(left);
            return;
        }
        int n = poll(fds.data(), fds.size(), timeout);
        if (n <= 0) {
            if (n < 0 && errno != EINTR)
                sleep_for(left);
            if (g_vm_terminate)
                return;
            continue;
        }
        for (size_t k = 0; k < fds.size(); k++) {
            if (!(fds[k].revents & POLLIN))
                continue;
            int c = accept4(fds[k].fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            if (listeners_[which[k]].http && network_up())
                answer_http(c);
            close(c);
        }
    }
}

// Looks at hard disks first, then DVDs, then floppies, and takes the first medium that starts with
// the magic; later ones are not read. At most the first 1 MiB is parsed. Without a script steps_
// is empty and advance() has nothing to do.
bool VM::load_script() {
    std::vector<const ATTACHMENT*> order;
    for (const char* type : {"hdd", "dvddrive", "fdd"})
        for (const ATTACHMENT& a : m_.attachments)
            if (a.type == type && !a.location.empty())
                order.push_back(&a);
    for (const ATTACHMENT* a : order) {
        std::string text;
        if (!read_file(a->location, text))
            continue;
        if (text.size() > (1 << 20))
            text.resize(1 << 20);
        std::vector<std::string> errors;
        if (!parse_guest_script(text, steps_, errors))
            continue;
        log("Guest script: " + a->location + " (" + std::to_string(steps_.size()) + " steps)");
        for (const std::string& e : errors) log("Guest script error: " + e);
        return true;
    }
    log("No guest script on the attached media; the guest idles");
    return false;
}

// The first folder named "shared" decides. An empty result means there is no usable folder and
// that the reason is already in the guest log, so callers just skip their file work.
std::string VM::shared_path(const std::string& rel) {
    for (const SHARED_FOLDER& f : m_.shared_folders) {
        if (f.name != "shared")
            continue;
        // The guest may make subdirectories, never the folder itself (its host may be gone).
        if (is_dir(f.host_path))
            return f.host_path + "/" + rel;
        guest_log("error: shared folder 'shared' is not reachable");
        return "";
    }
    guest_log("error: shared folder 'shared' is not available");
    return "";
}

std::string VM::floppy_image() const {
    for (const ATTACHMENT& a : m_.attachments)
        if (a.type == "fdd" && !a.location.empty())
            return a.location;
    return "";
}

bool VM::do_instant(const GUEST_STEP& s) {
    if (s.op == "log") {
        guest_log(s.text);
    } else if (s.op == "vmlog") {
        log(s.text);
    } else if (s.op == "zeros") {
        // What a host that crashed while the log was written leaves: a block of zero bytes,
        // after which the log goes on.
        append_file(m_.log_dir() + "/VBox.log", std::string(static_cast<size_t>(s.sent), '\0'));
    } else if (s.op == "write" || s.op == "append" || s.op == "remove") {
        std::string p = shared_path(s.path);
        if (p.empty())
            return true;
        make_dirs(dir_name(p));
        bool ok = s.op == "write"    ? write_file_atomic(p, s.text)
                  : s.op == "append" ? append_file(p, s.text)
                                     : (unlink(p.c_str()) == 0 || errno == ENOENT);
        if (!ok)
            guest_log("error: cannot " + s.op + " " + s.path);
    } else if (s.op == "floppy-write") {
        std::string img = floppy_image();
        int fd = img.empty() ? -1 : open(img.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            guest_log("error: no floppy drive");
            return true;
        }
        std::string area(static_cast<size_t>(FLOPPY_AREA), '\0');
        area.replace(0, std::min(s.text.size(), static_cast<size_t>(FLOPPY_AREA - 1)), s.text, 0,
                     static_cast<size_t>(FLOPPY_AREA - 1));
        char one = 1;
        bool ok = pwrite(fd, area.data(), area.size(), GUEST_TO_HOST_OFFSET) ==
                      static_cast<ssize_t>(area.size()) &&
                  pwrite(fd, &one, 1, GUEST_CONTROL) == 1;
        close(fd);
        if (!ok)
            guest_log("error: floppy write failed");
    } else if (s.op == "poweroff") {
        guest_log("shutting down");
        finish("poweroff", 0);
    } else if (s.op == "crash") {
        log("VM process terminated unexpectedly: the guest crashed");
        finish("aborted", 1);
    } else if (s.op == "guru") {
        log("!!! VCPU0: Guru Meditation: the guest hit an unrecoverable error");
        set_state("gurumeditation");
        return false;
    }
    return true;
}

// Plays steps until `dt` is used up, a step has to wait or the script ends. Steps without a
// duration use no time, so several can run in one call. A waiting step leaves p.step alone and is
// tried again on the next tick, and the time left over is dropped.
double VM::advance(double dt) {
    double burn = 0;
    PROGRESS& p = status_.progress;
    while (dt > 1e-9 && p.step < static_cast<int32_t>(steps_.size())) {
        const GUEST_STEP& s = steps_[static_cast<size_t>(p.step)];
        if (s.op == "compute" || s.op == "sleep") {
            double duty = 0, rate = 1;
            if (s.op == "compute") {
                // The cap limits the duty and stretches the step. For "compute 10 0.8" at a cap of
                // 40 the duty is 0.4 and the rate 0.5, so the step takes 20 seconds; a dt of 0.05
                // adds 0.025 to p.done and 0.02 to the burn. A cap below 1 counts as 1, which
                // keeps the rate above zero for the division below.
                duty = std::min(s.share, std::max(1, ctl_.cpu_cap) / 100.0);
                rate = duty / s.share;
            }
            double need = (s.seconds - p.done) / rate;
            double use = std::min(dt, need);
            p.done += use * rate;
            burn += use * duty;
            dt -= use;
            // The tolerance absorbs rounding from adding many small parts; without it a step could
            // be left with a tiny remainder.
            if (p.done + 1e-9 >= s.seconds) {
                p.step++;
                p.done = 0;
            }
        } else if (s.op == "net") {
            if (!network_up()) {
                if (!waiting_logged_)
                    guest_log("network is down, waiting");
                waiting_logged_ = true;
                return burn;
            }
            waiting_logged_ = false;
            p.sent += s.sent;
            p.received += s.received;
            p.step++;
            p.done = 0;
        } else if (s.op == "floppy-read") {
            std::string img = floppy_image();
            int fd = img.empty() ? -1 : open(img.c_str(), O_RDWR | O_CLOEXEC);
            char control = 0;
            // A control byte of 1 means the host has left a message. It is set back to 0 only
            // after the data was read, so the host can tell when the area is free again.
            if (fd >= 0 && pread(fd, &control, 1, HOST_CONTROL) == 1 && control == 1) {
                std::string area(static_cast<size_t>(FLOPPY_AREA), '\0');
                ssize_t n = pread(fd, &area[0], area.size(), HOST_TO_GUEST_OFFSET);
                area.resize(n > 0 ? static_cast<size_t>(n) : 0);
                // The message ends at the first zero byte, or fills the area if there is none.
                size_t zero = area.find('\0');
                if (zero != std::string::npos)
                    area.resize(zero);
                char nil = 0;
                if (pwrite(fd, &nil, 1, HOST_CONTROL) != 1)
                    guest_log("error: floppy read failed");
                close(fd);
                guest_log("floppy message of " + std::to_string(area.size()) + " bytes");
                if (!s.path.empty()) {
                    std::string dst = shared_path(s.path);
                    if (!dst.empty()) {
                        make_dirs(dir_name(dst));
                        write_file_atomic(dst, area);
                    }
                }
                p.step++;
                p.done = 0;
                continue;
            }
            if (fd >= 0)
                close(fd);
            return burn;  // the guest waits for the host's message
        } else {
            // Moves on before running the step, because poweroff, crash and guru publish the
            // status from inside do_instant(), and that status should count the step as taken.
            p.step++;
            p.done = 0;
            if (!do_instant(s))
                return burn;
        }
    }
    return burn;
}

// Ends the process. Progress is marked invalid before set_state() publishes, so no status shows an
// ended machine with progress to resume; "saved" keeps it valid. The direct write at the end
// covers the case where the state was already set and set_state() wrote nothing.
void VM::finish(const std::string& state, int code) {
    if (state == "poweroff" || state == "aborted")
        status_.progress.valid = false;
    set_state(state);
    for (LISTENER& li : listeners_) close(li.fd);
    write_status(l_.status_file, status_);
    _exit(code);
}

// Spins until the process has used `seconds` of CPU time, as measured by its own CPU clock. On a
// busy host that could take long, so it gives up after 1.5 times as much wall time: 0.02 seconds
// of work ends after about 0.03 at the latest.
void burn_cpu(double seconds) {
    if (seconds <= 0)
        return;
    struct timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    double start = static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
    double wall_end = monotonic_seconds() + seconds * 1.5;
    // Volatile keeps the compiler from dropping a loop whose result is not used.
    volatile uint64_t sink = 0;
    for (;;) {
        for (int i = 0; i < 20000; i++) sink = sink * 6364136223846793005ULL + 1;
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
        double now = static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
        if (now - start >= seconds || monotonic_seconds() >= wall_end)
            break;
    }
}

void VM::power_on() {
    status_.pid = getpid();
    status_.progress = l_.resume.valid ? l_.resume : PROGRESS();
    status_.progress.valid = true;
    log("VirtualBox VM " + l_.version + " (simulated) starting for '" + m_.name + "'");
    log("Log opened " + iso_time(wall_seconds()));
    log("Process ID: " + std::to_string(getpid()));
    log("Package type: simulated");
    set_state(l_.resume.valid ? "restoring" : "starting");
    if (!l_.fail_code.empty()) {
        log("VMSetError: the virtual machine could not be powered on");
        log("VMSetError: " + l_.fail_code);
        log("Power up failed (vrc=" + l_.fail_code + ", rc=NS_ERROR_FAILURE (0X80004005))");
        status_.failure = l_.fail_code;
        finish("poweroff", 1);
    }
    read_control(l_.control_file, ctl_);
    load_script();
    // Progress read back from a damaged settings file starts the script over.
    PROGRESS& p = status_.progress;
    if (p.step < 0 || p.step > static_cast<int32_t>(steps_.size()) || !(p.done >= 0)) {
        log("Saved guest progress is not usable; the guest starts from its first step");
        p.step = 0;
        p.done = 0;
    }
    open_listeners();
    log(ctl_.net_limit > 0 ? "NIC 1: bandwidth limit " + std::to_string(ctl_.net_limit) + " bytes/s"
                           : std::string("NIC 1: no bandwidth limit"));
    serve(BOOT_SECONDS, false);
    if (l_.resume.valid)
        log("Restored the saved state; the guest continues");
    set_state("running");
    running_since_ = monotonic_seconds();
    last_tick_ = running_since_;
}

void VM::follow_control() {
    VM_CONTROL c;
    if (!follow_control_file(l_.control_file, TICK, c, lost_control_))
        return;
    if (c.cable != ctl_.cable)
        log(std::string("NAT: link ") + (c.cable ? "up" : "down") + " on NIC 1");
    if (c.cpu_cap != ctl_.cpu_cap)
        log("CPU execution cap set to " + std::to_string(c.cpu_cap) + "%");
    if (c.net_limit != ctl_.net_limit)
        log(c.net_limit > 0 ? "NIC 1: bandwidth limit " + std::to_string(c.net_limit) + " bytes/s"
                            : std::string("NIC 1: no bandwidth limit"));
    ctl_ = c;
}

void VM::check_session_recorded() {
    if (!session_orphaned(l_, session_recorded_))
        return;
    log("The tool that started this VM ended before recording its session; powering off");
    for (LISTENER& li : listeners_) close(li.fd);
    // The status file is left alone: it belongs to whatever session the machine has now.
    _exit(1);
}

void VM::tick() {
    follow_control();
    check_session_recorded();
    if (ctl_.power_off || g_vm_terminate) {
        set_state("stopping");
        sleep_for(0.1);
        finish("poweroff", 0);
    }
    if (ctl_.save_state) {
        set_state("saving");
        sleep_for(0.2);
        finish("saved", 0);
    }
    bool guru = status_.state == "gurumeditation";
    if (!guru && l_.crash_after >= 0 && monotonic_seconds() - running_since_ >= l_.crash_after) {
        log("VM process terminated unexpectedly: the hypervisor crashed");
        // VirtualBox 7 keeps the state it had saved beside an aborted machine.
        if (l_.crash_saved)
            set_state("aborted-saved");
        raise(SIGKILL);
    }
    bool hold = hold_in_force(ctl_);
    bool want_pause = ctl_.pause || hold;
    // A snapshot of a machine that was paused already saves its memory: the hypervisor logs
    // SAVING and back, though the machine stays paused throughout.
    bool saving_held = hold && ctl_.pause && paused_ && !guru;
    if (saving_held != saving_held_) {
        log(saving_held ? "Changing the VM state from 'SUSPENDED' to 'SAVING'"
                        : "Changing the VM state from 'SAVING' to 'SUSPENDED'");
        saving_held_ = saving_held;
    }
    if (!guru) {
        if (want_pause != paused_)
            set_state(want_pause ? "paused" : "running");
        paused_ = want_pause;
    }
    status_.held = hold && (paused_ || guru);
    double now = monotonic_seconds();
    double dt = std::min(now - last_tick_, 0.5);
    last_tick_ = now;
    double burn = 0;
    if (!paused_ && !guru)
        burn = advance(dt);
    publish(false);
    if (burn > 0)
        burn_cpu(std::min(burn, TICK));
    double left = TICK - (monotonic_seconds() - now);
    serve(left > 0 ? left : 0.001, !paused_ && !guru);
}

int VM::run() {
    power_on();
    for (;;) tick();
}

}  // namespace

int32_t launch_vm_process(const VM_LAUNCH& launch, HOME_LOCK& lock) {
    return launch_detached_vm(lock, [&launch] {
        if (chdir("/") != 0) {
            // The VM works with absolute paths only; staying put is harmless.
        }
        VM vm_process(launch);
        return vm_process.run();
    });
}

}  // namespace simvbox
