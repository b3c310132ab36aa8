#include "lib/command_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/pidfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "lib/error_numbers.h"

namespace {

// The deadline is about a real process, so it is kept on the real monotonic clock and never on
// the installed CLOCK, which tests replace.
double monotonic_seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Without a process descriptor: longest wait between two looks at whether the program has ended
// while its pipe stays open (a process it started may hold the pipe after it has gone).
constexpr double POLL_SLICE = 0.1;  // seconds

// An exit with a status above 128 is an exit, as a shell's own "exit 137" is: only a signal
// that ended the program sets `signal`.
void decode_status(int status, COMMAND_RESULT& result) {
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

// The program gets default signal dispositions and an empty signal mask, whatever this process
// ignores or blocks.
void default_signals(posix_spawnattr_t& attr) {
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGALRM, SIGCHLD, SIGUSR1, SIGUSR2,
                    SIGXFSZ, SIGTSTP, SIGTTIN, SIGTTOU}) {
        sigaddset(&defaults, sig);
    }
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setpgroup(&attr, 0);  // a group of its own, so that it can be killed whole
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
}

// Starts the program with its output on `write_end`. Returns 0 or an errno value.
int spawn(const COMMAND& command, int write_end, pid_t& pid) {
    std::vector<char*> argv;
    for (const std::string& arg : command.argv) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    int rc = posix_spawn_file_actions_init(&actions);
    if (rc)
        return rc;
    rc = posix_spawnattr_init(&attr);
    if (rc) {
        posix_spawn_file_actions_destroy(&actions);
        return rc;
    }
    default_signals(attr);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, write_end, 1);
    posix_spawn_file_actions_adddup2(&actions, write_end, 2);
    rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return rc;
}

// Reads what is in the pipe now. Returns false at end of file or on a read error.
bool read_some(int fd, const COMMAND& command, COMMAND_RESULT& result) {
    char buf[16384];
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0)
        return errno == EINTR || errno == EAGAIN;
    if (n == 0)
        return false;
    size_t room = command.output_limit > result.output.size()
                      ? command.output_limit - result.output.size()
                      : 0;
    size_t keep = static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room;
    result.output.append(buf, keep);
    if (keep < static_cast<size_t>(n))
        result.output_cut = true;
    return true;
}

// True once `pid` has ended and been reaped, with its status decoded into `result`.
bool reaped(pid_t pid, COMMAND_RESULT& result) {
    int status = 0;
    pid_t got = waitpid(pid, &status, WNOHANG);
    if (got == pid) {
        decode_status(status, result);
        return true;
    }
    return got < 0 && errno == ECHILD;  // reaped by someone else: status unknown
}

