#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/error_numbers.h"
#include "tests/vbox/vbox_fixture.h"

TEST(FlagsForVmState, ReadsEveryStateVirtualBoxPrints) {
    enum { KEEPS_PAUSE = 1, ENDED = 2, UNKNOWN = 4 };
    struct CASE {
        const char* state;
        bool online, suspended, saving, restoring, crashed;
        int how;
    };
    const CASE cases[] = {
        {"running", true, false, false, false, false, 0},
        {"paused", true, true, false, false, false, 0},
        {"starting", true, false, false, false, false, 0},
        {"stopping", true, false, false, false, false, 0},
        {"saving", true, false, true, false, false, 0},
        {"restoring", true, false, false, true, false, 0},
        {"livesnapshotting", true, false, false, false, false, 0},
        // 5.0 and later: a snapshot of a paused machine, as a checkpoint takes it
        {"onlinesnapshotting", true, false, false, false, false, KEEPS_PAUSE},
        {"deletingsnapshotlive", true, false, false, false, false, 0},
        {"deletingsnapshotlivepaused", true, false, false, false, false, KEEPS_PAUSE},
        {"teleporting", true, false, false, false, false, 0},
        {"teleportingpausedvm", true, false, false, false, false, KEEPS_PAUSE},
        {"teleportingin", true, false, false, true, false, 0},
        // work on a machine that is off: not up, not over either
        {"settingup", false, false, false, false, false, 0},
        {"snapshotting", false, false, false, false, false, 0},
        {"deletingsnapshot", false, false, false, false, false, 0},
        {"restoringsnapshot", false, false, false, false, false, 0},
        {"poweroff", false, false, false, false, false, ENDED},
        {"saved", false, false, false, false, false, ENDED},
        {"teleported", false, false, false, false, false, ENDED},
        {"aborted", false, false, false, false, true, ENDED},
        // 7.0 and later: the VM process died with a saved state beside it
        {"aborted-saved", false, false, false, false, true, ENDED},
        {"gurumeditation", false, false, false, false, true, 0},
        {"Running", false, false, false, false, false, UNKNOWN},
        {"unknown", false, false, false, false, false, UNKNOWN},
        {"", false, false, false, false, false, UNKNOWN},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.state);
        bool known = (c.how & UNKNOWN) != 0;
        VM_STATE_FLAGS flags = flags_for_vm_state(c.state, &known);
        EXPECT_EQ(c.online, flags.online);
        EXPECT_EQ(c.suspended, flags.suspended);
        EXPECT_EQ(c.saving, flags.saving);
        EXPECT_EQ(c.restoring, flags.restoring);
        EXPECT_EQ(c.crashed, flags.crashed);
        EXPECT_EQ((c.how & KEEPS_PAUSE) != 0, flags.pause_as_before);
        EXPECT_EQ((c.how & ENDED) != 0, flags.ended);
        EXPECT_EQ((c.how & UNKNOWN) == 0, known);
    }
}

struct Control : VBOX_FIXTURE {
    Control() {
        mkdir("tavro_test", 0755);
        mkdir("tavro_test/Logs", 0755);
    }
    // Polls once with the state `state` and returns what was logged.
    std::string poll(const std::string& state, STATE_CHANGES changes) {
        runner.rules.clear();
        runner.reply("showvminfo", "name=\"tavro_test\"\nVMState=\"" + state + "\"\n");
        testing::internal::CaptureStderr();
        vm.poll_state(changes);
        return testing::internal::GetCapturedStderr();
    }
};

