#include <gtest/gtest.h>
#include <sys/stat.h>

#include "lib/error_numbers.h"
#include "tests/vbox/vbox_fixture.h"

TEST(TrimLogTail, StartsLongTextsAtALineBoundary) {
    struct CASE {
        std::string text;
        std::string trimmed;
    };
    // This text has 13 + 7990 + 5 = 8008 bytes and is long enough to be trimmed. The cut falls
    // after the first line feed, so "partial line\n" goes and 7995 bytes stay. The shorter rows
    // must come back unchanged.
    const std::string long_text = "partial line\n" + std::string(7990, 'x') + "\nend\n";
    const CASE cases[] = {
        {long_text, std::string(7990, 'x') + "\nend\n"},
        {"short\nlines\n", "short\nlines\n"},
        {std::string(7999, 'y'), std::string(7999, 'y')},
        {std::string(8000, 'z'), std::string(8000, 'z')},  // no line feed to cut at
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.text.size());
        std::string text = c.text;
        trim_log_tail(text);
        EXPECT_EQ(c.trimmed, text);
    }
}

// A line is echoed only if it carries guest output, has a readable stamp later than the newest one
// echoed, and ends in a line feed. "same stamp" fails because equal is not later. The unterminated
// line must not move the remembered stamp either, which is why last.minutes is 1 and not 2: the
// line can still be echoed once it is complete.
TEST(NewGuestLogLines, EchoesEachLineOnceInTimeOrder) {
    const std::string log =
        "00:00:01.000100 VMMDev: Guest Log: first\n"
        "00:00:01.000100 VMMDev: Guest Log: same stamp\n"
        "00:00:01.000050 VMMDev: Guest Log: older\n"
        "00:00:02.000000 something else\n"
        "bad stamp Guest Log: unreadable\n"
        "00:01:00.5 VMMDev: Guest Log: second\n"
        "00:02:00.000000 VMMDev: Guest Log: unterminated";
    LOG_TIME last;
    EXPECT_EQ((std::vector<std::string>{"Guest Log: first", "Guest Log: second"}),
              new_guest_log_lines(log, last));
    EXPECT_EQ(1, last.minutes);
    // The digits after the point count as a whole number, so ".5" gives 5. In the restarted log
    // below, ".000006" gives 6 and therefore passes as later within the same second.
    EXPECT_EQ(5, last.fraction);
    EXPECT_TRUE(new_guest_log_lines(log, last).empty());  // nothing twice

    // A new VBox.log starts over at zero: nothing is echoed until it passes the newest stamp.
    const std::string restarted =
        "00:00:03.000000 VMMDev: Guest Log: again early\n"
        "00:01:00.000006 VMMDev: Guest Log: later\n";
    EXPECT_EQ((std::vector<std::string>{"Guest Log: later"}), new_guest_log_lines(restarted, last));
}

TEST(LogTime, ComparesFieldsInOrder) {
    struct CASE {
        LOG_TIME a, b;
        bool later;
    };
    // The first field that differs decides. The first three rows give b large values in all the
    // fields after that one, so a comparison that let a later field win would fail. The equal pair
    // must yield false, since that is what keeps a line from being echoed twice.
    const CASE cases[] = {
        {{1, 0, 0, 0}, {0, 59, 59, 999}, true}, {{0, 1, 0, 0}, {0, 0, 59, 999}, true},
        {{0, 0, 1, 0}, {0, 0, 0, 999}, true},   {{0, 0, 0, 2}, {0, 0, 0, 1}, true},
        {{0, 0, 0, 1}, {0, 0, 0, 1}, false},    {{0, 0, 0, 999}, {0, 0, 1, 0}, false},
    };
    for (const CASE& c : cases) EXPECT_EQ(c.later, c.a.is_later_than(c.b));
}

