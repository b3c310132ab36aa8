#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "lib/error_numbers.h"
#include "lib/file_helpers.h"
#include "tests/api/api_fixture.h"

namespace {

struct Startup : API_FIXTURE {
    API_OPTIONS driver_options() const {
        API_OPTIONS options;
        options.main_program = 1;
        options.check_heartbeat = 1;
        options.handle_control = 1;
        return options;
    }
    std::string stderr_text() { return slot.read("stderr.txt"); }
};

TEST_F(Startup, FallsBackToStandAloneWhenTheClientCannotBeReached) {
    const std::string period = "<checkpoint_period>120</checkpoint_period>\n";
    struct CASE {
        const char* name;
        std::string init_data;  // empty: no file
        const char* mmap_file;  // null: no file
        bool standalone;
        int32_t interval;
        const char* message;
        bool standalone_before = false;  // an earlier start-up fell back
    };
    const CASE cases[] = {
        {"no init data", "", nullptr, true, 300,
         "Can't open init data file - running in standalone mode"},
        {"unparsable", "<app_init_data>\n<slot>", nullptr, true, 300,
         "Can't parse init data file - running in standalone mode"},
        {"no shm_key", "<app_init_data>\n" + period + "</app_init_data>\n", nullptr, true, 120,
         "Can't set up shared mem: -1. Will run in standalone mode."},
        {"no mmap file", "<app_init_data>\n<shm_key>-1</shm_key>\n</app_init_data>\n", nullptr,
         true, 300, "Can't set up shared mem: -1. Will run in standalone mode."},
        {"empty mmap file", "<app_init_data>\n<shm_key>-1</shm_key>\n</app_init_data>\n", "", true,
         300, "Can't set up shared mem: -1. Will run in standalone mode."},
        {"mmap file", "<app_init_data>\n<shm_key>-1</shm_key>\n" + period + "</app_init_data>\n",
         "8192", false, 120, ""},
        {"earlier fall-back",
         "<app_init_data>\n<shm_key>-1</shm_key>\n" + period + "</app_init_data>\n", "8192", true,
         120, "Standalone mode, so not using shared memory.", true},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* name : {INIT_DATA_FILE_NAME, MMAP_FILE_NAME, "stderr.txt"}) unlink(name);
        if (!c.init_data.empty()) {
            ASSERT_TRUE(slot.write(INIT_DATA_FILE_NAME, c.init_data));
        }
        if (c.mmap_file) {
            ASSERT_TRUE(slot.write(MMAP_FILE_NAME, std::string(atoi(c.mmap_file), '\0')));
        }
        const int ended = run_in_child([&] {
            tavro_status.suspended = 1;
            tavro_status.quit_requested = 1;
            tavro_status.reread_init_data = 1;
            timer_state.tick_count = 42;
            api_state.standalone = c.standalone_before;
            API_OPTIONS options = driver_options();
            ASSERT_EQ(0, api_startup_core(&options));
            EXPECT_TRUE(tavro_diagnostics_started());
            EXPECT_EQ(c.standalone, tavro_standalone());
            EXPECT_EQ(c.standalone, api_state.segment == nullptr);
            EXPECT_EQ(c.standalone ? 0 : 1, api_state.options.check_heartbeat);
            EXPECT_EQ(1, api_state.options.handle_control);
            EXPECT_EQ(c.interval, api_state.checkpoint_countdown);
            EXPECT_EQ(342, timer_state.heartbeat_deadline);
            EXPECT_EQ(0, tavro_status.suspended);
            EXPECT_EQ(0, tavro_status.quit_requested);
            EXPECT_EQ(1, tavro_status.reread_init_data);  // not the start-up's to clear
            EXPECT_TRUE(slot_lock().held);
        });
        EXPECT_EQ(0, ended);
        std::string log = stderr_text();
        if (*c.message) {
            EXPECT_NE(std::string::npos, log.find(std::string("): ") + c.message + "\n")) << log;
        } else {
            EXPECT_EQ("", log);
        }
    }
}

TEST_F(Startup, OnlyTheSlotOwnerTakesTheLock) {
    const int ended = run_in_child([&] {
        API_OPTIONS options = driver_options();
        options.main_program = 0;
        ASSERT_EQ(0, api_startup_core(&options));
        EXPECT_FALSE(slot.exists(LOCK_FILE_NAME));
    });
    EXPECT_EQ(0, ended);
    const int ended_again = run_in_child([&] {
        API_OPTIONS options = driver_options();
        ASSERT_EQ(0, api_startup_core(&options));
        EXPECT_TRUE(slot.exists(LOCK_FILE_NAME));
    });
    EXPECT_EQ(0, ended_again);
}