TEST_F(Control, PollSetsFlagsAndLogsStateChanges) {
    std::string log =
        poll("poweroff", STATE_CHANGES_LOGGED);  // the previous state starts as poweroff
    EXPECT_FALSE(contains(log, "state change")) << log;

    log = poll("paused", STATE_CHANGES_UNLOGGED);
    EXPECT_TRUE(vm.online);
    EXPECT_TRUE(vm.suspended);
    EXPECT_FALSE(contains(log, "state change")) << log;

    log = poll("saved", STATE_CHANGES_LOGGED);  // compared with the last logged state, poweroff
    EXPECT_FALSE(vm.online || vm.suspended || vm.saving || vm.restoring || vm.crashed);
    size_t not_running = log.find(" VM is no longer is a running state. It is in 'saved'.\n");
    size_t change = log.find(" VM state change detected. (old = 'poweroff', new = 'saved')\n");
    EXPECT_NE(std::string::npos, not_running) << log;
    EXPECT_NE(std::string::npos, change) << log;
    EXPECT_LT(not_running, change);

    log = poll("running", STATE_CHANGES_LOGGED);
    EXPECT_TRUE(contains(log, "(old = 'saved', new = 'running')")) << log;
    EXPECT_FALSE(contains(log, "no longer is a running state")) << log;
    EXPECT_EQ("showvminfo \"tavro_test\" --machinereadable ", commands().back());
    EXPECT_FALSE(slot.exists("vbox_replay.txt"));  // the state query leaves no trace
}

TEST_F(Control, AFailedQueryKeepsTheFlags) {
    poll("paused", STATE_CHANGES_UNLOGGED);
    for (const char* output : {"error (0x80004005)\n", "no state here\n"}) {
        SCOPED_TRACE(output);
        runner.rules.clear();
        runner.reply("showvminfo", output);
        testing::internal::CaptureStderr();
        vm.poll_state(STATE_CHANGES_LOGGED);
        EXPECT_FALSE(contains(testing::internal::GetCapturedStderr(), "state change"));
        EXPECT_TRUE(vm.online);
        EXPECT_TRUE(vm.suspended);
    }
}

TEST_F(Control, AnUnknownStateIsLoggedOnceAndKeepsTheLastReading) {
    poll("running", STATE_CHANGES_LOGGED);
    std::string log =
        poll("hibernating", STATE_CHANGES_LOGGED) + poll("hibernating", STATE_CHANGES_LOGGED);
    EXPECT_TRUE(vm.online);
    EXPECT_FALSE(vm.has_stopped());
    EXPECT_EQ("running", vm.current_state);
    const std::string line =
        " VM state 'hibernating' is not one this wrapper knows; the last reading stands.\n";
    EXPECT_NE(std::string::npos, log.find(line)) << log;
    EXPECT_EQ(log.find(line), log.rfind(line)) << log;  // once
    EXPECT_FALSE(contains(log, "state change")) << log;
    EXPECT_FALSE(contains(log, "no longer is a running state")) << log;
    // Another unknown name is told too; a known one is read again.
    EXPECT_TRUE(contains(poll("frozen", STATE_CHANGES_LOGGED), "'frozen' is not one")) << log;
    poll("poweroff", STATE_CHANGES_LOGGED);
    EXPECT_FALSE(vm.online);
    EXPECT_TRUE(vm.has_stopped());
}

TEST_F(Control, ASnapshotOfAPausedMachineKeepsItUpAndPaused) {
    for (bool paused : {true, false}) {
        SCOPED_TRACE(paused);
        poll(paused ? "paused" : "running", STATE_CHANGES_LOGGED);
        std::string log = poll("onlinesnapshotting", STATE_CHANGES_LOGGED);
        EXPECT_TRUE(vm.online);
        EXPECT_EQ(paused, vm.suspended);
        EXPECT_FALSE(vm.crashed || vm.has_stopped());
        EXPECT_FALSE(contains(log, "no longer is a running state")) << log;
        poll("deletingsnapshotlivepaused", STATE_CHANGES_UNLOGGED);
        EXPECT_TRUE(vm.online);
        EXPECT_EQ(paused, vm.suspended);
    }
}

TEST_F(Control, AnAbortedSavedMachineHasCrashed) {
    poll("running", STATE_CHANGES_LOGGED);
    std::string log = poll("aborted-saved", STATE_CHANGES_LOGGED);
    EXPECT_FALSE(vm.online);
    EXPECT_TRUE(vm.crashed);
    EXPECT_TRUE(vm.has_stopped());
    EXPECT_FALSE(vm.guru_meditation);
    EXPECT_TRUE(contains(log, "(old = 'running', new = 'aborted-saved')")) << log;
    // Its VM process is gone: a power-off has nothing to end.
    runner.lines.clear();
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, vm.power_off());
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(runner.lines.empty());
}