TEST(Detectors, EachMatchesOnlyItsOwnTexts) {
    enum { GUEST_OOM, HOST_OOM, UNSUPPORTED, IN_USE, DISABLED, NONE };
    struct CASE {
        const char* text;
        int detector;
    };
    const CASE cases[] = {
        {"EXIT_OUT_OF_MEMORY", GUEST_OOM},
        {"VERR_EM_NO_MEMORY", HOST_OOM},
        {"VERR_NO_MEMORY", HOST_OOM},
        {"VERR_VMX_NO_VMX", UNSUPPORTED},
        {"VERR_SVM_NO_SVM", UNSUPPORTED},
        {"VERR_VMX_IN_VMX_ROOT_MODE", IN_USE},
        {"VERR_SVM_IN_USE", IN_USE},
        {"VERR_VMX_MSR_LOCKED_OR_DISABLED", DISABLED},
        {"VERR_SVM_DISABLED", DISABLED},
        {"VERR_VMX_MSR_VMXON_DISABLED", DISABLED},
        {"VERR_VMX_MSR_SMX_VMXON_DISABLED", DISABLED},
        {"verr_svm_in_use", NONE},
        // Whole codes only: none is found inside a longer one.
        {"VERR_NO_MEMORY_POOL", NONE},
        {"XVERR_SVM_DISABLED", NONE},
        {"VERR_SVM_IN_USE2", NONE},
        {"", NONE},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.text);
        VBOX_MACHINE vm;
        vm.vm_log = std::string("00:00:01.0 before\n00:00:02.0 ") + c.text + " after\n";
        EXPECT_EQ(c.detector == GUEST_OOM, vm.log_shows_guest_out_of_memory());
        EXPECT_EQ(c.detector == HOST_OOM, vm.log_shows_host_out_of_memory());
        EXPECT_EQ(c.detector == UNSUPPORTED, vm.log_shows_acceleration_unsupported());
        EXPECT_EQ(c.detector == IN_USE, vm.log_shows_acceleration_in_use());
        EXPECT_EQ(c.detector == DISABLED, vm.log_shows_acceleration_disabled());
    }
    EXPECT_TRUE(VBOX_MACHINE::is_session_lock_error(VBOX_RESULT_SESSION_LOCKED));
    EXPECT_FALSE(VBOX_MACHINE::is_session_lock_error(VBOX_RESULT_SERVICE_UNREACHABLE));
    EXPECT_FALSE(VBOX_MACHINE::is_session_lock_error(0));
}

