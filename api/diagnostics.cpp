#include "api/diagnostics.h"

#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "lib/clock.h"
#include "lib/error_numbers.h"
#include "lib/util.h"

namespace {

std::atomic<bool> initialised{false};                 // main thread
std::atomic<int> crash_exit_code{CRASH_EXIT_STATUS};  // main writes; the crash handler reads
char stderr_path[64];                                 // main thread, set once

constexpr int MAX_FRAMES = 64;

// Everything below up to tavro_catch_signal runs inside the crash handler: write(2) only.
void write_all(const char* text, size_t length) {
    while (length > 0) {
        ssize_t written = write(STDERR_FILENO, text, length);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        text += written;
        length -= static_cast<size_t>(written);
    }
}

void write_text(const char* text) {
    write_all(text, strlen(text));
}

void write_decimal(int value) {
    char digits[16];
    char* end = digits + sizeof(digits);
    char* p = end;
    unsigned magnitude =
        value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
    do {
        *--p = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0)
        *--p = '-';
    write_all(p, static_cast<size_t>(end - p));
}

const char* signal_line(int sig) {
    switch (sig) {
        case SIGHUP:
            return "SIGHUP: terminal line hangup\n";
        case SIGINT:
            return "SIGINT: interrupt program\n";
        case SIGILL:
            return "SIGILL: illegal instruction\n";
        case SIGABRT:
            return "SIGABRT: abort called\n";
        case SIGBUS:
            return "SIGBUS: bus error\n";
        case SIGSEGV:
            return "SIGSEGV: segmentation violation\n";
        case SIGPIPE:
            return "SIGPIPE: write on a pipe with no reader\n";
        case SIGSYS:
            return "SIGSYS: system call given invalid argument\n";
        default:
            return nullptr;
    }
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void tavro_catch_signal(int sig) {
    int saved_errno = errno;
    const char* line = signal_line(sig);
    if (line) {
        write_text(line);
    } else {
        write_text("unknown signal ");
        write_decimal(sig);
        write_text("\n");
    }
    if (sig == SIGHUP || sig == SIGPIPE) {
        errno = saved_errno;
        return;
    }
    void* frames[MAX_FRAMES];
    int count = backtrace(frames, MAX_FRAMES);
    write_text("Stack trace (");
    write_decimal(count);
    write_text(" frames):\n");
    backtrace_symbols_fd(frames, count, STDERR_FILENO);
    write_text("\nExiting...\n");
    _exit(crash_exit_code.load());
}

int set_signal_handler_unless_ignored(int sig, void (*handler)(int)) {
    struct sigaction action;
    if (sigaction(sig, nullptr, &action) != 0)
        return ERR_SIGNAL_OP;
    if (!(action.sa_flags & SA_SIGINFO) && action.sa_handler == SIG_IGN)
        return 0;
    // The handler takes the signal number only, so the three-argument form is switched off.
    action.sa_flags &= ~SA_SIGINFO;
    action.sa_handler = handler;
    if (sigaction(sig, &action, nullptr) != 0)
        return ERR_SIGNAL_OP;
    return 0;
}

int install_crash_handlers() {
    // The first backtrace() loads the unwinder, which allocates; do it now rather than in a crash.
    void* frames[2];
    backtrace(frames, 2);
    for (int sig : {SIGILL, SIGABRT, SIGBUS, SIGSEGV, SIGSYS, SIGPIPE}) {
        int retval = set_signal_handler_unless_ignored(sig, tavro_catch_signal);
        if (retval)
            return retval;
    }
    return 0;
}

void set_crash_exit_code(int status) {
    crash_exit_code = status;
}

namespace {

// Opened as fopen's "a" would, then moved onto descriptor 2 so that stderr and every child
// process write to it. Returns 0, or ERR_FOPEN with standard error left where it was.
int reopen_standard_error() {
    int fd = open(stderr_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0)
        return ERR_FOPEN;
    fflush(stderr);
    if (fd != STDERR_FILENO) {
        int moved = dup2(fd, STDERR_FILENO);
        close(fd);
        if (moved < 0)
            return ERR_FOPEN;
    } else if (fcntl(fd, F_SETFD, 0) != 0) {
        // Started with descriptor 2 closed, the file landed on it: it must stay open and, like
        // a dup2 copy, be inherited by child processes.
        return ERR_FOPEN;
    }
    clearerr(stderr);
    return 0;
}

}  // namespace

int setup_diagnostics() {
    if (initialised)
        return ERR_INVALID_PARAM;
    initialised = true;
    snprintf(stderr_path, sizeof(stderr_path), "%s.txt", "stderr");
    int reopened = reopen_standard_error();
    setvbuf(stderr, nullptr, _IONBF, 0);
    // Installed either way: a crash still gets its report and its status.
    if (install_crash_handlers())
        return ERR_SIGNAL_OP;
    return reopened;
}

int tavro_end_diagnostics() {
    initialised = false;
    return 0;
}

bool tavro_diagnostics_started() {
    return initialised;
}

char* api_log_prefix(char* buf, size_t size) {
    if (size == 0)
        return buf;
    double now = now_seconds();
    if (now < 0) {
        copy_bounded(buf, "time() failed", size);
        return buf;
    }
    time_t t = static_cast<time_t>(now);
    struct tm local;
    if (!localtime_r(&t, &local)) {
        copy_bounded(buf, "localtime() failed", size);
        return buf;
    }
    char clock_text[255];
    if (strftime(clock_text, sizeof(clock_text), "%H:%M:%S", &local) == 0) {
        copy_bounded(buf, "strftime() failed", size);
        return buf;
    }
    if (snprintf(buf, size, "%s (%d):", clock_text, static_cast<int>(getpid())) < 0) {
        copy_bounded(buf, "sprintf() failed", size);
    }
    return buf;
}

void api_log(const char* format, ...) {
    char line[2048];
    api_log_prefix(line, sizeof(line));
    size_t used = strlen(line);
    if (used + 1 < sizeof(line)) {
        line[used++] = ' ';
        va_list args;
        va_start(args, format);
        vsnprintf(line + used, sizeof(line) - used, format, args);
        va_end(args);
    }
    // One write per line, so that the two threads' lines do not interleave.
    fputs(line, stderr);
}