TEST_F(Control, PollRefreshesTheLogTail) {
    slot.write("tavro_test/Logs/VBox.log", "00:00:01.000 VERR_SVM_IN_USE\n");
    poll("running", STATE_CHANGES_UNLOGGED);
    EXPECT_EQ("00:00:01.000 VERR_SVM_IN_USE\n", vm.vm_log);
    EXPECT_EQ("00:00:01.000 VERR_SVM_IN_USE\n", slot.read("VBox.log"));
}

TEST_F(Control, PowerOffWithoutARunningMachineRunsNothing) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, vm.power_off());
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(runner.lines.empty());
}

TEST_F(Control, PowerOffReleasesAMachineInGuruMeditation) {
    poll("gurumeditation", STATE_CHANGES_UNLOGGED);
    ASSERT_TRUE(vm.crashed);
    runner.rules.clear();
    runner.reply("showvminfo", "VMState=\"poweroff\"\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, vm.power_off());
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(1, runner.count("controlvm \"tavro_test\" poweroff"));
    EXPECT_TRUE(contains(log, " Successfully powered off VM.\n")) << log;

    // A power-off that fails leaves the machine in guru meditation: not a success.
    poll("gurumeditation", STATE_CHANGES_UNLOGGED);
    runner.rules.clear();
    runner.lines.clear();
    runner.reply("poweroff", "error (0x80004005)\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(ERR_EXEC, vm.power_off());
    log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(contains(log, " VM did not power off when requested.\n")) << log;
    EXPECT_FALSE(contains(log, "Successfully powered off VM.")) << log;
}

// A query that fails or hangs after the machine was seen running says nothing: the flags stay,
// the state is unknown, and hangs are counted until an answer comes.
TEST_F(Control, AFailedOrHungQueryLeavesTheStateUnknownAndCountsHangs) {
    poll("running", STATE_CHANGES_UNLOGGED);
    ASSERT_TRUE(vm.online);
    runner.rules.clear();
    runner.reply("showvminfo", "", 2, ERR_TIMEOUT);
    runner.reply("showvminfo", "error (0x80004005)\n", 1);
    runner.reply("showvminfo", "", 1, ERR_TIMEOUT);
    runner.reply("showvminfo", "VMState=\"running\"\n");
    const int hung_after[] = {1, 2, 0, 1, 0};
    const bool unknown_after[] = {true, true, true, true, false};
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        testing::internal::CaptureStderr();
        vm.poll_state(STATE_CHANGES_LOGGED);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(hung_after[i], vm.hung_polls);
        EXPECT_EQ(unknown_after[i], vm.state_unknown);
        EXPECT_TRUE(vm.online);
        EXPECT_FALSE(vm.has_stopped());
        EXPECT_FALSE(vm.polls_hung());
    }
    runner.rules.clear();
    runner.reply("showvminfo", "", -1, ERR_TIMEOUT);
    for (int i = 0; i < MAX_HUNG_POLLS; ++i) vm.poll_state(STATE_CHANGES_UNLOGGED);
    EXPECT_TRUE(vm.polls_hung());

    // The poweroff of the machine before its start is not taken for the state after it.
    poll("poweroff", STATE_CHANGES_UNLOGGED);
    ASSERT_TRUE(vm.has_stopped());
    runner.rules.clear();
    runner.reply("showvminfo", "error (0x80004005)\n");
    vm.poll_state(STATE_CHANGES_UNLOGGED);
    EXPECT_FALSE(vm.has_stopped());
    // An unknown state may be a running machine: a power-off is sent, and does not count as
    // done until a query says so.
    runner.lines.clear();
    testing::internal::CaptureStderr();
    EXPECT_EQ(ERR_EXEC, vm.power_off());
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(1, runner.count("controlvm \"tavro_test\" poweroff"));
}

TEST_F(Control, PowerOffOfAnAbortedMachineRunsNothing) {
    poll("aborted", STATE_CHANGES_UNLOGGED);
    ASSERT_TRUE(vm.crashed);
    runner.lines.clear();
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, vm.power_off());
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(0, runner.count("poweroff"));
}