// What VirtualBox 4.3 to 7.2 write when a start fails, in VBox.log or as the start's error text,
// and the detector each one reaches.
TEST(Detectors, ReadTheFormsOfTodaysVirtualBox) {
    enum { HOST_OOM, UNSUPPORTED, IN_USE, DISABLED, NONE };
    enum { IN_LOG, IN_START_OUTPUT };
    struct CASE {
        const char* text;
        int where;
        int detector;
    };
    const CASE cases[] = {
        // VBox.log of 5.0 and later
        {"00:00:00.512 Power up failed (vrc=VERR_VMX_MSR_ALL_VMX_DISABLED, "
         "rc=NS_ERROR_FAILURE (0X80004005))",
         IN_LOG, DISABLED},
        {"00:00:00.512 Power up failed (vrc=VERR_VMX_MSR_VMX_DISABLED, rc=NS_ERROR_FAILURE "
         "(0X80004005))",
         IN_LOG, DISABLED},
        {"00:00:00.512 Power up failed (vrc=VERR_VMX_MSR_LOCKING_FAILED, rc=NS_ERROR_FAILURE "
         "(0X80004005))",
         IN_LOG, DISABLED},
        {"00:00:00.512 Power up failed (vrc=VERR_VMX_MSR_VMX_ENABLE_FAILED, rc=E_FAIL "
         "(0X80004005))",
         IN_LOG, DISABLED},
        {"00:00:00.512 Power up failed (vrc=VERR_VMX_MSR_SMX_VMX_ENABLE_FAILED, "
         "rc=NS_ERROR_FAILURE (0X80004005))",
         IN_LOG, DISABLED},
        {"00:00:00.430 Power up failed (vrc=VERR_SVM_DISABLED, rc=NS_ERROR_FAILURE (0X80004005))",
         IN_LOG, DISABLED},
        {"00:00:00.430 Power up failed (vrc=VERR_VMX_NO_VMX, rc=NS_ERROR_FAILURE (0X80004005))",
         IN_LOG, UNSUPPORTED},
        {"00:00:00.430 Power up failed (vrc=VERR_SVM_NO_SVM, rc=NS_ERROR_FAILURE (0X80004005))",
         IN_LOG, UNSUPPORTED},
        {"00:00:00.430 Power up failed (vrc=VERR_VMX_IN_VMX_ROOT_MODE, rc=NS_ERROR_FAILURE "
         "(0X80004005))",
         IN_LOG, IN_USE},
        {"00:00:00.430 Power up failed (vrc=VERR_SVM_IN_USE, rc=NS_ERROR_FAILURE (0X80004005))",
         IN_LOG, IN_USE},
        {"00:00:01.201 Power up failed (vrc=VERR_NO_LOW_MEMORY, rc=NS_ERROR_FAILURE "
         "(0X80004005))",
         IN_LOG, HOST_OOM},
        {"00:00:01.201 Power up failed (vrc=VERR_NO_VM_MEMORY, rc=NS_ERROR_FAILURE (0X80004005))",
         IN_LOG, HOST_OOM},
        {"00:00:02.007 GMMR3: HyperHeap allocation failed: VERR_GMM_OUT_OF_MEMORY", IN_LOG,
         HOST_OOM},
        {"00:00:02.007 Power up failed (vrc=VERR_GMM_HIT_GLOBAL_LIMIT, rc=NS_ERROR_FAILURE "
         "(0X80004005))",
         IN_LOG, HOST_OOM},
        // VirtualBox 4
        {"00:00:00.301 VMSetError: VT-x features locked or unavailable in MSR.\n"
         "00:00:00.301 VERR_VMX_MSR_LOCKED_OR_DISABLED",
         IN_LOG, DISABLED},
        // the start's own error text, when VBox.log says nothing yet
        {"Waiting for VM \"tavro_test\" to power on...\n"
         "VBoxManage: error: VT-x is disabled in the BIOS for all CPU modes "
         "(VERR_VMX_MSR_ALL_VMX_DISABLED)\n"
         "VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), component ConsoleWrap, "
         "interface IConsole\n",
         IN_START_OUTPUT, DISABLED},
        {"VBoxManage: error: AMD-V is not available (VERR_SVM_NO_SVM)\n", IN_START_OUTPUT,
         UNSUPPORTED},
        {"VBoxManage: error: Failed to allocate memory for the guest (VERR_NO_MEMORY)\n",
         IN_START_OUTPUT, HOST_OOM},
        {"VBoxManage: error: The virtual machine 'tavro_test' has terminated unexpectedly during "
         "startup with exit code 1 (0x1)\n",
         IN_START_OUTPUT, NONE},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.text);
        VBOX_MACHINE vm;
        (c.where == IN_LOG ? vm.vm_log : vm.start_output) = std::string(c.text) + "\n";
        EXPECT_EQ(c.detector == HOST_OOM, vm.log_shows_host_out_of_memory());
        EXPECT_EQ(c.detector == UNSUPPORTED, vm.log_shows_acceleration_unsupported());
        EXPECT_EQ(c.detector == IN_USE, vm.log_shows_acceleration_in_use());
        EXPECT_EQ(c.detector == DISABLED, vm.log_shows_acceleration_disabled());
        EXPECT_FALSE(vm.log_shows_guest_out_of_memory());
    }
}

