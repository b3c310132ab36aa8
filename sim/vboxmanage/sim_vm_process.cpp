// What every VM process of the stand-in and of the QEMU front end does alike: its launch as a
// detached grandchild, the termination flag its signals set, its log, its status file, its
// control file, its session and the rotation of its logs.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <sstream>

#include "sim/vboxmanage/sim_util.h"
#include "sim/vboxmanage/sim_vm.h"

namespace simvbox {

const char* const GUEST_SCRIPT_MAGIC = "guest-script 1";

volatile sig_atomic_t g_vm_terminate = 0;

namespace {

void on_terminate(int) {
    g_vm_terminate = 1;
}

}  // namespace

bool safe_relative_path(const std::string& rel) {
    if (rel.empty() || rel[0] == '/')
        return false;
    std::istringstream in(rel);
    std::string part;
    while (std::getline(in, part, '/'))
        if (part == "..")
            return false;
    return true;
}

void rotate_vm_logs(const std::string& log_dir) {
    std::string base = log_dir + "/VBox.log";
    unlink((base + ".3").c_str());
    rename((base + ".2").c_str(), (base + ".3").c_str());
    rename((base + ".1").c_str(), (base + ".2").c_str());
    rename(base.c_str(), (base + ".1").c_str());
}

int32_t launch_detached_vm(HOME_LOCK& lock, const std::function<int()>& body) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    pid_t child = fork();
    if (child < 0) {
        close(fds[0]);
        close(fds[1]);
        return -1;
    }
    if (child == 0) {
        lock.forget();
        close(fds[0]);
        setsid();
        pid_t vm = fork();
        if (vm != 0) {
            int32_t pid = vm > 0 ? vm : -1;
            ssize_t w = write(fds[1], &pid, sizeof pid);
            _exit(w == static_cast<ssize_t>(sizeof pid) ? 0 : 1);
        }
        // The VM process: nothing of the invoking tool's descriptors stays open, so a caller
        // reading the tool's output through a pipe sees its end when the tool exits.
        int null_fd = open("/dev/null", O_RDWR);
        if (null_fd >= 0) {
            dup2(null_fd, 0);
            dup2(null_fd, 1);
            dup2(null_fd, 2);
            if (null_fd > 2)
                close(null_fd);
        }
        long max_fd = sysconf(_SC_OPEN_MAX);
        if (max_fd < 0 || max_fd > 4096)
            max_fd = 4096;
        for (int fd = 3; fd < max_fd; fd++) close(fd);
        struct sigaction sa = {};
        sa.sa_handler = on_terminate;
        sigaction(SIGTERM, &sa, nullptr);
        sigaction(SIGINT, &sa, nullptr);
        sigaction(SIGHUP, &sa, nullptr);
        signal(SIGPIPE, SIG_IGN);
        _exit(body());
    }
    close(fds[1]);
    int32_t pid = -1;
    ssize_t n;
    do {
        n = read(fds[0], &pid, sizeof pid);
    } while (n < 0 && errno == EINTR);
    close(fds[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return n == static_cast<ssize_t>(sizeof pid) ? pid : -1;
}

void append_vm_log(const std::string& log_file, double seconds, const std::string& text) {
    std::string out;
    std::istringstream in(text);
    std::string line;
    std::string stamp = log_stamp(seconds);
    while (std::getline(in, line)) out += stamp + " " + line + "\n";
    if (out.empty())
        out = stamp + " \n";
    append_file(log_file, out);
}

std::string hypervisor_state_name(const std::string& state) {
    static const struct {
        const char* word;
        const char* upper;
    } names[] = {{"starting", "POWERING_ON"},
                 {"restoring", "RESTORING"},
                 {"running", "RUNNING"},
                 {"paused", "SUSPENDED"},
                 {"stopping", "POWERING_OFF"},
                 {"saving", "SAVING"},
                 {"poweroff", "OFF"},
                 {"saved", "SAVED"},
                 {"aborted", "TERMINATED"},
                 {"gurumeditation", "GURU_MEDITATION"},
                 {"aborted-saved", "TERMINATED"}};
    for (const auto& n : names)
        if (state == n.word)
            return n.upper;
    return "CREATED";
}

void STATUS_PUBLISHER::publish(const std::string& status_file, const VM_STATUS& status, WHEN when) {
    std::string key = status.state + (status.held ? "+held" : "");
    double now = monotonic_seconds();
    if (when == WHEN_DUE && key == published_ && now - last_publish_ < 0.25)
        return;
    write_status(status_file, status);
    published_ = key;
    last_publish_ = now;
}

bool follow_control_file(const std::string& control_file, double tick, VM_CONTROL& c, int& lost) {
    bool have_control = read_control(control_file, c);
    lost = have_control ? 0 : lost + 1;
    if (lost * tick > 2.0)
        g_vm_terminate = 1;
    return have_control;
}

bool session_orphaned(const VM_LAUNCH& launch, bool& recorded) {
    if (recorded)
        return false;
    // The owner is looked at before the settings, so that a session recorded just before the
    // owner ended is seen.
    bool owner_gone = !process_is(launch.owner_pid, launch.owner_start);
    MACHINE now;
    recorded = read_settings_file(launch.machine.settings_file, now) && now.session_pid == getpid();
    return !recorded && owner_gone;
}

bool hold_in_force(const VM_CONTROL& c) {
    return c.hold && (c.holder_pid == 0 || process_is(c.holder_pid, c.holder_start));
}

}  // namespace simvbox