TEST_F(Control, PowerOffWaitsUntilTheMachineIsDownOrFiveMinutesPass) {
    vm.online = true;
    runner.reply("showvminfo", "VMState=\"stopping\"\n", 3);
    runner.reply("showvminfo", "VMState=\"poweroff\"\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, vm.power_off());
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(contains(log, " Successfully powered off VM.\n")) << log;
    EXPECT_EQ((std::vector<double>{1, 1, 1}), clock.sleeps);
    EXPECT_EQ("controlvm \"tavro_test\" poweroff", commands()[0]);

    vm.online = true;
    runner.rules.clear();
    runner.reply("showvminfo", "VMState=\"running\"\n");
    clock.sleeps.clear();
    double start = clock.time;
    testing::internal::CaptureStderr();
    EXPECT_EQ(ERR_EXEC, vm.power_off());
    log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(contains(log, " VM did not power off when requested.\n")) << log;
    EXPECT_GE(clock.time - start, 300);
    EXPECT_LE(clock.time - start, 302);

    vm.online = true;
    runner.rules.clear();
    runner.reply("poweroff", "error (0x80004005)\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(ERR_EXEC, vm.power_off());
    testing::internal::GetCapturedStderr();
}

TEST_F(Control, StartWaitsForTheProcessIdInTheLog) {
    // The start begins the machine's new log.
    std::string new_log = "00:00:00.01 Process ID: 31337\n";
    runner.on_run = [&](const std::string& line) {
        if (contains(line, "startvm"))
            slot.write("tavro_test/Logs/VBox.log", new_log);
    };
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, vm.start_machine());
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(31337, vm.vm_pid);
    EXPECT_TRUE(contains(log, " Successfully started VM. (PID = '31337')\n")) << log;
    EXPECT_EQ("startvm \"tavro_test\" --type headless", commands()[0]);

    vm.headless = false;
    vm.vm_pid = 0;
    runner.lines.clear();
    clock.sleeps.clear();
    new_log = "00:00:00.01 starting\n";
    testing::internal::CaptureStderr();
    EXPECT_EQ(ERR_TIMEOUT, vm.start_machine());
    log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(46u, clock.sleeps.size());
    EXPECT_TRUE(contains(log, " VM failed to start.\n")) << log;
    EXPECT_EQ("startvm \"tavro_test\"", commands()[0]);
}

// Until VirtualBox begins this run's log, the ids that can be read are an earlier run's: in the
// machine's last log, or in the slot's copy of it. Neither is this VM's.
TEST_F(Control, AProcessIdOfAnEarlierRunIsNeverTaken) {
    struct CASE {
        const char* name;
        const char* machine_log;  // before the start; nullptr: none
        const char* slot_copy;    // nullptr: none
    };
    const CASE cases[] = {
        {"the machine's last log", "00:00:00.01 Process ID: 4711\n", nullptr},
        {"the slot's copy", nullptr, "00:00:00.01 Process ID: 4711\n"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(slot.file("tavro_test/Logs/VBox.log").c_str());
        unlink(slot.file("VBox.log").c_str());
        if (c.machine_log)
            slot.write("tavro_test/Logs/VBox.log", c.machine_log);
        if (c.slot_copy)
            slot.write("VBox.log", c.slot_copy);
        vm.vm_pid = 0;
        testing::internal::CaptureStderr();
        EXPECT_EQ(ERR_TIMEOUT, vm.start_machine());
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(0, vm.vm_pid);
    }
}

TEST_F(Control, ProcessIdNeedsTextAfterItsLabel) {
    struct CASE {
        const char* log;
        int result;
        int pid;
    };
    const CASE cases[] = {
        {"a\n00:00:00.5 Process ID: 77\nProcess ID: 88\n", 0, 77},
        {"00:00:00.5 Process ID: \nmore\n", ERR_NOT_FOUND, -1},
        {"00:00:00.5 Process ID: soon\n", 0, 0},
        {"nothing yet\n", ERR_NOT_FOUND, -1},
        {"00:00:00.5 Process ID: -1\n", 0, 0},  // never a process group
        {"00:00:00.5 Process ID:  \t +4242 (VM)\n", 0, 4242},
        {"00:00:00.5 Process ID: 0\n", 0, 0},
        {"00:00:00.5 Process ID: + 7\n", 0, 0},
        {"00:00:00.5 Process ID: 99999999999\n", 0, 0},  // no process has such an id
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.log);
        slot.write("tavro_test/Logs/VBox.log", c.log);
        vm.vm_pid = -1;
        EXPECT_EQ(c.result, vm.read_vm_process_id());
        EXPECT_EQ(c.pid, vm.vm_pid);
    }
}

TEST_F(Control, PauseAndResumeFollowTheResultAndThePriority) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, vm.pause());
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(vm.suspended);
    EXPECT_FALSE(contains(log, "priority")) << log;  // no process id yet

    vm.vm_pid = getpid();
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, vm.resume());
    log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(vm.suspended);
    EXPECT_TRUE(contains(log, " Lowering VM Process priority.\n")) << log;
    EXPECT_EQ((std::vector<std::string>{"controlvm \"tavro_test\" pause",
                                        "controlvm \"tavro_test\" resume"}),
              commands());

    runner.reply("pause", "error (0x80004005)\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(static_cast<int>(0x80004005u), vm.pause());
    log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(vm.suspended);
    EXPECT_TRUE(contains(log, " Restoring VM Process priority.\n")) << log;
}

