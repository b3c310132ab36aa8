#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <string>

#include "lib/error_numbers.h"
#include "lib/file_helpers.h"
#include "tests/api/api_fixture.h"

namespace {

struct Finish : API_FIXTURE {
    // In a child: the slot lock taken as start-up does for the slot owner, then `body`.
    int run(int32_t main_program, const std::function<void()>& body) {
        return run_in_child([&] {
            RECORDING_CLOCK recording;
            api_state.options.main_program = main_program;
            if (main_program) {
                ASSERT_EQ(0, slot_lock().acquire(LOCK_FILE_NAME));
            }
            body();
        });
    }
};

TEST_F(Finish, FinishMarkerOnlyForTheSlotOwnerWithStatusZero) {
    struct CASE {
        int32_t main_program;
        int status;
        bool marker;
    };
    const CASE cases[] = {{1, 0, true}, {1, 1, false}, {0, 0, false}, {1, 196, false}};
    for (const CASE& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.main_program << " " << c.status);
        unlink(FINISH_MARKER_NAME);
        unlink("sleeps.txt");
        ::testing::internal::CaptureStderr();
        const int ended = run(c.main_program, [&] { tavro_finish(c.status); });
        EXPECT_EQ(c.status, ended);
        std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(std::string::npos,
                  log.find("): called tavro_finish(" + std::to_string(c.status) + ")\n"));
        EXPECT_EQ(c.marker, slot.exists(FINISH_MARKER_NAME));
        if (c.marker) {
            EXPECT_EQ("", slot.read(FINISH_MARKER_NAME));
        }
        EXPECT_EQ("2\n", slot.read("sleeps.txt"));  // the timer thread is given 2 s to stop
        EXPECT_FALSE(slot.exists(LOCK_FILE_NAME));
    }
}

TEST_F(Finish, StatusWhoseLowByteIsZeroFinishesWith194) {
    struct CASE {
        int status;
        int ended;      // what the client sees
        bool replaced;  // logged with the original in hex
    };
    const CASE cases[] = {
        {static_cast<int>(0x80BB0100u), 194, true}, {256, 194, true}, {-256, 194, true},
        {static_cast<int>(0x80004005u), 5, false},  {0, 0, false},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.status);
        unlink(FINISH_MARKER_NAME);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(c.ended, run(1, [&] { tavro_finish(c.status); }));
        std::string log = ::testing::internal::GetCapturedStderr();
        char hex[16];
        snprintf(hex, sizeof(hex), "0x%08X", static_cast<unsigned>(c.status));
        EXPECT_EQ(c.replaced, log.find(std::string("): Exit status ") + hex +
                                       " has a low byte of 0, which the client reads as "
                                       "success; finishing with 194\n") != std::string::npos)
            << log;
        EXPECT_EQ(c.ended == 0, slot.exists(FINISH_MARKER_NAME));
    }
}

TEST_F(Finish, FinishStopsTheTimerBeforeWaiting) {
    // Status 1 from the sleep when the order is wrong; otherwise tavro_finish's own status.
    const int ended = run(1, [] {
        struct CHECKING_CLOCK : FAKE_CLOCK {
            void sleep(double) override {
                if (!timer_state.finish_started || timer_state.timer_stopped)
                    _exit(1);
            }
        } checking;
        tavro_finish(ERR_FOPEN);
    });
    EXPECT_EQ(ERR_FOPEN & 0xff, ended);
}

TEST_F(Finish, TemporaryExitMarkerLayout) {
    struct CASE {
        int delay;
        const char* reason;
        EXIT_NOTICE notice;
        const char* contents;
        const char* line;  // what the log says of it
    };
    const CASE cases[] = {
        {86400, nullptr, NO_NOTICE, "86400\n",
         "Temporary exit: the client runs the job again in 86400 s\n"},
        {86400, nullptr, SHOW_NOTICE, "86400\n",  // a notice needs a reason
         "Temporary exit: the client runs the job again in 86400 s\n"},
        {600, "Waiting to acquire lock", NO_NOTICE, "600\nWaiting to acquire lock\n",
         "Temporary exit: the client runs the job again in 600 s: Waiting to acquire lock\n"},
        {60, "VM hypervisor failed to enter an online state in a timely fashion.", SHOW_NOTICE,
         "60\nVM hypervisor failed to enter an online state in a timely fashion.\nnotice\n",
         "Temporary exit: the client runs the job again in 60 s: VM hypervisor failed to enter an "
         "online state in a timely fashion.\n"},
    };
    ASSERT_TRUE(slot.write(TEMPORARY_EXIT_MARKER_NAME, "old contents that are longer\n"));
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.contents);
        ::testing::internal::CaptureStderr();
        const int ended = run(1, [&] { tavro_temporary_exit(c.delay, c.reason, c.notice); });
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(0, ended);
        EXPECT_NE(std::string::npos, log.find(c.line)) << log;
        EXPECT_EQ(c.contents, slot.read(TEMPORARY_EXIT_MARKER_NAME));
        EXPECT_FALSE(slot.exists(LOCK_FILE_NAME));
        EXPECT_FALSE(slot.exists(FINISH_MARKER_NAME));
    }
}

