// What every VM process of the stand-in and of the QEMU front end does alike: its launch as a
// detached grandchild, the termination flag its signals set, and the rotation of its logs.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <sstream>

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

}  // namespace simvbox
