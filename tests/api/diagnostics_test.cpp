/*
 * Checks the redirection of standard error to stderr.txt, the signal handlers and the log prefix.
 * Setting up diagnostics changes descriptors and signal actions for the whole process, and a crash
 * ends it, so those cases run in a forked child. The parent then judges the child's exit status
 * and the files it left in the slot directory. A check that fails inside the child reaches the
 * parent only as status 1, which is why the parent compares the status too. The log prefix is
 * tested in-process, under a fake clock and a fixed time zone.
 */
#include "api/diagnostics.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string>

#include "lib/error_numbers.h"
#include "tests/api/api_fixture.h"

namespace {

struct Diagnostics : ::testing::Test {
    // Must stay declared before in_slot, whose initialiser reads slot.path.
    TEMP_DIR slot{"diag"};
    SCOPED_CHDIR in_slot{slot.path};

    // In a child: diagnostics set up, then `body`. stderr.txt holds what the child wrote.
    int run(const std::function<void()>& body) {
        return run_in_child([&] {
            // A failed ASSERT returns from this lambda only: body is skipped, and run_in_child
            // turns the recorded failure into exit status 1.
            ASSERT_EQ(0, setup_diagnostics());
            body();
        });
    }
    std::string stderr_text() { return slot.read("stderr.txt"); }
};

TEST_F(Diagnostics, StandardErrorIsAppendedToStderrTxtAndStandardOutputStays) {
    // Two children in turn share the same files, so the second shows that stderr.txt is appended
    // to and not truncated.
    for (const char* word : {"first", "second"}) {
        const int ended = run_in_child([&] {
            int out = open("stdout.txt", O_WRONLY | O_CREAT | O_APPEND, 0644);
            ASSERT_GE(out, 0);
            dup2(out, STDOUT_FILENO);
            close(out);
            ASSERT_EQ(0, setup_diagnostics());
            EXPECT_TRUE(tavro_diagnostics_started());
            fprintf(stderr, "%s to stderr\n", word);
            // This text may still sit in the stdio buffer; it reaches the file because
            // run_in_child flushes stdout before _exit, which would not.
            printf("%s to stdout\n", word);
        });
        EXPECT_EQ(0, ended);
    }
    EXPECT_EQ("first to stderr\nsecond to stderr\n", stderr_text());
    EXPECT_EQ("first to stdout\nsecond to stdout\n", slot.read("stdout.txt"));
}

TEST_F(Diagnostics, StartedWithoutStandardErrorStillLogsToStderrTxt) {
    const int ended = run_in_child([] {
        close(STDERR_FILENO);  // stderr.txt is then opened on descriptor 2 itself
        ASSERT_EQ(0, setup_diagnostics());
        fprintf(stderr, "logged\n");
        // dup2 clears close-on-exec on its copy, but a file opened directly on descriptor 2 keeps
        // the flag it was opened with, so this path needs its own check.
        int flags = fcntl(STDERR_FILENO, F_GETFD);
        ASSERT_GE(flags, 0);
        EXPECT_EQ(0, flags & FD_CLOEXEC);  // child processes write there too
    });
    EXPECT_EQ(0, ended);
    EXPECT_EQ("logged\n", stderr_text());
}

TEST_F(Diagnostics, SecondSetUpFailsAndEndOnlyClearsTheFlag) {
    const int ended = run([] {
        // run has already set diagnostics up in this child, so this is the second call.
        EXPECT_EQ(ERR_INVALID_PARAM, setup_diagnostics());
        EXPECT_EQ(0, tavro_end_diagnostics());
        EXPECT_FALSE(tavro_diagnostics_started());
        // Ending diagnostics does not give the old standard error back: this line must still land
        // in stderr.txt.
        fprintf(stderr, "still redirected\n");
    });
    EXPECT_EQ(0, ended);
    EXPECT_EQ("still redirected\n", stderr_text());
}

TEST_F(Diagnostics, UnopenableStderrTxtKeepsStandardErrorAndStillInstallsHandlers) {
    ASSERT_EQ(0, mkdir(slot.file("stderr.txt").c_str(), 0755));  // cannot be opened as a file
    const int ended = run_in_child([] {
        // Stands in for the standard error a parent process would hand down, so that the test can
        // read what is written to it after the failed redirection.
        int inherited = open("inherited.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(inherited, 0);
        dup2(inherited, STDERR_FILENO);
        close(inherited);
        EXPECT_EQ(ERR_FOPEN, setup_diagnostics());
        fprintf(stderr, "still here\n");
        struct sigaction action;
        // A null new action only queries the current one. The error returned above must not have
        // kept the handlers from being installed.
        sigaction(SIGSEGV, nullptr, &action);
        EXPECT_EQ(reinterpret_cast<void*>(tavro_catch_signal),
                  reinterpret_cast<void*>(action.sa_handler));
    });
    EXPECT_EQ(0, ended);
    EXPECT_EQ("still here\n", slot.read("inherited.txt"));
}

// A real fault on a page that cannot be touched.
void touch_forbidden_page() {
    // PROT_NONE makes the write below raise a genuine SIGSEGV, and volatile keeps the compiler
    // from dropping the store.
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    *static_cast<volatile char*>(page) = 1;
}

TEST_F(Diagnostics, FatalSignalsWriteTheirLineAStackTraceAndExit193) {
    struct CASE {
        const char* line;
        std::function<void()> crash;
    };
    // The handler must end the process itself. If it returned from SIGABRT, abort would still kill
    // the child and run_in_child would report 1000 plus the signal number.
    const CASE cases[] = {
        {"SIGSEGV: segmentation violation\n", touch_forbidden_page},
        {"SIGABRT: abort called\n", [] { abort(); }},
        {"SIGILL: illegal instruction\n", [] { raise(SIGILL); }},
        {"SIGBUS: bus error\n", [] { raise(SIGBUS); }},
        {"SIGSYS: system call given invalid argument\n", [] { raise(SIGSYS); }},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.line);
        // Each child appends to stderr.txt, so the previous case's text has to go before the
        // signal line can be expected at offset 0.
        unlink("stderr.txt");
        const int ended = run(c.crash);
        EXPECT_EQ(CRASH_EXIT_STATUS, ended);
        std::string text = stderr_text();
        ASSERT_EQ(0u, text.find(c.line)) << text;
        size_t header = text.find("Stack trace (");
        // The trace header follows the signal line directly, with nothing between them.
        ASSERT_EQ(strlen(c.line), header) << text;
        // atoi stops at the space after the number; the header is then rebuilt from that number
        // and compared in full.
        int frames = atoi(text.c_str() + header + strlen("Stack trace ("));
        EXPECT_GT(frames, 0);
        EXPECT_LE(frames, 64);
        std::string count_line = "Stack trace (" + std::to_string(frames) + " frames):\n";
        EXPECT_EQ(header, text.find(count_line)) << text;
        const std::string tail = "\nExiting...\n";
        ASSERT_GE(text.size(), tail.size());
        EXPECT_EQ(tail, text.substr(text.size() - tail.size()));
        // One line per frame between the header and the tail.
        std::string trace = text.substr(header + count_line.size());
        // The tail holds two newlines, one ending an empty line and one after "Exiting...". With 3
        // frames the count is 3 + 2 = 5.
        EXPECT_EQ(frames + 2, std::count(trace.begin(), trace.end(), '\n'));
    }
}

TEST_F(Diagnostics, CrashAfterTheExitSequenceStoredAStatusEndsWithIt) {
    const int ended = run([] {
        // The stored status replaces CRASH_EXIT_STATUS, while the signal line is still written.
        set_crash_exit_code(7);
        touch_forbidden_page();
    });
    EXPECT_EQ(7, ended);
    EXPECT_EQ(0u, stderr_text().find("SIGSEGV: segmentation violation\n"));
}

TEST_F(Diagnostics, SigpipeAndSighupAreReportedAndTheProgramGoesOn) {
    const int ended = run([] {
        int fds[2];
        ASSERT_EQ(0, pipe(fds));
        // With the read end closed, the write below raises SIGPIPE. The handler reports it and
        // returns, and the write then fails with EPIPE.
        close(fds[0]);
        errno = 0;
        EXPECT_EQ(-1, write(fds[1], "x", 1));
        EXPECT_EQ(EPIPE, errno);
        // Called as plain functions. Together with the real SIGPIPE that makes three report lines,
        // and the exact comparison below also rules out a stack trace for them.
        tavro_catch_signal(SIGHUP);
        tavro_catch_signal(SIGPIPE);
        fprintf(stderr, "went on\n");
    });
    EXPECT_EQ(0, ended);
    EXPECT_EQ(
        "SIGPIPE: write on a pipe with no reader\nSIGHUP: terminal line hangup\n"
        "SIGPIPE: write on a pipe with no reader\nwent on\n",
        stderr_text());
}

TEST_F(Diagnostics, UnknownAndInterruptSignalsEndTheProcess) {
    struct CASE {
        int sig;
        const char* line;
    };
    const CASE cases[] = {{40, "unknown signal 40\n"}, {SIGINT, "SIGINT: interrupt program\n"}};
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.line);
        unlink("stderr.txt");
        // The handler is called directly, without raising the signal. If it returned, the child
        // would end with 0 and the status check would fail.
        const int ended = run([&] { tavro_catch_signal(c.sig); });
        EXPECT_EQ(CRASH_EXIT_STATUS, ended);
        std::string text = stderr_text();
        EXPECT_EQ(0u, text.find(std::string(c.line) + "Stack trace (")) << text;
    }
}