TEST_F(Startup, BusySlotWaits35sOnceThenExitsTemporarily) {
    EXCLUSIVE_FILE_LOCK first_copy;
    ASSERT_EQ(0, first_copy.acquire(LOCK_FILE_NAME));
    const int ended = run_in_child([&] {
        RECORDING_CLOCK recording;
        API_OPTIONS options = driver_options();
        api_startup_core(&options);
        _exit(99);  // not reached: the temporary exit ends the process
    });
    EXPECT_EQ(0, ended);
    EXPECT_EQ("35\n", slot.read("sleeps.txt"));
    EXPECT_EQ("600\nWaiting to acquire lock\n", slot.read(TEMPORARY_EXIT_MARKER_NAME));
    std::string log = stderr_text();
    const std::string busy = std::to_string(ERR_FCNTL);
    EXPECT_NE(std::string::npos,
              log.find("): Can't acquire lockfile (" + busy + ") - waiting 35s\n"));
    EXPECT_NE(std::string::npos, log.find("): Can't acquire lockfile (" + busy + ") - exiting\n"));
    EXPECT_TRUE(first_copy.held);
    EXPECT_TRUE(slot.exists(LOCK_FILE_NAME));  // the first copy's lock file stays
}

TEST_F(Startup, BusySlotEndsEvenWhenTheMarkerCannotBeWritten) {
    EXCLUSIVE_FILE_LOCK first_copy;
    ASSERT_EQ(0, first_copy.acquire(LOCK_FILE_NAME));
    ASSERT_EQ(0, mkdir(slot.file(TEMPORARY_EXIT_MARKER_NAME).c_str(), 0755));
    const int ended = run_in_child([&] {
        API_OPTIONS options = driver_options();
        api_startup_core(&options);
        _exit(99);  // running on beside the first copy would be the fault
    });
    EXPECT_EQ(0, ended);
    EXPECT_TRUE(slot.exists(LOCK_FILE_NAME));
}

TEST_F(Startup, LockFreedDuringTheWaitIsTaken) {
    EXCLUSIVE_FILE_LOCK first_copy;
    ASSERT_EQ(0, first_copy.acquire(LOCK_FILE_NAME));
    int asleep[2], woken[2];
    ASSERT_EQ(0, pipe(asleep));
    ASSERT_EQ(0, pipe(woken));
    fflush(stdout);
    pid_t child = fork();
    if (child == 0) {
        // The 35 s wait tells the parent and lasts until the parent has let go of the lock.
        struct HANDSHAKE_CLOCK : FAKE_CLOCK {
            int tell, wait_for;
            void sleep(double) override {
                char c = 's';
                if (write(tell, &c, 1) != 1 || read(wait_for, &c, 1) != 1)
                    _exit(3);
            }
        } handshake;
        handshake.tell = asleep[1];
        handshake.wait_for = woken[0];
        API_OPTIONS options = driver_options();
        if (api_startup_core(&options) != 0)
            _exit(2);
        _exit(slot_lock().held ? 0 : 1);
    }
    char c;
    ASSERT_EQ(1, read(asleep[0], &c, 1));
    close(first_copy.handle);  // the first copy ends; its lock goes with its descriptor
    first_copy.handle = -1;
    first_copy.held = false;
    ASSERT_EQ(1, write(woken[1], "w", 1));
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    EXPECT_FALSE(slot.exists(TEMPORARY_EXIT_MARKER_NAME));
    for (int fd : {asleep[0], asleep[1], woken[0], woken[1]}) close(fd);
}

TEST_F(Startup, StartsTheTimerThreadAndTheTenthSecondAlarm) {
    const int ended = run_in_child([&] {
        install_clock(nullptr);  // the timer thread runs for real here
        API_OPTIONS options = driver_options();
        ASSERT_EQ(0, tavro_startup_with_options(&options));
        EXPECT_TRUE(tavro_standalone());
        struct itimerval timer;
        ASSERT_EQ(0, getitimer(ITIMER_REAL, &timer));
        EXPECT_EQ(0, timer.it_interval.tv_sec);
        EXPECT_EQ(100000, timer.it_interval.tv_usec);
        struct sigaction action;
        sigaction(SIGALRM, nullptr, &action);
        EXPECT_EQ(reinterpret_cast<void*>(alarm_handler),
                  reinterpret_cast<void*>(action.sa_handler));
        EXPECT_TRUE(action.sa_flags & SA_RESTART);
        // Stop the alarm before the child's checks are reported.
        struct itimerval off = {};
        setitimer(ITIMER_REAL, &off, nullptr);
    });
    EXPECT_EQ(0, ended);
}

}  // namespace
