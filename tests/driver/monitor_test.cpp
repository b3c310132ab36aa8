#include "driver/monitor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <functional>
#include <string>

#include "driver/driver_state.h"
#include "tests/driver/fake_job_runtime.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_runner.h"
#include "tests/support/temp_dir.h"
#include "vbox/vbox_machine.h"

namespace {

const char RUNNING[] = "name=\"tavro_test\"\nVMState=\"running\"\n";
const char POWEROFF[] = "name=\"tavro_test\"\nVMState=\"poweroff\"\n";
const char ABORTED[] = "name=\"tavro_test\"\nVMState=\"aborted\"\n";
// The answer to a pause or resume that finds the machine's session locked. The two lock cases
// below expect a temporary exit for it, not a failed job.
const char LOCKED[] = "VBoxManage: error: Details: code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007)\n";
const char* const UNMANAGEABLE = VM_UNMANAGEABLE;

// A runner whose commands take time on the fake clock, and that can act while a command runs.
struct TIMED_RUNNER : FAKE_RUNNER {
    FAKE_CLOCK* clock = nullptr;
    double seconds_per_poll = 0;                            // added for every state query
    std::function<void(const std::string&)> while_running;  // called with each line
    int run(const std::string& line, std::string& output) override {
        // The callback comes before the reply is looked up, so whatever it sets is already visible
        // when the command returns, as if it had happened while the command ran.
        if (while_running)
            while_running(line);
        if (clock && line.find("showvminfo") != std::string::npos)
            clock->time += seconds_per_poll;
        return FAKE_RUNNER::run(line, output);
    }
};

// A slot, a controller for "tavro_test" that is online, the fakes, and the loop's state.
struct LOOP {
    TEMP_DIR slot{"vamorin-slot"};
    SCOPED_CHDIR in_slot{slot.path};
    FAKE_CLOCK clock;
    TIMED_RUNNER runner;
    FAKE_JOB_RUNTIME runtime;
    VBOX_MACHINE vm;
    const APP_INIT_DATA& aid = runtime.record;  // the driver reads the runtime's record
    DRIVER_STATE state;
    std::string log;

    LOOP() {
        runner.clock = &clock;
        // Both names have to match the "tavro_test" that is spelled out in the reply and count
        // patterns of the tests.
        vm.machine_name = vm.command_target = "tavro_test";
        vm.virtualbox_version = "7.0.10";
        vm.online = true;
    }
    void write_vm_log(const std::string& text) {
        // The path is relative to the slot, since in_slot has already changed the directory.
        EXPECT_EQ(0, system("mkdir -p tavro_test/Logs"));
        EXPECT_TRUE(slot.write("tavro_test/Logs/VBox.log", text));
    }
    // Runs up to `iterations` iterations; true with `ended` filled when the job ended.
    bool run(int iterations, JOB_ENDED* ended = nullptr) {
        // gtest permits one stderr capture at a time, so a test must not start its own capture
        // around this call.
        testing::internal::CaptureStderr();
        bool did_end = false;
        try {
            for (int i = 0; i < iterations; ++i) monitor_iteration(state, vm, aid);
        } catch (const JOB_ENDED& e) {
            // Copied, because the exception object does not outlive the handler.
            if (ended)
                *ended = e;
            did_end = true;
        }
        // Fetched after the handler, so the log is kept whether or not the job ended. It is
        // appended, so logged() also finds lines from earlier run() calls of the same test.
        log += testing::internal::GetCapturedStderr();
        return did_end;
    }
    bool logged(const std::string& text) const { return log.find(text) != std::string::npos; }
};

// Lets TEST_F bodies use the LOOP members by name. gtest builds a new fixture object per test; the
// table tests use plain TEST and build one LOOP per case instead.
struct MonitorLoop : testing::Test, LOOP {};

}  // namespace