TEST_F(Control, NetworkFlagFollowsTheRequestWhateverTheOutcome) {
    runner.reply("cableconnected1", "error (0x80004005)\n");
    testing::internal::CaptureStderr();
    EXPECT_NE(0, vm.set_network_access(NETWORK_OFF));
    EXPECT_TRUE(vm.network_suspended);
    EXPECT_NE(0, vm.set_network_access(NETWORK_ON));
    EXPECT_FALSE(vm.network_suspended);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ("modifyvm \"tavro_test\" --cableconnected1 off ", commands()[0]);
    EXPECT_EQ("modifyvm \"tavro_test\" --cableconnected1 on ", commands().back());
}

TEST_F(Control, CpuTimeNeverDecreases) {
    // Work until our own tree shows CPU time, so that losing it when the process goes shows.
    vm.vm_pid = getpid();
    double first = 0;
    volatile double sink = 0;
    for (int round = 0; round < 1000 && first <= 0; ++round) {
        for (int i = 0; i < 1000000; ++i) sink = sink + i * 0.5;
        first = vm.vm_cpu_time();
    }
    ASSERT_GT(first, 0);
    vm.vm_pid = 999999999;  // gone: the tree has no time
    EXPECT_EQ(first, vm.vm_cpu_time());
    vm.cpu_time_seen = 1e9;
    vm.vm_pid = getpid();
    EXPECT_EQ(1e9, vm.vm_cpu_time());
}

TEST_F(Control, ExitStatusOfAChildThatEnded) {
    pid_t child = fork();
    if (child == 0)
        _exit(3);
    ASSERT_GT(child, 0);
    siginfo_t info{};
    ASSERT_EQ(0, waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT));  // not reaped
    vm.vm_pid = child;
    int status = vm.vm_exit_status();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(3, WEXITSTATUS(status));

    vm.vm_pid = 0;  // unknown process: nothing is waited for
    EXPECT_EQ(0, vm.vm_exit_status());
}

struct Watch : Control {
    Watch() {
        slot.write("tavro_test/Logs/VBox.log", "00:00:00.1 Process ID: 1\n");
        reply("running");
    }
    void reply(const std::string& state) {
        runner.rules.clear();
        runner.reply("showvminfo", "name=\"tavro_test\"\nVMState=\"" + state + "\"\n");
    }
    void append(const std::string& text) {
        FILE* f = fopen("tavro_test/Logs/VBox.log", "a");
        ASSERT_TRUE(f);
        fputs(text.c_str(), f);
        fclose(f);
    }
    // One second later, one look; true when it queried the state.
    bool watch() {
        clock.time += 1;
        int before = runner.count("showvminfo");
        testing::internal::CaptureStderr();
        vm.watch_state();
        log += testing::internal::GetCapturedStderr();
        return runner.count("showvminfo") > before;
    }
    // Looks `n` times; the number of them that queried.
    int queries(int n) {
        int count = 0;
        for (int i = 0; i < n; ++i) count += watch();
        return count;
    }
    std::string log;
};

