#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "lib/error_numbers.h"
#include "lib/file_helpers.h"
#include "tests/api/api_fixture.h"

namespace {

// The driver's options switch on the slot lock, the heartbeat check and the control messages, so a
// test changes just the option it is about. Start-up redirects standard error to stderr.txt in the
// slot, which the parent reads once the child has ended.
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

// An unreachable client is no error: start-up logs one line and goes on stand-alone. Stand-alone
// follows from missing or unparsable init data, from a missing key, from a mapped file that is
// missing or empty, or from an earlier fall-back, which holds even when everything needed is
// there.
TEST_F(Startup, FallsBackToStandAloneWhenTheClientCannotBeReached) {
    const std::string period = "<checkpoint_period>120</checkpoint_period>\n";
    struct CASE {
        const char* name;
        std::string init_data;  // empty: no file
        // The size of the file as decimal text: "8192" gives a file of that many zero bytes, while
        // "" converts to 0 and gives a file that exists but is empty, which differs from null.
        const char* mmap_file;  // null: no file
        bool standalone;
        // The checkpoint period is kept whenever the init data could be parsed, even if the job
        // then falls back, so the case without shm_key expects 120. Without a usable period it is
        // 300.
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
        // The cases share one slot, so leftovers of the last one would decide the next.
        for (const char* name : {INIT_DATA_FILE_NAME, MMAP_FILE_NAME, "stderr.txt"}) unlink(name);
        if (!c.init_data.empty()) {
            ASSERT_TRUE(slot.write(INIT_DATA_FILE_NAME, c.init_data));
        }
        if (c.mmap_file) {
            ASSERT_TRUE(slot.write(MMAP_FILE_NAME, std::string(atoi(c.mmap_file), '\0')));
        }
        const int ended = run_in_child([&] {
            // These values are set before the start-up so that the checks below show what it
            // resets and what it leaves. Starting from tick 42 shows that the heartbeat deadline
            // counts from the current tick: 42 + 300 = 342.
            tavro_status.suspended = 1;
            tavro_status.quit_requested = 1;
            tavro_status.reread_init_data = 1;
            timer_state.tick_count = 42;
            api_state.standalone = c.standalone_before;
            API_OPTIONS options = driver_options();
            api_startup_core(&options);
            EXPECT_TRUE(tavro_diagnostics_started());
            EXPECT_EQ(c.standalone, tavro_standalone());
            EXPECT_EQ(c.standalone, api_state.segment == nullptr);
            // Stand-alone there is no one to send heartbeats, so that check is switched off
            // although the options asked for it; the control option stays as given.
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
            // A start-up that reaches the client must log nothing at all.
            EXPECT_EQ("", log);
        }
    }
}

// main_program decides who locks the slot. The run without it comes first, because the second one
// creates the lock file.
TEST_F(Startup, OnlyTheSlotOwnerTakesTheLock) {
    const int ended = run_in_child([&] {
        API_OPTIONS options = driver_options();
        options.main_program = 0;
        api_startup_core(&options);
        EXPECT_FALSE(slot.exists(LOCK_FILE_NAME));
    });
    EXPECT_EQ(0, ended);
    const int ended_again = run_in_child([&] {
        API_OPTIONS options = driver_options();
        api_startup_core(&options);
        EXPECT_TRUE(slot.exists(LOCK_FILE_NAME));
    });
    EXPECT_EQ(0, ended_again);
}

// The parent holds the lock throughout, so both tries of the child fail: it waits once, tries
// again, then writes the marker with a delay of 600 and the reason, and ends with status 0.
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
    // The recording clock writes down each sleep, so a single line proves a single wait.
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
    // A directory in the marker's place makes writing the marker fail, whatever the user's rights.
    // The process must still end, with a status of its own, since another copy holds the slot.
    ASSERT_EQ(0, mkdir(slot.file(TEMPORARY_EXIT_MARKER_NAME).c_str(), 0755));
    const int ended = run_in_child([&] {
        API_OPTIONS options = driver_options();
        api_startup_core(&options);
        _exit(99);  // running on beside the first copy would be the fault
    });
    EXPECT_EQ(TEMPORARY_EXIT_FAILED, ended);
    EXPECT_TRUE(slot.exists(LOCK_FILE_NAME));
}

// The first try must fail and the second succeed, so the lock has to be released during the wait.
// Two pipes force that order without real time: the child reports its sleep on one and stays
// asleep until the parent answers on the other.
TEST_F(Startup, LockFreedDuringTheWaitIsTaken) {
    EXCLUSIVE_FILE_LOCK first_copy;
    ASSERT_EQ(0, first_copy.acquire(LOCK_FILE_NAME));
    int asleep[2], woken[2];
    ASSERT_EQ(0, pipe(asleep));
    ASSERT_EQ(0, pipe(woken));
    // Text still buffered at the fork would be printed by both processes.
    fflush(stdout);
    pid_t child = fork();
    if (child == 0) {
        // The 35 s wait tells the parent and lasts until the parent has let go of the lock.
        struct HANDSHAKE_CLOCK : FAKE_CLOCK {
            int tell, wait_for;
            void sleep(double) override {
                char c = 's';
                // Runs in place of the 35 s wait: one byte out, then a blocking read until the
                // parent has released the lock. Status 3 marks a broken handshake, apart from the
                // 0 and 1 for the lock result.
                if (write(tell, &c, 1) != 1 || read(wait_for, &c, 1) != 1)
                    _exit(3);
            }
        } handshake;
        handshake.tell = asleep[1];
        handshake.wait_for = woken[0];
        API_OPTIONS options = driver_options();
        api_startup_core(&options);
        _exit(slot_lock().held ? 0 : 1);
    }
    char c;
    // Returns once the child sleeps, that is, after its first try for the lock has failed.
    ASSERT_EQ(1, read(asleep[0], &c, 1));
    close(first_copy.handle);  // the first copy ends; its lock goes with its descriptor
    // The object is brought in line with the closed descriptor, whose number the system may hand
    // out again.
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

TEST_F(Startup, UnopenableStderrTxtKeepsTheInheritedStandardErrorAndStartsUp) {
    // A directory of that name cannot be opened for writing, so the redirection fails.
    ASSERT_EQ(0, mkdir(slot.file("stderr.txt").c_str(), 0755));
    ASSERT_TRUE(slot.write(INIT_DATA_FILE_NAME,
                           "<app_init_data>\n<shm_key>-1</shm_key>\n"
                           "<checkpoint_period>120</checkpoint_period>\n</app_init_data>\n"));
    ASSERT_TRUE(slot.write(MMAP_FILE_NAME, std::string(8192, '\0')));
    const int ended = run_in_child([&] {
        // Standard error is pointed at a file of the test's own before the start-up; the parent
        // can then read what was logged to the inherited descriptor.
        int inherited = open("inherited.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(inherited, 0);
        dup2(inherited, STDERR_FILENO);
        close(inherited);
        API_OPTIONS options = driver_options();
        api_startup_core(&options);
        EXPECT_TRUE(slot_lock().held);
        EXPECT_FALSE(tavro_standalone());
        EXPECT_NE(nullptr, api_state.segment);
        EXPECT_EQ(120, api_state.checkpoint_countdown);
        EXPECT_EQ(300, timer_state.heartbeat_deadline);
        struct sigaction action;
        sigaction(SIGSEGV, nullptr, &action);
        // The crash handler has to be in place even though the log file could not be opened.
        EXPECT_EQ(reinterpret_cast<void*>(tavro_catch_signal),
                  reinterpret_cast<void*>(action.sa_handler));
    });
    EXPECT_EQ(0, ended);
    EXPECT_NE(std::string::npos,
              slot.read("inherited.txt")
                  .find("): Can't open stderr.txt - logging to the inherited standard error\n"));
}

// A message of an earlier run that was never announced would keep every later one waiting.
TEST_F(Startup, LeftoverTrickleIsAnnouncedOnlyWhenAttached) {
    ASSERT_TRUE(slot.write(MMAP_FILE_NAME, std::string(8192, '\0')));
    ASSERT_TRUE(slot.write(TRICKLE_UP_FILE_NAME, "<variety>v</variety>\nleft behind"));
    for (bool attached : {true, false}) {
        SCOPED_TRACE(attached);
        unlink("stderr.txt");
        // The mapped file stays for both runs, so the missing init data alone makes the second one
        // stand-alone.
        unlink(INIT_DATA_FILE_NAME);
        if (attached) {
            ASSERT_TRUE(slot.write(INIT_DATA_FILE_NAME,
                                   "<app_init_data>\n<shm_key>-1</shm_key>\n</app_init_data>\n"));
        }
        const int ended = run_in_child([&] {
            API_OPTIONS options = driver_options();
            api_startup_core(&options);
            EXPECT_EQ(attached, !tavro_standalone());
            // Start-up only marks the message as pending and logs it.
            EXPECT_EQ(attached, api_state.trickle_up_pending.load());
        });
        EXPECT_EQ(0, ended);
        EXPECT_EQ(attached, stderr_text().find("): Announcing the trickle_up.xml left by an "
                                               "earlier run\n") != std::string::npos);
    }
}

// Takes the place of pthread_create. Like the real call it returns the error number and leaves
// errno alone, which is why the log must show EAGAIN itself.
int refuse_thread(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) {
    return EAGAIN;
}

// Without its timer thread the job would run with no control by the client.
TEST_F(Startup, TimerThreadThatCannotStartEndsTheJobWithATemporaryExit) {
    const int ended = run_in_child([&] {
        API_OPTIONS options = driver_options();
        api_startup_core(&options);
        // The lock must be held here, or its absence after the exit would not show that the
        // temporary exit released it.
        ASSERT_TRUE(slot_lock().held);
        start_timer_thread(refuse_thread);
        _exit(99);
    });
    EXPECT_EQ(0, ended);
    EXPECT_EQ("600\nThe runtime's timer thread could not be started\n",
              slot.read(TEMPORARY_EXIT_MARKER_NAME));
    EXPECT_NE(std::string::npos, stderr_text().find("): start_timer_thread(): pthread_create(): " +
                                                    std::to_string(EAGAIN) + "\n"));
    EXPECT_FALSE(slot.exists(LOCK_FILE_NAME));
}

// Linux lists each thread of the process as a directory under /proc/self/task; the names starting
// with a dot are not threads. If the list cannot be opened the count is 0, and the comparison in
// the test below fails.
int thread_count() {
    int threads = 0;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (struct dirent* entry = readdir(tasks)) {
            if (entry->d_name[0] != '.')
                ++threads;
        }
        closedir(tasks);
    }
    return threads;
}

// Nothing read the CPU samples of a 0.1 s SIGALRM interval timer: the runtime sets none, and the
// main thread is not woken ten times a second.
TEST_F(Startup, StartsTheTimerThreadAndNoIntervalTimer) {
    const int ended = run_in_child([&] {
        SCOPED_SEAM<CLOCK> real_time(clock_seam);  // the timer thread runs for real here
        const int threads_before = thread_count();
        API_OPTIONS options = driver_options();
        ASSERT_EQ(0, tavro_startup_with_options(&options));
        EXPECT_TRUE(tavro_standalone());
        EXPECT_GT(thread_count(), threads_before);  // a sanitizer may add one of its own
        struct itimerval timer;
        ASSERT_EQ(0, getitimer(ITIMER_REAL, &timer));
        EXPECT_EQ(0, timer.it_interval.tv_sec);
        EXPECT_EQ(0, timer.it_interval.tv_usec);
        EXPECT_EQ(0, timer.it_value.tv_sec);
        EXPECT_EQ(0, timer.it_value.tv_usec);
        struct sigaction action;
        sigaction(SIGALRM, nullptr, &action);
        EXPECT_EQ(SIG_DFL, action.sa_handler);
    });
    EXPECT_EQ(0, ended);
}

}  // namespace

// A leftover whose announcement the client read in an earlier run is not announced at every
// restart: the next message may replace it at once.
TEST_F(Startup, ALeftoverTrickleIsAnnouncedOnceOverRestarts) {
    ASSERT_TRUE(slot.write(MMAP_FILE_NAME, std::string(8192, '\0')));
    ASSERT_TRUE(slot.write(TRICKLE_UP_FILE_NAME, "<variety>v</variety>\nleft behind"));
    ASSERT_TRUE(slot.write(TRICKLE_UP_TAKEN_NAME, ""));
    ASSERT_TRUE(slot.write(INIT_DATA_FILE_NAME,
                           "<app_init_data>\n<shm_key>-1</shm_key>\n</app_init_data>\n"));
    const int ended = run_in_child([&] {
        API_OPTIONS options = driver_options();
        api_startup_core(&options);
        EXPECT_FALSE(tavro_standalone());
        EXPECT_FALSE(api_state.trickle_up_pending.load());
        EXPECT_TRUE(tavro_trickle_up_ready());
    });
    EXPECT_EQ(0, ended);
    EXPECT_EQ(std::string::npos, stderr_text().find("Announcing the trickle_up.xml"));
}