TEST(MonitorEndings, EveryEndingOfTheLoop) {
    struct CASE {
        const char* name;
        std::function<void(LOOP&)> setup;
        bool temporary;
        int status;
        const char* reason;  // temporary exits
        bool removed;        // the VM was unregistered with its media
        const char* line;    // a line of the log
    };
    const CASE cases[] = {
        {"quit",
         [](LOOP& t) {
             t.runner.reply("showvminfo", RUNNING, 1);
             t.runtime.pending[QUIT_REQUEST] = true;
         },
         true, 0, "(none)", false, " Powering off VM.\n"},
        {"heartbeat lost",
         [](LOOP& t) {
             t.runner.reply("showvminfo", RUNNING, 1);
             t.runtime.pending[CLIENT_LOST] = true;
         },
         true, 0, "(none)", false, " Powering off VM.\n"},
        {"abort",
         [](LOOP& t) {
             t.runner.reply("showvminfo", RUNNING, 1);
             t.runtime.pending[ABORT_REQUEST] = true;
         },
         false, ABORT_EXIT_STATUS, "", true, "VM Execution Log:"},
        {"guest powered off", [](LOOP&) {}, false, 0, "", true, " Virtual machine exited.\n"},
        {"stopped before its duration",
         [](LOOP& t) {
             t.vm.job.job_duration = 3600;
             t.state.elapsed_time = 100;
         },
         false, ABORT_EXIT_STATUS, "", true, " VM Premature Shutdown Detected.\n"},
        {"crashed", [](LOOP& t) { t.runner.reply("showvminfo", ABORTED); }, false,
         ABORT_EXIT_STATUS, "", true, " VM Premature Shutdown Detected.\n"},
        // The removal's power-off brings the machine to poweroff, which clears the crash flag.
        {"guru meditation",
         [](LOOP& t) {
             t.runner.reply("showvminfo", "name=\"tavro_test\"\nVMState=\"gurumeditation\"\n", 1);
         },
         false, ABORT_EXIT_STATUS, "", true, " VM Premature Shutdown Detected.\n"},
        // A machine that would not power off still runs: the job comes back rather than finish
        // beside it.
        {"guru meditation whose power-off fails",
         [](LOOP& t) {
             t.runner.reply("showvminfo", "name=\"tavro_test\"\nVMState=\"gurumeditation\"\n");
             t.runner.reply("poweroff", "error (0x80004005)\n");
         },
         true, 0, UNMANAGEABLE, false, " VM did not power off when requested.\n"},
        {"host out of memory", [](LOOP& t) { t.write_vm_log("00:00:01.0 VERR_NO_MEMORY\n"); }, true,
         0, "VM Hypervisor was unable to allocate enough memory.", false,
         " NOTE: VirtualBox has failed to allocate enough memory to continue.\n"},
        {"guest out of memory",
         [](LOOP& t) {
             t.runner.reply("showvminfo", RUNNING, 1);
             t.write_vm_log("00:00:01.0 EXIT_OUT_OF_MEMORY\n");
         },
         false, GUEST_OUT_OF_MEMORY, "", false,
         " ERROR: VM reports there is not enough memory to finish the task.\n"},
        {"pause hits the session lock",
         [](LOOP& t) {
             t.runner.reply("controlvm \"tavro_test\" pause", LOCKED);
             t.runner.reply("showvminfo", RUNNING, 1);
             t.runtime.pending[SUSPEND_REQUEST] = true;
         },
         true, 0, UNMANAGEABLE, false,
         " ERROR: VM task failed to pause, rescheduling task for a later time.\n"},
        {"resume hits the session lock",
         [](LOOP& t) {
             t.runner.reply("controlvm \"tavro_test\" resume", LOCKED);
             t.runner.reply("showvminfo", "VMState=\"paused\"\n", 1);
         },
         true, 0, UNMANAGEABLE, false,
         " ERROR: VM task failed to resume, rescheduling task for a later time.\n"},
        {"snapshot fails",
         [](LOOP& t) {
             t.runner.reply("snapshot \"tavro_test\" take", "error (0x80004005)\n");
             t.runner.reply("showvminfo", RUNNING, 1);
             t.runtime.due = true;
             t.state.elapsed_time = 1000;
         },
         true, 0, UNMANAGEABLE, false,
         " ERROR: Checkpoint maintenance failed, rescheduling task for a later time. "
         "(-2147467259)\n"},
        {"duration reached",
         [](LOOP& t) {
             t.runner.reply("showvminfo", RUNNING, 1);
             t.vm.job.job_duration = 10;
             t.state.elapsed_time = 10.5;
         },
         false, 0, "", true, " Powering off VM.\n"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        LOOP t;
        c.setup(t);
        t.runner.reply("showvminfo", POWEROFF);
        JOB_ENDED ended{};
        ASSERT_TRUE(t.run(1, &ended)) << t.log;
        EXPECT_EQ(c.temporary, ended.temporary);
        EXPECT_EQ(c.status, ended.status);
        if (c.temporary) {
            EXPECT_EQ(c.reason, ended.reason);
            EXPECT_EQ(TEMPORARY_EXIT_DELAY, ended.delay);
            EXPECT_EQ(NO_NOTICE, ended.notice);
        }
        EXPECT_EQ(c.removed ? 1 : 0, t.runner.count("unregistervm \"tavro_test\" --delete"));
        EXPECT_TRUE(t.logged(c.line)) << t.log;
        EXPECT_FALSE(t.slot.exists("output"));
    }
}

TEST(MonitorEndings, ARequestThatArrivesDuringACheckpointEndsTheJobOnceItIsDone) {
    struct CASE {
        const char* name;
        CLIENT_REQUEST request;
        bool temporary;
        int status;
        bool removed;
    };
    const CASE cases[] = {
        {"quit", QUIT_REQUEST, true, 0, false},
        {"heartbeat lost", CLIENT_LOST, true, 0, false},
        {"abort", ABORT_REQUEST, false, ABORT_EXIT_STATUS, true},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        LOOP t;
        t.runner.reply("showvminfo", RUNNING, 4);  // the iteration's poll and the snapshot's
        t.runner.reply("showvminfo", POWEROFF);
        t.runtime.due = true;
        t.state.elapsed_time = 1000;
        t.runner.while_running = [&c, &t](const std::string& line) {
            if (line.find(" take tavro_1000") != std::string::npos)
                t.runtime.pending[c.request] = true;
        };
        JOB_ENDED ended{};
        ASSERT_TRUE(t.run(1, &ended)) << t.log;
        // The checkpoint is complete: snapshot, resume, checkpoint file, critical section closed.
        EXPECT_EQ(1, t.runtime.checkpoints_done);
        EXPECT_EQ(1, t.runner.count("controlvm \"tavro_test\" resume"));
        EXPECT_EQ("1000.000000 0.000000 0 0\n", t.slot.read("vbox_checkpoint.txt"));
        // Then the request's own ending.
        EXPECT_EQ(c.temporary, ended.temporary);
        EXPECT_EQ(c.status, ended.status);
        EXPECT_EQ(1, t.runner.count("controlvm \"tavro_test\" poweroff"));
        EXPECT_EQ(c.removed ? 1 : 0, t.runner.count("unregistervm \"tavro_test\" --delete"));
        EXPECT_EQ(0, t.runner.count("closemedium disk") - (c.removed ? 1 : 0));
    }
}

// The client gave the job up while its snapshot failed or hung: it ends as an abort, as after a
// snapshot that succeeds, and leaves no machine behind.
TEST(MonitorEndings, AnAbortDuringASnapshotThatFailsEndsAsAnAbort) {
    struct CASE {
        const char* name;
        int result;  // of the snapshot command
    };
    const CASE cases[] = {{"fails", 0}, {"hangs", ERR_TIMEOUT}};
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        LOOP t;
        t.vm.disk_image_file = "vm_image.vdi";
        t.runner.reply(" take tavro_1000", "error (0x80004005)\n", -1, c.result);
        t.runner.reply("showvminfo", RUNNING, 1);
        t.runner.reply("showvminfo", POWEROFF);
        t.runtime.due = true;
        t.state.elapsed_time = 1000;
        t.runner.while_running = [&t](const std::string& line) {
            if (line.find(" take tavro_1000") != std::string::npos)
                t.runtime.pending[ABORT_REQUEST] = true;
        };
        JOB_ENDED ended{};
        ASSERT_TRUE(t.run(1, &ended)) << t.log;
        EXPECT_FALSE(ended.temporary) << ended.reason;
        EXPECT_EQ(ABORT_EXIT_STATUS, ended.status);
        EXPECT_EQ(1, t.runtime.checkpoints_done);
        EXPECT_EQ(1, t.runner.count("unregistervm \"tavro_test\" --delete"));
        EXPECT_EQ(1, t.runner.count("vm_image.vdi\" --delete"));
        EXPECT_FALSE(t.slot.exists("vbox_checkpoint.txt"));
    }
}