// The base fixture is constructed first, and the relative paths here rely on it having made the
// slot the current directory. The VM log lives under tavro_test/Logs, the service log under
// vbhome.
struct Logs : VBOX_FIXTURE {
    Logs() {
        mkdir("tavro_test", 0755);
        mkdir("tavro_test/Logs", 0755);
        mkdir("vbhome", 0755);
        vm.virtualbox_home = slot.path + "/vbhome";
    }
};

TEST_F(Logs, TailReadsAreBoundedAndStartAfterALineFeed) {
    std::string big;
    for (int i = 0; big.size() < 20000; ++i) big += "00:00:00." + std::to_string(i) + " line\n";
    slot.write("tavro_test/Logs/VBox.log", big);
    std::string text;
    EXPECT_EQ(0, vm.read_vm_log(text, READ_TAIL));
    EXPECT_LE(text.size(), 8192u);
    EXPECT_GT(text.size(), 8000u);
    EXPECT_EQ(big.substr(big.size() - text.size()), text);
    EXPECT_EQ('\n', big[big.size() - text.size() - 1]);
    EXPECT_EQ(big, slot.read("VBox.log"));  // the copy is whole

    std::string small = big.substr(0, 5000);
    slot.write("tavro_test/Logs/VBox.log", small);
    EXPECT_EQ(0, vm.read_vm_log(text, READ_TAIL));
    EXPECT_EQ(small, text);
}

TEST_F(Logs, TheSlotCopyGrowsByWhatTheLogGrewByAndStartsOverWithANewLog) {
    auto inode = [](const char* path) {
        struct stat st {};
        EXPECT_EQ(0, stat(path, &st));
        return st.st_ino;
    };
    std::string log;
    for (int i = 0; log.size() < 20000; ++i) log += "00:00:00." + std::to_string(i) + " line\n";
    ASSERT_TRUE(slot.write("tavro_test/Logs/VBox.log", log));
    std::string text;
    ASSERT_EQ(0, vm.read_vm_log(text, READ_TAIL));
    ASSERT_EQ(log, slot.read("VBox.log"));
    ino_t copy = inode("VBox.log");

    // Appended lines are appended to the same copy, which is not written anew.
    FILE* f = fopen("tavro_test/Logs/VBox.log", "a");
    ASSERT_TRUE(f);
    fputs("00:00:09.0 the end\n", f);
    fclose(f);
    ASSERT_EQ(0, vm.read_vm_log(text, READ_TAIL));
    EXPECT_EQ(log + "00:00:09.0 the end\n", slot.read("VBox.log"));
    EXPECT_EQ(copy, inode("VBox.log"));
    EXPECT_EQ("the end\n", text.substr(text.size() - 8));

    // A new VM process starts a new log under the same name; a log may also shrink in place.
    ASSERT_TRUE(slot.write("tavro_test/Logs/VBox.log.new", "00:00:00.1 fresh\n"));
    ASSERT_EQ(0, rename("tavro_test/Logs/VBox.log.new", "tavro_test/Logs/VBox.log"));
    ASSERT_EQ(0, vm.read_vm_log(text, READ_TAIL));
    EXPECT_EQ("00:00:00.1 fresh\n", slot.read("VBox.log"));
    EXPECT_EQ("00:00:00.1 fresh\n", text);
    ASSERT_TRUE(slot.write("tavro_test/Logs/VBox.log", "x\n"));
    ASSERT_EQ(0, vm.read_vm_log(text, READ_HEAD));
    EXPECT_EQ("x\n", slot.read("VBox.log"));
    // A copy changed behind our back is written whole again.
    ASSERT_TRUE(slot.write("VBox.log", "tampered with\n"));
    ASSERT_EQ(0, vm.read_vm_log(text, READ_HEAD));
    EXPECT_EQ("x\n", slot.read("VBox.log"));
}