TEST_F(Diagnostics, IgnoredSignalsStayIgnoredAndSigintIsLeftAlone) {
    const int ended = run_in_child([] {
        // Set before diagnostics, as a parent process could have left it; an ignored signal must
        // not gain a handler.
        signal(SIGPIPE, SIG_IGN);
        ASSERT_EQ(0, setup_diagnostics());
        struct sigaction action;
        sigaction(SIGPIPE, nullptr, &action);
        EXPECT_EQ(SIG_IGN, action.sa_handler);
        sigaction(SIGINT, nullptr, &action);
        EXPECT_NE(reinterpret_cast<void*>(tavro_catch_signal),
                  reinterpret_cast<void*>(action.sa_handler));
        for (int sig : {SIGILL, SIGABRT, SIGBUS, SIGSEGV, SIGSYS}) {
            sigaction(sig, nullptr, &action);
            EXPECT_EQ(reinterpret_cast<void*>(tavro_catch_signal),
                      reinterpret_cast<void*>(action.sa_handler))
                << sig;
        }
    });
    EXPECT_EQ(0, ended);
}

TEST_F(Diagnostics, HandlerReplacementKeepsMaskAndFlags) {
    const int ended = run_in_child([] {
        struct sigaction before = {};
        before.sa_handler = SIG_DFL;
        // Flags and a mask entry that are easy to recognise afterwards: only the handler may
        // change, so both flags and SIGUSR2 must still be there.
        before.sa_flags = SA_RESTART | SA_NODEFER;
        sigemptyset(&before.sa_mask);
        sigaddset(&before.sa_mask, SIGUSR2);
        ASSERT_EQ(0, sigaction(SIGUSR1, &before, nullptr));
        ASSERT_EQ(0, set_signal_handler_unless_ignored(SIGUSR1, tavro_catch_signal));
        struct sigaction after;
        sigaction(SIGUSR1, nullptr, &after);
        EXPECT_EQ(reinterpret_cast<void*>(tavro_catch_signal),
                  reinterpret_cast<void*>(after.sa_handler));
        EXPECT_TRUE(after.sa_flags & SA_RESTART);
        EXPECT_TRUE(after.sa_flags & SA_NODEFER);
        EXPECT_TRUE(sigismember(&after.sa_mask, SIGUSR2));
    });
    EXPECT_EQ(0, ended);
}