// A state query that fails tells nothing; one that hangs costs its bound, and MAX_HUNG_POLLS in
// a row mean a service that no longer answers: the job comes back later, without a further
// command, which would hang too.
TEST_F(MonitorLoop, HungStateQueriesInARowMakeTheJobUnmanageable) {
    runner.reply("showvminfo", "VBoxManage: error: no answer (0x80004005)\n", 5);
    runner.reply("showvminfo", "", 2, ERR_TIMEOUT);
    runner.reply("showvminfo", RUNNING, 1);  // an answer starts the count again
    runner.reply("showvminfo", "", -1, ERR_TIMEOUT);
    EXPECT_FALSE(run(8)) << log;
    EXPECT_EQ(0, vm.hung_polls);
    EXPECT_FALSE(run(2)) << log;
    EXPECT_EQ(0, runner.count("poweroff"));
    EXPECT_EQ(0, runner.count("unregistervm"));
    EXPECT_EQ(2, vm.hung_polls);
    JOB_ENDED ended{};
    ASSERT_TRUE(run(1, &ended)) << log;
    EXPECT_TRUE(ended.temporary);
    EXPECT_EQ(UNMANAGEABLE, ended.reason);
    EXPECT_TRUE(
        logged(" ERROR: VM state queries hung 3 times in a row, rescheduling task for a "
               "later time.\n"))
        << log;
    EXPECT_EQ(0, runner.count("poweroff"));
}