TEST_F(Logs, AMissingSourceFallsBackToTheStaleCopy) {
    struct CASE {
        bool copy_exists;
        int result;
        const char* warning;
    };
    const CASE cases[] = {
        {true, 0, " WARNING: Stale VirtualBox System Log used.\n"},
        {false, ERR_NOT_FOUND, " WARNING: Stale VirtualBox System Log Not Found.\n"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.warning);
        remove("VBoxSVC.log");
        if (c.copy_exists)
            slot.write("VBoxSVC.log", "old service log\n");
        std::string text = "untouched";
        testing::internal::CaptureStderr();
        EXPECT_EQ(c.result, vm.read_service_log(text, READ_HEAD));
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(contains(log, c.warning)) << log;
        EXPECT_EQ(c.copy_exists ? "old service log\n" : "untouched", text);
    }
    std::string trace;
    EXPECT_EQ(ERR_NOT_FOUND, vm.read_trace_log(trace, READ_TAIL));
}

TEST_F(Logs, DumpPrintsTheThreeLogsOnlyWhenAsked) {
    slot.write("vbhome/VBoxSVC.log", "svc\n");
    slot.write("tavro_test/Logs/VBox.log", "vm\n");
    slot.write("vbox_trace.txt", "trace\n");
    testing::internal::CaptureStderr();
    vm.dump_failure_logs(EXIT_STATUS_ONLY);
    EXPECT_EQ("", testing::internal::GetCapturedStderr());

    testing::internal::CaptureStderr();
    vm.dump_failure_logs(WITH_LOGS);
    EXPECT_EQ(
        "\n    Hypervisor System Log:\n\nsvc\n\n    VM Execution Log:\n\nvm\n\n"
        "    VM Trace Log:\n\ntrace\n",
        testing::internal::GetCapturedStderr());
    EXPECT_EQ("svc\n", slot.read("VBoxSVC.log"));
}

TEST_F(Logs, GuestLinesAreEchoedBehindThePrefix) {
    vm.vm_log = "00:00:01.1 VMMDev: Guest Log: hello\n00:00:01.1 VMMDev: Guest Log: again\n";
    testing::internal::CaptureStderr();
    vm.echo_guest_output();
    // The second call sees the same vm_log and must print nothing, because vm remembers the stamp
    // 00:00:01.1. "again" carries that stamp too and is dropped already in the first call.
    vm.echo_guest_output();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(contains(log, "): Guest Log: hello\n")) << log;
    EXPECT_EQ(log.find("Guest Log"), log.rfind("Guest Log")) << log;  // once
    EXPECT_FALSE(contains(log, "again")) << log;
}

TEST(StateChangeScanner, CountsTheHypervisorsLinesNotTheGuests) {
    const std::string change =
        "00:00:05.123456 Changing the VM state from 'RUNNING' to 'SUSPENDED'\n";
    const std::string long_line =
        "00:00:06.0 " + std::string(200, 'x') + " Changing the VM state from 'RUNNING' to 'OFF'\n";
    struct CASE {
        const char* name;
        std::vector<std::string> pieces;  // fed one after the other
        std::vector<bool> seen;           // what each piece answers
    };
    const CASE cases[] = {
        {"a whole line", {change}, {true}},
        {"among other lines", {"00:00:01.0 Process ID: 42\n" + change + "00:00:05.2 x\n"}, {true}},
        {"cut anywhere, counted when it ends",
         {change.substr(0, 20), change.substr(20, 10), change.substr(30)},
         {false, false, true}},
        {"not before its line feed", {change.substr(0, change.size() - 1), "\n"}, {false, true}},
        {"the guest's text",
         {"00:00:07.0 VMMDev: Guest Log: Changing the VM state from 'RUNNING' to 'OFF'\n"},
         {false}},
        {"beyond the head of a long line", {long_line}, {false}},
        {"other lines",
         {"00:00:01.0 Changing the VM settings\n", "no line feed at all"},
         {false, false}},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        STATE_CHANGE_SCANNER scanner;
        for (size_t i = 0; i < c.pieces.size(); ++i) {
            EXPECT_EQ(c.seen[i], scanner.feed(c.pieces[i].data(), c.pieces[i].size())) << i;
        }
    }
    // A line cut off by a new log does not join the new log's first line.
    STATE_CHANGE_SCANNER scanner;
    EXPECT_FALSE(scanner.feed("00:00:01.0 Guest Log: ", 22));
    scanner.restart();
    EXPECT_TRUE(scanner.feed(change.data(), change.size()));
}