struct SPAWN_RUNNER : COMMAND_RUNNER {
    int run(const COMMAND& command, COMMAND_RESULT& result) override {
        result = COMMAND_RESULT();
        if (command.argv.empty()) {
            result.error = EINVAL;
            return ERR_EXEC;
        }
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            result.error = errno;
            return ERR_EXEC;
        }
        if (fds[1] <= 2) {
            // The program's standard descriptors are closed in this process: keep the write end
            // clear of the descriptors that it is copied onto.
            int moved = fcntl(fds[1], F_DUPFD_CLOEXEC, 3);
            close(fds[1]);
            fds[1] = moved;
        }
        pid_t pid = -1;
        int rc = fds[1] < 0 ? errno : spawn(command, fds[1], pid);
        if (fds[1] >= 0)
            close(fds[1]);
        if (rc) {
            close(fds[0]);
            result.error = rc;
            return ERR_EXEC;
        }
        rc = wait_for(pid, fds[0], command, result);
        close(fds[0]);
        return rc;
    }

    // Collects the output until the program has ended, or kills its group at the deadline.
    int wait_for(pid_t pid, int read_end, const COMMAND& command, COMMAND_RESULT& result) {
        const double deadline =
            command.time_limit > 0 ? monotonic_seconds() + command.time_limit : 0;
        // A descriptor that becomes readable when the program ends lets one poll wait for both
        // its output and its end, so that nothing is polled for on a timer. Kernels before 5.3
        // have none: then the program's end is looked for in slices.
        int ended = pidfd_open(pid, 0);
        int rc = ended >= 0 ? wait_on_descriptor(pid, ended, read_end, deadline, command, result)
                            : wait_in_slices(pid, read_end, deadline, command, result);
        if (ended >= 0)
            close(ended);
        return rc;
    }

    // Takes what the ended program left in the pipe. A process it left behind may keep the pipe
    // open, so only what is there now is read; the bound keeps a writer that goes on from
    // holding us: the program's own output is at most one pipe's capacity (1 MiB at most on
    // Linux).
    void drain(int read_end, bool open, const COMMAND& command, COMMAND_RESULT& result) {
        struct pollfd p = {read_end, POLLIN, 0};
        for (int reads = 0; open && reads < 64 && poll(&p, 1, 0) > 0; ++reads) {
            open = read_some(read_end, command, result);
        }
    }

    // Milliseconds to the deadline for poll(): -1 without one, 0 once it has passed (rounded up,
    // so that a wait does not end just short of it).
    int poll_timeout(double deadline) {
        if (deadline <= 0)
            return -1;
        double left = deadline - monotonic_seconds();
        if (left <= 0)
            return 0;
        double ms = left * 1000 + 1;
        return ms < 1e9 ? static_cast<int>(ms) : 1000000000;
    }

    int wait_on_descriptor(pid_t pid, int ended, int read_end, double deadline,
                           const COMMAND& command, COMMAND_RESULT& result) {
        bool open = true;
        for (;;) {
            struct pollfd p[2] = {{ended, POLLIN, 0}, {read_end, POLLIN, 0}};
            int timeout = poll_timeout(deadline);
            int n = poll(p, open ? 2 : 1, timeout);
            if (n < 0) {
                if (errno == EINTR)
                    continue;  // the runtime's interval timer
                break;         // cannot wait on the descriptors: look in slices instead
            }
            if (p[0].revents) {
                if (reaped(pid, result)) {
                    drain(read_end, open, command, result);
                    return 0;
                }
                break;
            }
            if (timeout == 0 || n == 0)
                return kill_group(pid, result);  // the deadline has passed
            if (p[1].revents)
                open = read_some(read_end, command, result);
        }
        return wait_in_slices(pid, read_end, deadline, command, result);
    }

    int wait_in_slices(pid_t pid, int read_end, double deadline, const COMMAND& command,
                       COMMAND_RESULT& result) {
        bool open = true;
        double after_eof = 0.00005;  // seconds
        for (;;) {
            if (reaped(pid, result)) {
                drain(read_end, open, command, result);
                return 0;
            }
            double wait = open ? POLL_SLICE : after_eof;
            if (deadline > 0) {
                double left = deadline - monotonic_seconds();
                if (left <= 0)
                    return kill_group(pid, result);
                if (left < wait)
                    wait = left;
            }
            struct timespec timeout;
            timeout.tv_sec = static_cast<time_t>(wait);
            timeout.tv_nsec = static_cast<long>((wait - static_cast<double>(timeout.tv_sec)) * 1e9);
            struct pollfd p = {read_end, POLLIN, 0};
            if (open) {
                if (ppoll(&p, 1, &timeout, nullptr) > 0)
                    open = read_some(read_end, command, result);
            } else {
                // The pipe has closed, so the program is ending: look again soon, then less often.
                ppoll(nullptr, 0, &timeout, nullptr);
                if (after_eof < POLL_SLICE)
                    after_eof *= 2;
            }
        }
    }

    int kill_group(pid_t pid, COMMAND_RESULT& result) {
        kill(-pid, SIGKILL);
        int status = 0;
        pid_t got;
        do {
            got = waitpid(pid, &status, 0);
        } while (got < 0 && errno == EINTR);
        if (got == pid)
            decode_status(status, result);
        return ERR_TIMEOUT;
    }
};

COMMAND_RUNNER& real_runner() {
    return immortal<SPAWN_RUNNER>();
}

}  // namespace

SEAM<COMMAND_RUNNER> command_runner_seam{real_runner};