TEST_F(MonitorLoop, AFailedSnapshotClosesTheCriticalSectionAndWritesNoCheckpoint) {
    runner.reply("snapshot \"tavro_test\" take", "error (0x80004005)\n");
    runner.reply("showvminfo", RUNNING, 1);
    runner.reply("showvminfo", POWEROFF);
    runtime.due = true;
    state.elapsed_time = 1000;
    JOB_ENDED ended{};
    ASSERT_TRUE(run(1, &ended)) << log;
    EXPECT_TRUE(ended.temporary);
    EXPECT_EQ(UNMANAGEABLE, ended.reason);
    // Counted although the snapshot failed: the critical section has to be closed before the job
    // is left. With no checkpoint file written, a restart is not pointed at a snapshot that was
    // not taken.
    EXPECT_EQ(1, runtime.checkpoints_done);
    EXPECT_FALSE(slot.exists("vbox_checkpoint.txt"));
    EXPECT_EQ(0, runner.count("unregistervm"));
}

TEST(MonitorEndings, AHungCommandMakesTheJobUnmanageable) {
    struct CASE {
        const char* name;
        const char* hangs;  // the command that hits its bound
        std::function<void(LOOP&)> setup;
        bool powered_off;  // a power-off is still asked for
    };
    const CASE cases[] = {
        {"pause", "controlvm \"tavro_test\" pause",
         [](LOOP& t) { t.runtime.pending[SUSPEND_REQUEST] = true; }, true},
        {"resume", "controlvm \"tavro_test\" resume",
         [](LOOP& t) { t.runner.reply("showvminfo", "VMState=\"paused\"\n", 1); }, true},
        {"snapshot", " take tavro_",
         [](LOOP& t) {
             t.runtime.due = true;
             t.state.elapsed_time = 1000;
         },
         true},
        {"the snapshot's pause", "controlvm \"tavro_test\" pause",
         [](LOOP& t) {
             t.runtime.due = true;
             t.state.elapsed_time = 1000;
         },
         true},
        // The job's time is up, but the VM cannot be removed behind a power-off that hangs.
        {"power-off", "controlvm \"tavro_test\" poweroff",
         [](LOOP& t) {
             t.vm.job.job_duration = 10;
             t.state.elapsed_time = 11;
         },
         true},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        LOOP t;
        t.runner.reply(c.hangs, "", -1, ERR_TIMEOUT);  // the run hit its time bound
        c.setup(t);
        t.runner.reply("showvminfo", RUNNING);
        JOB_ENDED ended{};
        ASSERT_TRUE(t.run(1, &ended)) << t.log;
        EXPECT_TRUE(ended.temporary);
        EXPECT_EQ(UNMANAGEABLE, ended.reason);
        EXPECT_EQ(c.powered_off, t.runner.count("controlvm \"tavro_test\" poweroff") > 0);
        EXPECT_EQ(0, t.runner.count("unregistervm"));
        EXPECT_EQ(0, t.runner.count("closemedium"));
    }
}