TEST(ApiLogPrefix, IsTimeOfDayAndProcessIdAlwaysTerminated) {
    FAKE_CLOCK clock;
    clock.time = 1700000000.75;  // 22:13:20 UTC
    const char* old_tz = getenv("TZ");
    // Copied because the setenv below may invalidate the pointer that getenv returned.
    std::string saved = old_tz ? old_tz : "";
    setenv("TZ", "UTC", 1);
    tzset();
    char buf[64];
    std::string expected = "22:13:20 (" + std::to_string(getpid()) + "):";
    EXPECT_EQ(expected, std::string(api_log_prefix(buf, sizeof(buf))));
    // Room for five characters and the terminator, so "22:13:20" is cut to "22:13". The '#'
    // filling would expose a missing terminator.
    char small[6];
    memset(small, '#', sizeof(small));
    EXPECT_EQ(std::string("22:13"), std::string(api_log_prefix(small, sizeof(small))));

    ::testing::internal::CaptureStderr();
    api_log("Can't set up shared mem: %d. Will run in standalone mode.\n", -1);
    EXPECT_EQ(expected + " Can't set up shared mem: -1. Will run in standalone mode.\n",
              ::testing::internal::GetCapturedStderr());
    // An unset TZ is not the same as an empty one, so the variable is removed again if it was not
    // there before.
    if (old_tz) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

}  // namespace