// A marker that cannot be written is tried once more a second later; failing again, the job
// ends with a non-zero status, never with the 0 that could pass for a finished job.
TEST_F(Finish, UnwritableMarkerIsRetriedOnceThenEndsWith196) {
    struct OBSTACLE_CLOCK : RECORDING_CLOCK {
        bool clear_on_wait = false;  // the obstacle goes away during the wait
        void sleep(double seconds) override {
            RECORDING_CLOCK::sleep(seconds);
            if (clear_on_wait)
                rmdir(TEMPORARY_EXIT_MARKER_NAME);
        }
    };
    struct CASE {
        const char* name;
        bool directory;  // tavro_temporary_exit is a directory: it cannot be replaced
        bool disk_full;  // the file-size limit stops the write at its flush
        bool clears;
        int status;
    };
    const CASE cases[] = {
        {"directory", true, false, false, TEMPORARY_EXIT_FAILED},
        {"disk full", false, true, false, TEMPORARY_EXIT_FAILED},
        {"written on the retry", true, false, true, 0},
    };
    // Longer than the file-size limit, which the log line (in a file too) stays within.
    const std::string reason(1000, 'r');
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* name : {TEMPORARY_EXIT_MARKER_NAME, "sleeps.txt"}) {
            unlink(name);
            rmdir(name);
        }
        if (c.directory) {
            ASSERT_EQ(0, mkdir(TEMPORARY_EXIT_MARKER_NAME, 0755));
        }
        ::testing::internal::CaptureStderr();
        const int ended = run(1, [&] {
            OBSTACLE_CLOCK obstacle;
            obstacle.clear_on_wait = c.clears;
            if (c.disk_full) {
                signal(SIGXFSZ, SIG_IGN);
                struct rlimit limit = {512, 512};
                ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &limit));
            }
            tavro_temporary_exit(86400, reason.c_str(), NO_NOTICE);
        });
        std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(c.status, ended);
        EXPECT_EQ("1\n", slot.read("sleeps.txt"));
        EXPECT_FALSE(slot.exists(LOCK_FILE_NAME));
        EXPECT_FALSE(slot.exists(FINISH_MARKER_NAME));
        EXPECT_FALSE(slot.exists("tavro_temporary_exit.tmp"));
        const bool failed = c.status != 0;
        EXPECT_EQ(failed, log.find("): Error: could not write 'tavro_temporary_exit': ") !=
                              std::string::npos)
            << log;
        EXPECT_EQ(failed, log.find("; exiting with status 196 instead of a temporary exit\n") !=
                              std::string::npos);
        if (!c.directory || c.clears) {
            // No half-written marker: either the whole one or none.
            EXPECT_EQ(failed ? "" : "86400\n" + reason + "\n",
                      slot.read(TEMPORARY_EXIT_MARKER_NAME));
            EXPECT_EQ(!failed, slot.exists(TEMPORARY_EXIT_MARKER_NAME));
        }
    }
}

// The client takes a 196 for a failed job and does not run it again: the application's handler
// removes what such a job must not leave behind, just before the end. A temporary exit that
// succeeds does not run it.
static void note_handler_ran(void* context) {
    FILE* f = fopen(static_cast<const char*>(context), "w");
    if (f)
        fclose(f);
}

TEST_F(Finish, AFailedTemporaryExitRunsTheApplicationsHandlerFirst) {
    for (bool fails : {true, false}) {
        SCOPED_TRACE(fails);
        unlink("handler_ran");
        rmdir(TEMPORARY_EXIT_MARKER_NAME);
        unlink(TEMPORARY_EXIT_MARKER_NAME);
        if (fails) {
            ASSERT_EQ(0, mkdir(TEMPORARY_EXIT_MARKER_NAME, 0755));
        }
        ::testing::internal::CaptureStderr();
        const int ended = run(1, [&] {
            static char name[] = "handler_ran";
            tavro_set_failed_temporary_exit_handler(note_handler_ran, name);
            tavro_temporary_exit(86400, "reason", NO_NOTICE);
        });
        ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(fails ? TEMPORARY_EXIT_FAILED : 0, ended);
        EXPECT_EQ(fails, slot.exists("handler_ran"));
    }
}

TEST_F(Finish, LockIsKeptWhenTheSlotOwnerIsSomeoneElse) {
    // With main_program off the lock file belongs to another process of the slot.
    ASSERT_TRUE(slot.write(LOCK_FILE_NAME, ""));
    const int ended = run(0, [] { final_exit(3); });
    EXPECT_EQ(3, ended);
    EXPECT_TRUE(slot.exists(LOCK_FILE_NAME));
}

TEST_F(Finish, CrashDuringTheExitEndsWithTheJobsStatus) {
    const int ended = run(0, [] {
        ASSERT_EQ(0, setup_diagnostics());
        atexit([] { raise(SIGSEGV); });  // a fault while the process is ending
        final_exit(42);
    });
    EXPECT_EQ(42, ended);
    EXPECT_NE(std::string::npos, slot.read("stderr.txt").find("SIGSEGV: segmentation violation"));
}

}  // namespace