TEST_F(MonitorLoop, ATimedJobWithTheVaskFormatLeavesTheOutputFile) {
    runner.reply("showvminfo", RUNNING, 2);
    runner.reply("showvminfo", POWEROFF);
    vm.job.job_duration = 10;
    vm.job.enable_vask_dataformat = true;
    state.elapsed_time = 10;  // exactly the duration: goes on
    EXPECT_FALSE(run(1)) << log;
    JOB_ENDED ended{};
    // The first call added its one second, so the elapsed time is now 11, past the duration of 10.
    ASSERT_TRUE(run(1, &ended));
    EXPECT_EQ(0, ended.status);
    EXPECT_EQ("Work Unit completed!\n", slot.read("output"));
}

TEST(MonitorPacing, OneSecondPerIterationAndSlowOnesCounted) {
    struct CASE {
        double work;     // seconds an iteration takes
        double slept;    // expected sleep, 0 for none
        double elapsed;  // added to elapsed_time
    };
    // 0.3 s of work leaves 0.7 s to sleep and counts as 1 s; 5 s of work is counted in full with
    // no sleep. A step of 100 s is not taken as run time: it adds just 1 and is followed by a full
    // second of sleep.
    const CASE cases[] = {{0.3, 0.7, 1}, {1, 0, 1}, {5, 0, 5}, {100, 1, 1}};
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.work);
        LOOP t;
        t.runner.reply("showvminfo", RUNNING);
        t.runner.seconds_per_poll = c.work;
        t.state.iteration = 1;  // not a 10th iteration: one query only
        ASSERT_FALSE(t.run(1)) << t.log;
        double slept = t.clock.total_slept();
        EXPECT_NEAR(c.slept, slept, 1e-6);
        EXPECT_NEAR(c.elapsed, t.state.elapsed_time, 1e-6);
    }
}

TEST_F(MonitorLoop, WhileSuspendedNothingCountsButTheNetworkFollowsTheClient) {
    runner.reply("showvminfo", RUNNING, 1);
    runner.reply("showvminfo", "VMState=\"paused\"\n");
    vm.job.enable_network = true;
    vm.job.trickle_trigger_file = {"t"};
    ASSERT_EQ(0, system("mkdir -p shared && echo x > shared/t"));
    state.trickle_period = 1;
    runtime.due = true;
    state.elapsed_time = 5000;
    runtime.pending[SUSPEND_REQUEST] = true;
    runtime.pending[NETWORK_SUSPEND_REQUEST] = true;
    runtime.pending[REREAD_REQUEST] = true;
    ASSERT_FALSE(run(20)) << log;
    EXPECT_EQ(5000, state.elapsed_time);
    EXPECT_TRUE(runtime.reports.empty());
    EXPECT_TRUE(runtime.trickles.empty());
    EXPECT_EQ(0, runner.count("snapshot"));
    EXPECT_EQ(1, runner.count("controlvm \"tavro_test\" pause"));
    EXPECT_EQ(1, runner.count("--cableconnected1 off"));
    EXPECT_FALSE(logged("Preference change detected"));

    runtime.pending[SUSPEND_REQUEST] = false;
    runtime.pending[NETWORK_SUSPEND_REQUEST] = false;
    runtime.due = false;
    runtime.record.slot = 4;  // what the re-read finds
    ASSERT_FALSE(run(1)) << log;
    EXPECT_EQ(4, vm.init_data.slot);  // handed to the controller
    EXPECT_EQ(1, runner.count("controlvm \"tavro_test\" resume"));
    EXPECT_EQ(1, runner.count("--cableconnected1 on"));
    EXPECT_TRUE(logged(" Preference change detected\n"));
    EXPECT_EQ(1, runtime.loads);
    EXPECT_EQ(1, runner.count("cpuexecutioncap 100 "));
    EXPECT_EQ(5001, state.elapsed_time);
}

TEST_F(MonitorLoop, ThePreferencesTheStartLeftPendingAreAppliedOnce) {
    runner.reply("showvminfo", RUNNING);
    state.preferences_pending = true;
    runtime.pending[SUSPEND_REQUEST] = true;
    ASSERT_FALSE(run(1)) << log;
    EXPECT_FALSE(logged("Preference change detected"));  // not while suspended

    runtime.pending[SUSPEND_REQUEST] = false;
    ASSERT_FALSE(run(2)) << log;
    EXPECT_FALSE(state.preferences_pending);
    EXPECT_EQ(1, runtime.loads);
    EXPECT_EQ(1, runner.count("cpuexecutioncap 100 "));
}

