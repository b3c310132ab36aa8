#pragma once
// Where the job's diagnostics go and what happens when it crashes: standard error is reopened on
// stderr.txt in the slot directory (appending, unbuffered), and a crash handler writes the
// signal's name and a stack trace there and ends the process with a fixed status. Set up once by
// the runtime's start-up on the main thread; the crash handler may run on any thread.
#include <cstddef>

// Status the crash handler exits with until the exit sequence stores the job's own status.
constexpr int CRASH_EXIT_STATUS = 193;

// Reopens standard error on stderr.txt (current directory; created when missing, appended to,
// unbuffered) and installs the crash handlers. Standard output is not touched.
// Returns 0; ERR_INVALID_PARAM when already set up; ERR_SIGNAL_OP when a handler cannot be
// installed; ERR_FOPEN when stderr.txt cannot be opened (standard error then stays where it was,
// unbuffered, and the handlers are installed all the same).
int setup_diagnostics();
// Marks the diagnostics as ended (nothing is closed or restored). Returns 0.
int tavro_end_diagnostics();
bool tavro_diagnostics_started();

// Installs tavro_catch_signal for SIGILL, SIGABRT, SIGBUS, SIGSEGV, SIGSYS and SIGPIPE, leaving
// alone any of them that is currently ignored. Primes the stack-trace machinery so that the
// first crash allocates nothing. Returns 0, or ERR_SIGNAL_OP when sigaction fails.
int install_crash_handlers();
// Replaces only the handler of `sig` (its mask and flags stay); does nothing when `sig` is
// currently ignored. Returns 0, or ERR_SIGNAL_OP when sigaction fails.
int set_signal_handler_unless_ignored(int sig, void (*handler)(int));
// The status the crash handler exits with from now on (the exit sequence stores the job's).
void set_crash_exit_code(int status);

// The crash handler. Async-signal-safe: writes with write(2) only and allocates nothing.
// SIGHUP and SIGPIPE: writes their line and returns. Every other signal: writes its line,
// "Stack trace (N frames):", the frames and "\nExiting...\n", then _exit with the crash status.
extern "C" void tavro_catch_signal(int sig);

// Writes the prefix of the runtime's log lines, "%H:%M:%S (pid):" in local time, into `buf`
// (always terminated within `size`) and returns it. On failure the buffer holds "time() failed",
// "localtime() failed", "strftime() failed" or "sprintf() failed". Any thread.
char* api_log_prefix(char* buf, size_t size);

// Writes one runtime log line to standard error: the prefix, a blank and the formatted message
// (which carries its own line end). Any thread.
void api_log(const char* format, ...) __attribute__((format(printf, 1, 2)));