TEST_F(Logs, TheCopyTellsWhetherTheLogGrewAndShowedAStateChange) {
    const std::string source = "tavro_test/Logs/VBox.log";
    auto append = [&](const std::string& text) {
        FILE* f = fopen(source.c_str(), "a");
        ASSERT_TRUE(f);
        fputs(text.c_str(), f);
        fclose(f);
    };
    VM_LOG_COPY& copy = vm.vm_log_copy;
    append("00:00:00.1 Process ID: 42\n");
    ASSERT_TRUE(copy.sync(source, "VBox.log"));
    EXPECT_TRUE(copy.grew);
    EXPECT_TRUE(copy.state_changed);  // a new log
    copy.state_changed = false;

    ASSERT_TRUE(copy.sync(source, "VBox.log"));
    EXPECT_FALSE(copy.grew);
    append("00:00:01.0 VMMDev: Guest Log: hello\n");
    ASSERT_TRUE(copy.sync(source, "VBox.log"));
    EXPECT_TRUE(copy.grew);
    EXPECT_FALSE(copy.state_changed);
    append("00:00:02.0 Changing the VM state from 'RUNNING' to 'SUSPENDED'\n");
    ASSERT_TRUE(copy.sync(source, "VBox.log"));
    EXPECT_TRUE(copy.state_changed);
    ASSERT_TRUE(copy.sync(source, "VBox.log"));
    EXPECT_TRUE(copy.state_changed);  // kept until the reader clears it
    EXPECT_EQ(slot.read(source), slot.read("VBox.log"));
}

TEST_F(Logs, AZeroBlockInTheLogHidesNothingAfterIt) {
    // A host that crashed while VirtualBox wrote left a block of zeros; the guest may write a
    // zero itself. The tail, the detectors and the echo read on past both.
    std::string log = "00:00:01.000 VMMDev: Guest Log: before\n";
    log += std::string(4096, '\0');
    log += "00:00:02.000 VMMDev: Guest Log: after the zeros\n";
    log += "00:00:03.000 VMMDev: Guest Log: a zero";
    log += '\0';
    log += " inside\n";
    log +=
        "00:00:04.000 Power up failed (vrc=VERR_NO_LOW_MEMORY, rc=NS_ERROR_FAILURE "
        "(0X80004005))\n";
    ASSERT_TRUE(slot.write("tavro_test/Logs/VBox.log", log));
    std::string text;
    ASSERT_EQ(0, vm.read_vm_log(text, READ_TAIL));
    EXPECT_EQ(log, text);
    EXPECT_EQ(log, slot.read("VBox.log"));

    vm.vm_log = text;
    EXPECT_TRUE(vm.log_shows_host_out_of_memory());
    testing::internal::CaptureStderr();
    vm.echo_guest_output();
    std::string echoed = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(contains(echoed, "): Guest Log: before\n")) << echoed;
    EXPECT_TRUE(contains(echoed, "): Guest Log: after the zeros\n")) << echoed;
    EXPECT_TRUE(contains(echoed, "): Guest Log: a zero inside\n")) << echoed;

    testing::internal::CaptureStderr();
    vm.dump_failure_logs(WITH_LOGS);
    std::string dump = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(contains(dump, "VERR_NO_LOW_MEMORY")) << dump;
}