TEST(MonitorTrickles, OnlyAPositivePeriodSendsPeriodicTrickles) {
    struct CASE {
        double period;
        size_t trickles;  // in ten iterations from elapsed time 0
    };
    // The elapsed time grows by 1 per iteration, so a period of 3 is met at 3, 6 and 9. NaN makes
    // every ordered comparison false, so it is kept out by asking whether the period is positive,
    // not by asking whether it is zero or less.
    const CASE cases[] = {{3, 3}, {0, 0}, {-5, 0}, {std::nan(""), 0}};
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.period);
        LOOP t;
        t.runner.reply("showvminfo", RUNNING);
        t.state.trickle_period = c.period;
        ASSERT_FALSE(t.run(10)) << t.log;
        EXPECT_EQ(c.trickles, t.runtime.trickles.size());
    }
}

TEST_F(MonitorLoop, FirstCheckpointWaitsForTheOffsetLaterOnesForTheInterval) {
    runner.reply("showvminfo", RUNNING);
    runtime.due = true;
    vm.job.minimum_checkpoint_interval = 600;
    // The first checkpoint falls at 600 + 250 = 850 and the second at 850 + 600 = 1450. The 1460
    // iterations of 1 s each reach both and stop well short of a third at 2050.
    state.checkpoint_offset = 250;
    ASSERT_FALSE(run(1460)) << log.substr(0, 2000);
    EXPECT_EQ(2, runner.count(" take tavro_"));
    EXPECT_EQ(1, runner.count("snapshot \"tavro_test\" take tavro_850"));
    EXPECT_EQ(1, runner.count("snapshot \"tavro_test\" take tavro_1450"));
    EXPECT_EQ(2, runtime.checkpoints_done);
    EXPECT_EQ("1450.000000 0.000000 0 0\n", slot.read("vbox_checkpoint.txt"));
    EXPECT_EQ(1450, state.last_checkpoint_mark);
}

TEST_F(MonitorLoop, ReportsProgressFromTheDurationOrTheGuestsFile) {
    runner.reply("showvminfo", RUNNING);
    vm.job.fraction_done_filename = "progress";
    // No duration is set yet, so the fraction comes from this file.
    ASSERT_TRUE(slot.write("progress", "0.25\n"));
    ASSERT_FALSE(run(1));
    ASSERT_EQ(1u, runtime.reports.size());
    EXPECT_EQ(0.25, runtime.reports[0].fraction);

    // The file still says 0.25, but the duration takes precedence once it is set. The fraction is
    // 40 / 100, worked out before the iteration adds its second.
    vm.job.job_duration = 100;
    state.elapsed_time = 40;
    ASSERT_FALSE(run(1));
    EXPECT_DOUBLE_EQ(0.4, runtime.reports.back().fraction);
}

TEST_F(MonitorLoop, StatusLinesComeInTheFirstIterationAfterARestart) {
    runner.reply("showvminfo", RUNNING);
    vm.job.job_duration = 90000;
    state.elapsed_time = 7000;
    state.current_cpu_time = 12.5;
    ASSERT_FALSE(run(1));
    EXPECT_TRUE(logged(" Status Report: Job Duration: '90000.000000'\n"));
    EXPECT_TRUE(logged(" Status Report: Elapsed Time: '7000.000000'\n"));
    EXPECT_TRUE(logged(" Status Report: CPU Time: '12.500000'\n"));
    EXPECT_FALSE(logged("Network Bytes Sent"));
    // The mark is the elapsed time that was logged, not the 7001 reached at the end of the
    // iteration.
    EXPECT_EQ(7000, state.last_status_report);

    // Then once per 6000 s of elapsed time, not every iteration.
    size_t seen = log.size();
    ASSERT_FALSE(run(1));
    EXPECT_EQ(std::string::npos, log.find("Status Report: Elapsed Time", seen)) << log;
    // 12999 - 7000 = 5999, one second short of the interval. This iteration brings the time to
    // 13000, and the next one logs it.
    state.elapsed_time = 12999;
    ASSERT_FALSE(run(1));
    EXPECT_EQ(std::string::npos, log.find("Status Report: Elapsed Time", seen)) << log;
    ASSERT_FALSE(run(1));
    EXPECT_NE(std::string::npos, log.find(" Status Report: Elapsed Time: '13000.000000'\n", seen))
        << log;
}

