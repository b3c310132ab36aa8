#include <gtest/gtest.h>
#include <signal.h>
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
        bool notice;
        const char* contents;
    };
    const CASE cases[] = {
        {86400, nullptr, false, "86400\n"},
        {86400, nullptr, true, "86400\n"},  // a notice needs a reason
        {600, "Waiting to acquire lock", false, "600\nWaiting to acquire lock\n"},
        {60, "VM hypervisor failed to enter an online state in a timely fashion.", true,
         "60\nVM hypervisor failed to enter an online state in a timely fashion.\nnotice\n"},
    };
    ASSERT_TRUE(slot.write(TEMPORARY_EXIT_MARKER_NAME, "old contents that are longer\n"));
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.contents);
        const int ended = run(1, [&] { tavro_temporary_exit(c.delay, c.reason, c.notice); });
        EXPECT_EQ(0, ended);
        EXPECT_EQ(c.contents, slot.read(TEMPORARY_EXIT_MARKER_NAME));
        EXPECT_FALSE(slot.exists(LOCK_FILE_NAME));
        EXPECT_FALSE(slot.exists(FINISH_MARKER_NAME));
    }
}

TEST_F(Finish, TemporaryExitReturnsWhenTheMarkerCannotBeCreated) {
    ASSERT_EQ(0, mkdir(slot.file(TEMPORARY_EXIT_MARKER_NAME).c_str(), 0755));
    EXPECT_EQ(ERR_FOPEN, tavro_temporary_exit(86400, "reason", false));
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