TEST_F(Watch, QueriesAfterEachSignAndOtherwiseAtTheSlowCadence) {
    EXPECT_TRUE(watch());  // the first look
    EXPECT_EQ(0, queries(5));

    // The guest's lines are echoed without a query, even one that looks like a state change.
    append("00:00:03.0 VMMDev: Guest Log: Changing the VM state from 'RUNNING' to 'OFF'\n");
    EXPECT_FALSE(watch());
    EXPECT_TRUE(contains(log, " Guest Log: Changing the VM state")) << log;

    // Paused from outside: the hypervisor logs it, and the next look asks.
    append(
        "00:00:04.0 Changing the VM state from 'RUNNING' to 'SUSPENDING'\n"
        "00:00:04.1 Changing the VM state from 'SUSPENDING' to 'SUSPENDED'\n");
    reply("paused");
    EXPECT_TRUE(watch());
    EXPECT_TRUE(vm.suspended);
    EXPECT_TRUE(contains(log, "(old = 'running', new = 'paused')")) << log;
    EXPECT_EQ(0, queries(3));

    // The service may learn of a change a moment after the log: the looks after the sign ask
    // until the new state shows, at most CONFIRMING_QUERIES times.
    append("00:00:09.0 Changing the VM state from 'SUSPENDED' to 'RUNNING'\n");
    EXPECT_TRUE(watch());
    EXPECT_TRUE(vm.suspended);
    reply("running");
    EXPECT_TRUE(watch());
    EXPECT_FALSE(vm.suspended);
    EXPECT_EQ(0, queries(3));
    append("00:00:12.0 Changing the VM state from 'RUNNING' to 'RUNNING_LS'\n");
    EXPECT_EQ(VBOX_MACHINE::CONFIRMING_QUERIES, queries(VBOX_MACHINE::CONFIRMING_QUERIES + 3));

    // A command of our own is followed by a query.
    testing::internal::CaptureStderr();
    vm.set_cpu_cap(50);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(watch());
    EXPECT_FALSE(watch());

    // Without signs, every STATE_QUERY_PERIOD seconds.
    int period = static_cast<int>(VBOX_MACHINE::STATE_QUERY_PERIOD);
    EXPECT_EQ(0, queries(period - 2));
    EXPECT_TRUE(watch());
    EXPECT_EQ(3, queries(3 * period));

    // The clock set back an hour: the next look asks, and the cadence goes on from there.
    clock.time -= 3600;
    EXPECT_TRUE(watch());
    EXPECT_EQ(0, queries(period - 1));
    EXPECT_TRUE(watch());
}

TEST_F(Watch, AsksEveryTimeWhileTheSignsCannotBeTrusted) {
    EXPECT_TRUE(watch());
    // A query that failed.
    runner.rules.clear();
    runner.reply("showvminfo", "error (0x80004005)\n");
    append("00:00:04.0 Changing the VM state from 'RUNNING' to 'SUSPENDED'\n");
    EXPECT_EQ(4, queries(4));
    reply("running");
    EXPECT_TRUE(watch());
    EXPECT_FALSE(watch());

    // The VM process has ended (the service may not know yet).
    pid_t child = fork();
    if (child == 0)
        _exit(0);
    ASSERT_GT(child, 0);
    ASSERT_EQ(child, waitpid(child, nullptr, 0));
    vm.vm_pid = child;
    EXPECT_EQ(3, queries(3));
    EXPECT_TRUE(contains(log, "virtualbox/vboxheadless is no longer running.")) << log;
    vm.vm_pid = getpid();
    vm.vm_process_gone = false;
    EXPECT_FALSE(watch());

    // No VM log to follow.
    ASSERT_EQ(0, unlink("tavro_test/Logs/VBox.log"));
    EXPECT_EQ(3, queries(3));
}