TEST_F(MonitorLoop, ReportsTrafficAndRepeatsAReportTheClientDidNotTake) {
    runner.reply("showvminfo", RUNNING);
    runner.reply("TransmitBytes", "<Counter c=\"1000\"/>\n<Counter c=\"2500\"/>\n");
    runner.reply("ReceiveBytes", "<Counter c=\"700\"/>\n");
    vm.job.enable_network = true;
    vm.vm_pid = 4321;
    runtime.record.global_preferences.daily_xfer_limit_mb = 10;
    state.traffic_countdown = 1;
    state.iteration = 1;
    runtime.report_result = ERR_WRITE;
    ASSERT_FALSE(run(2));
    runtime.report_result = 0;
    ASSERT_FALSE(run(2));
    int with_traffic = 0;
    for (const STATUS_REPORT& r : runtime.reports) {
        if (r.bytes_sent == 0)
            continue;
        ++with_traffic;
        EXPECT_EQ(3500, r.bytes_sent);
        EXPECT_EQ(700, r.bytes_received);
        EXPECT_EQ(4321, r.other_pid);
    }
    EXPECT_EQ(3, with_traffic);  // two refused, one taken, then no more
    EXPECT_EQ(1, runner.count("TransmitBytes"));
}

TEST(SetThrottles, CapsFromThePreferences) {
    struct CASE {
        double cpu, down, up;
        // The space at the end keeps "cpuexecutioncap 1 " from matching a cap of 100.
        const char* cap;    // expected in the cap command
        const char* limit;  // expected network command piece; nullptr: none
    };
    // CPU limits are percentages and the others bytes per second. A CPU limit of 0 gives a cap of
    // 100, 0.5 is raised to 1 and 55.9 is cut to 55. Both directions share one limit, the lower of
    // those set: with 20480 down and 8192 up it is 8192 / 1024 = 8K, while a 0 does not take part.
    // 1e13 / 1024 is about 9.8e9, so it is held at the largest int.
    const CASE cases[] = {
        {0, 0, 0, "cpuexecutioncap 100 ", nullptr},
        {0.5, 10240, 0, "cpuexecutioncap 1 ", "--limit 10K "},
        {55.9, 20480, 8192, "cpuexecutioncap 55 ", "--limit 8K "},
        {100, 0, 4096, "cpuexecutioncap 100 ", "--limit 4K "},
        // Below 1 KB/s still caps: 0 KB/s would mean no cap at all.
        {100, 500, 0, "cpuexecutioncap 100 ", "--limit 1K "},
        {100, 20480, 1, "cpuexecutioncap 100 ", "--limit 1K "},
        // Preference values an int of KB/s cannot hold.
        {100, INFINITY, 0, "cpuexecutioncap 100 ", "--limit 2147483647K "},
        {100, 1e13, 0, "cpuexecutioncap 100 ", "--limit 2147483647K "},
        {100, std::nan(""), 0, "cpuexecutioncap 100 ", nullptr},
    };
    TEMP_DIR slot{"vamorin-slot"};  // the trace files go to the current directory
    SCOPED_CHDIR in_slot{slot.path};
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.down);
        // Not handed to set_throttles, yet it counts that function's commands, so it has to exist
        // before the call.
        FAKE_RUNNER runner;
        VBOX_MACHINE vm;
        vm.command_target = "tavro_test";
        vm.virtualbox_version = "7.0.10";
        APP_INIT_DATA aid;
        aid.global_preferences.cpu_usage_limit = c.cpu;
        aid.global_preferences.max_bytes_sec_down = c.down;
        aid.global_preferences.max_bytes_sec_up = c.up;
        testing::internal::CaptureStderr();
        set_throttles(aid, vm);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(1, runner.count(c.cap));
        // One command at most, even when both directions have a limit.
        EXPECT_EQ(c.limit ? 1 : 0, runner.count("bandwidthctl"));
        if (c.limit) {
            EXPECT_EQ(1, runner.count(c.limit));
        }
    }
}
