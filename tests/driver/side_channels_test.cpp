#include "driver/side_channels.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "driver/driver_state.h"
#include "floppy/floppy_io.h"
#include "tests/driver/fake_job_runtime.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_runner.h"
#include "tests/support/temp_dir.h"
#include "vbox/vbox_machine.h"

namespace {

// A slot directory as the current directory, with a "shared" folder.
struct SLOT_FIXTURE : testing::Test {
    // Has to stay ahead of in_slot, which takes its path and is destroyed first.
    TEMP_DIR slot{"vamorin-slot"};
    SCOPED_CHDIR in_slot{slot.path};
    FAKE_JOB_RUNTIME runtime;
    FAKE_CLOCK clock;
    VBOX_MACHINE vm;
    // Kept across calls within a test; it lets a complaint about a file be made once and not in
    // every round.
    GUEST_FILE_NOTES notes;
    void SetUp() override {
        // Relative to the slot, which is already the current directory. If this fails, gtest skips
        // the test body.
        ASSERT_EQ(0, mkdir("shared", 0755));
        vm.command_target = vm.machine_name = "tavro_test";
    }
};

using TrickleTriggers = SLOT_FIXTURE;
using CompletionTrigger = SLOT_FIXTURE;
using TricklePeriod = SLOT_FIXTURE;
using Descriptors = SLOT_FIXTURE;
using SharedDirectory = SLOT_FIXTURE;
using FloppyContents = SLOT_FIXTURE;

}  // namespace

TEST_F(TrickleTriggers, SendsEachPresentFileInListOrderAndRemovesIt) {
    vm.job.trickle_trigger_file = {"second", "missing", "first", "empty"};
    ASSERT_TRUE(slot.write("shared/first", "<result>1</result>"));
    ASSERT_TRUE(slot.write("shared/second", "<result>2</result>"));
    ASSERT_TRUE(slot.write("shared/empty", ""));
    testing::internal::CaptureStderr();
    check_trickle_triggers(vm, notes);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ((std::vector<std::string>{"second|<result>2</result>", "first|<result>1</result>",
                                        "empty|"}),
              runtime.trickles);
    // Each one sent leaves its line: an admin's only evidence that a result went out.
    EXPECT_NE(std::string::npos, log.find(" Trickle-up sent: variety 'second', 18 bytes\n")) << log;
    EXPECT_LT(log.find("variety 'second'"),
              log.find(" Trickle-up sent: variety 'first', 18 bytes\n"));
    EXPECT_FALSE(slot.exists("shared/first") || slot.exists("shared/second") ||
                 slot.exists("shared/empty"));
}

TEST_F(TrickleTriggers, SendsOneAtATimeAndKeepsTheRestUntilTheClientTookIt) {
    // After one trickle the client is busy, so the second file has to wait in the directory, which
    // serves as the queue.
    runtime.busy_after_each_trickle = true;
    vm.job.trickle_trigger_file = {"first", "second"};
    ASSERT_TRUE(slot.write("shared/first", "<a>1</a>"));
    ASSERT_TRUE(slot.write("shared/second", "<b>2</b>"));
    check_trickle_triggers(vm, notes);
    EXPECT_EQ(std::vector<std::string>{"first|<a>1</a>"}, runtime.trickles);
    EXPECT_FALSE(slot.exists("shared/first"));
    ASSERT_TRUE(slot.exists("shared/second"));

    check_trickle_triggers(vm, notes);  // the client has not taken the first one yet
    EXPECT_EQ(1u, runtime.trickles.size());
    EXPECT_TRUE(slot.exists("shared/second"));

    // Stands for the client picking up the first trickle; the next call then sends the second
    // file.
    runtime.trickle_busy = false;
    check_trickle_triggers(vm, notes);
    EXPECT_EQ((std::vector<std::string>{"first|<a>1</a>", "second|<b>2</b>"}), runtime.trickles);
    EXPECT_FALSE(slot.exists("shared/second"));
}

TEST_F(TrickleTriggers, KeepsAMessageThatCouldNotBeWritten) {
    // Every send fails in this test. A message with text is kept and ends the round, so "later" is
    // not even tried, while the empty one is dropped and the round goes on.
    runtime.trickle_result = ERR_WRITE;
    vm.job.trickle_trigger_file = {"empty", "full", "later"};
    ASSERT_TRUE(slot.write("shared/empty", ""));
    ASSERT_TRUE(slot.write("shared/full", "<a>1</a>"));
    ASSERT_TRUE(slot.write("shared/later", "<b>2</b>"));
    testing::internal::CaptureStderr();
    check_trickle_triggers(vm, notes);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(slot.exists("shared/empty"));  // refused for good
    EXPECT_EQ("<a>1</a>", slot.read("shared/full"));
    EXPECT_TRUE(slot.exists("shared/later"));  // list order holds
    EXPECT_EQ((std::vector<std::string>{"empty|", "full|<a>1</a>"}), runtime.trickles);
    EXPECT_NE(std::string::npos,
              log.find(" can't send trickle trigger file full (-103); kept for a later round\n"))
        << log;
}

TEST_F(TrickleTriggers, NeverReadsThroughALinkTheGuestPlanted) {
    ASSERT_TRUE(slot.write("secret", "host file"));
    // The target lies inside the slot but outside "shared", which is already too far.
    ASSERT_EQ(0, symlink((slot.path + "/secret").c_str(), "shared/trigger"));
    vm.job.trickle_trigger_file = {"trigger"};
    testing::internal::CaptureStderr();
    check_trickle_triggers(vm, notes);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(runtime.trickles.empty());
    EXPECT_NE(std::string::npos,
              log.find(" trickle trigger file trigger leads outside the shared directory; "
                       "removed unread\n"))
        << log;
    struct stat st;
    // lstat looks at the link itself: the link has to be gone, while the file it pointed to is
    // unchanged.
    EXPECT_NE(0, lstat("shared/trigger", &st));
    EXPECT_EQ("host file", slot.read("secret"));
}

TEST_F(TrickleTriggers, RefusesWhatIsNotASmallRegularFileInsideShared) {
    ASSERT_TRUE(slot.write("init_data.xml", "<authenticator>secret</authenticator>"));
    // With this link, "up/init_data.xml" has no ".." in its name and still ends up outside
    // "shared", so looking at the name alone is not enough.
    ASSERT_EQ(0, symlink("..", "shared/up"));
    // Opening a FIFO for reading normally blocks until a writer appears, so its type has to be
    // known before it is read.
    ASSERT_EQ(0, mkfifo("shared/fifo", 0644));
    ASSERT_EQ(0, symlink("nowhere", "shared/dangling"));
    ASSERT_EQ(0, mkdir("shared/dir", 0755));
    // Exactly at the limit and still accepted; the bound is inclusive.
    ASSERT_TRUE(slot.write("shared/fits", std::string(MAX_TRICKLE_BYTES, 'x')));
    ASSERT_EQ(0, truncate("shared/fits", MAX_TRICKLE_BYTES));
    ASSERT_TRUE(slot.write("shared/big", ""));
    ASSERT_EQ(0, truncate("shared/big", 10LL << 30));  // sparse: nothing of it is read
    struct CASE {
        const char* name;
        const char* line;  // after the name
        // True for entries that are deleted along with the refusal. The two names that lead
        // outside are left alone, since deleting them would hit the slot's own init_data.xml, and
        // a directory stays too.
        bool removed;
    };
    const CASE cases[] = {
        {"../init_data.xml", " leads outside the shared directory; not read\n", false},
        {"up/init_data.xml", " leads outside the shared directory; not read\n", false},
        {"fifo", " is not a regular file; removed unread\n", true},
        {"dir", " is not a regular file; not read\n", false},
        {"dangling", " is a link to nothing; removed unread\n", true},
        {"big", " is larger than a trickle-up message may be (65536 bytes); removed unread\n",
         true},
    };
    for (const CASE& c : cases) vm.job.trickle_trigger_file.push_back(c.name);
    // Last in the list, so its arrival shows that a refused file does not end the round, unlike a
    // failed send.
    vm.job.trickle_trigger_file.push_back("fits");
    testing::internal::CaptureStderr();
    check_trickle_triggers(vm, notes);
    check_trickle_triggers(vm, notes);  // each is said once
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::vector<std::string>{"fits|" + std::string(MAX_TRICKLE_BYTES, 'x')},
              runtime.trickles);
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        std::string line = std::string(" trickle trigger file ") + c.name + c.line;
        size_t at = log.find(line);
        EXPECT_NE(std::string::npos, at) << log;
        // The first and the last match are the same position, so the line appears once in spite of
        // two calls.
        EXPECT_EQ(at, log.rfind(line)) << log;
        struct stat st;
        EXPECT_EQ(c.removed, lstat((std::string("shared/") + c.name).c_str(), &st) != 0);
    }
    EXPECT_EQ("<authenticator>secret</authenticator>", slot.read("init_data.xml"));
}

TEST_F(CompletionTrigger, EndsTheJobAtTheFirstCallMoreThanSixtySecondsAfterTheFileAppeared) {
    FAKE_RUNNER runner;
    vm.job.completion_trigger_file = "done";
    DRIVER_STATE state;
    check_completion_trigger(vm, state);
    // Zero means that the file has not been seen yet.
    EXPECT_EQ(0, state.completion_seen_at);

    ASSERT_TRUE(slot.write("shared/done", ""));
    clock.time = 1000;
    check_completion_trigger(vm, state);
    EXPECT_EQ(1000, state.completion_seen_at);
    ASSERT_EQ(0, unlink("shared/done"));  // the guest may delete it; the end still comes

    clock.time = 1060;
    // Exactly 60 s after the sighting at 1000, which is not yet more than sixty.
    check_completion_trigger(vm, state);
    EXPECT_EQ(0, runner.count("unregistervm"));

    clock.time = 1060.5;
    testing::internal::CaptureStderr();
    try {
        check_completion_trigger(vm, state);
        // Reached just when the call returns normally, which would mean that the job goes on.
        ADD_FAILURE() << "the job did not end";
    } catch (const JOB_ENDED& ended) {
        EXPECT_FALSE(ended.temporary);
        EXPECT_EQ(0, ended.status);
    }
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(1, runner.count("unregistervm \"tavro_test\" --delete"));
}

TEST_F(CompletionTrigger, APowerOffThatHangsOrFailsComesBackLaterInsteadOfFinishing) {
    for (int result : {ERR_TIMEOUT, 0}) {
        SCOPED_TRACE(result);
        FAKE_RUNNER runner;
        // Hung, or refused: the machine is still running either way.
        runner.reply("controlvm \"tavro_test\" poweroff", "error (0x80004005)\n", -1, result);
        runner.reply("showvminfo", "VMState=\"running\"\n");
        vm.job.completion_trigger_file = "done";
        DRIVER_STATE state;
        state.completion_seen_at = 1000;
        vm.online = true;
        clock.time = 1061;
        testing::internal::CaptureStderr();
        try {
            check_completion_trigger(vm, state);
            ADD_FAILURE() << "the job did not end";
        } catch (const JOB_ENDED& ended) {
            EXPECT_TRUE(ended.temporary);
            EXPECT_EQ("VM job unmanageable, restarting later.", ended.reason);
        }
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(0, runner.count("unregistervm"));
    }
}

TEST_F(TricklePeriod, SendsTheElapsedTimeOncePerPeriod) {
    DRIVER_STATE state;
    state.trickle_period = 3600;
    testing::internal::CaptureStderr();
    for (double elapsed : {3599.0, 3600.0, 3601.0, 7199.0, 7200.0}) {
        state.elapsed_time = elapsed;
        check_trickle_period(state);
    }
    runtime.trickle_result = ERR_WRITE;
    state.elapsed_time = 10800;
    check_trickle_period(state);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ((std::vector<std::string>{"cpu_time|<cpu_time>3600.000000</cpu_time>",
                                        "cpu_time|<cpu_time>7200.000000</cpu_time>",
                                        "cpu_time|<cpu_time>10800.000000</cpu_time>"}),
              runtime.trickles);
    EXPECT_NE(std::string::npos, log.find(" Status Report: Trickle-Up Event.\n"));
    EXPECT_NE(std::string::npos, log.find(" Sending Trickle-Up Event failed (-103).\n")) << log;
    // One line for each that went out, none for the one that failed.
    const std::string sent = " Trickle-up sent: variety 'cpu_time', 32 bytes\n";
    size_t first = log.find(sent);
    ASSERT_NE(std::string::npos, first) << log;
    size_t second = log.find(sent, first + 1);
    ASSERT_NE(std::string::npos, second) << log;
    EXPECT_EQ(std::string::npos, log.find(sent, second + 1)) << log;
}

TEST_F(TricklePeriod, WaitsUntilTheClientTookThePreviousTrickle) {
    DRIVER_STATE state;
    state.trickle_period = 60;
    state.elapsed_time = 60;
    runtime.trickle_busy = true;
    testing::internal::CaptureStderr();
    check_trickle_period(state);
    // Waiting is silent, so a busy client does not fill the log.
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    EXPECT_TRUE(runtime.trickles.empty());

    runtime.trickle_busy = false;
    // The skipped call must not have moved the mark: counted from 60, only 2 s would have passed
    // and nothing would be sent.
    state.elapsed_time = 62;
    testing::internal::CaptureStderr();
    check_trickle_period(state);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::vector<std::string>{"cpu_time|<cpu_time>62.000000</cpu_time>"},
              runtime.trickles);
    // The mark is the time of the actual send, not the 60 at which the trickle fell due.
    EXPECT_EQ(62, state.last_trickle_time);
}

TEST_F(FloppyContents, EnvironmentLinesOrTheInitDataFile) {
    APP_INIT_DATA aid;
    snprintf(aid.user_name, sizeof(aid.user_name), "%s", "Ada");
    snprintf(aid.authenticator, sizeof(aid.authenticator), "%s", "0123abcd");
    aid.userid = 12;
    aid.hostid = 34;
    aid.user_total_credit = 1.5;
    aid.host_total_credit = 0;
    bool ok = false;
    // With this format the contents are built from aid, and init_data.xml does not need to exist.
    // Credits are written in short form, 1.5 and 0, without padding zeros.
    vm.job.enable_vask_dataformat = true;
    EXPECT_EQ(
        "TAVRO_USERNAME=Ada\nTAVRO_AUTHENTICATOR=0123abcd\nTAVRO_USERID=12\n"
        "TAVRO_HOSTID=34\nTAVRO_USER_TOTAL_CREDIT=1.5\nTAVRO_HOST_TOTAL_CREDIT=0\n",
        floppy_contents(vm, aid, ok));
    EXPECT_TRUE(ok);

    vm.job.enable_vask_dataformat = false;
    // The file is not there yet. The empty text alone would not tell a failure from an empty file,
    // so ok does.
    EXPECT_EQ("", floppy_contents(vm, aid, ok));
    EXPECT_FALSE(ok);
    ASSERT_TRUE(slot.write("init_data.xml", "<app_init_data>\n</app_init_data>\n"));
    EXPECT_EQ("<app_init_data>\n</app_init_data>\n", floppy_contents(vm, aid, ok));
    EXPECT_TRUE(ok);
}

TEST_F(FloppyContents, InitDataIsReadOnlyAsFarAsTheFloppyTakesIt) {
    APP_INIT_DATA aid;
    std::string big = "<app_init_data>\n" + std::string(40000, 'p') + "\n</app_init_data>\n";
    ASSERT_TRUE(slot.write("init_data.xml", big));
    bool ok = false;
    EXPECT_EQ(big, floppy_contents(vm, aid, ok));  // no floppy yet: the whole file
    // From here on the machine owns a floppy, and its out_size limits how much is read.
    vm.floppy.reset(new FloppyIO("floppy.img"));
    ASSERT_TRUE(vm.floppy->ready());
    std::string head = floppy_contents(vm, aid, ok);
    EXPECT_TRUE(ok);
    // One byte less than out_size is usable for the text.
    EXPECT_EQ(big.substr(0, static_cast<size_t>(vm.floppy->out_size - 1)), head);
    // What the guest receives is the same either way.
    EXPECT_EQ(static_cast<int>(head.size()), vm.floppy->send(big));
}

TEST_F(Descriptors, WriteTheExactTextAndHandTheAddressToTheClient) {
    vm.job.pf_guest_port = 80;
    vm.job.pf_host_port = 8080;
    vm.remote_desktop_port = 5901;
    set_port_forwarding_info(vm);
    set_remote_desktop_info(vm);
    EXPECT_EQ(
        "<port_forwarding>\n  <rule>\n    <host_port>8080</host_port>\n"
        "    <guest_port>80</guest_port>\n  </rule>\n</port_forwarding>\n",
        slot.read(PORT_FORWARD_FILE));
    EXPECT_EQ("<remote_desktop>\n  <host_port>5901</host_port>\n</remote_desktop>\n",
              slot.read(REMOTE_DESKTOP_FILE));
    // The graphics address is a full URL, the desktop address a bare host and port.
    EXPECT_EQ("http://localhost:8080", runtime.graphics_url);
    EXPECT_EQ("localhost:5901", runtime.desktop_addr);
}

TEST_F(Descriptors, NothingWithoutBothPortsOrADesktopPort) {
    // One port of the pair is not enough for a rule, so neither the file nor the address may
    // appear.
    vm.job.pf_guest_port = 80;  // no host port
    set_port_forwarding_info(vm);
    set_remote_desktop_info(vm);
    EXPECT_FALSE(slot.exists(PORT_FORWARD_FILE) || slot.exists(REMOTE_DESKTOP_FILE));
    // The joined text is empty only if both addresses are.
    EXPECT_EQ("", runtime.graphics_url + runtime.desktop_addr);
}

TEST_F(SharedDirectory, CopiesNewFilesOnlyAndReportsEach) {
    // Removes the directory made by SetUp, so that the function has to create it.
    ASSERT_EQ(0, rmdir("shared"));
    ASSERT_TRUE(slot.write("a.txt", "new"));
    vm.job.copy_to_shared = {"a.txt", "missing.txt"};
    testing::internal::CaptureStderr();
    prepare_shared_directory(vm);
    // The second call must leave the earlier copy alone, so "shared/a.txt" keeps the text "new".
    ASSERT_TRUE(slot.write("a.txt", "changed"));
    prepare_shared_directory(vm);  // a.txt is there now: skipped without a line
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ("new", slot.read("shared/a.txt"));
    const std::string copied = " successfully copied 'a.txt' to the shared directory.\n";
    // Equal positions mean one success line for two calls; the next check rules out that both are
    // npos.
    EXPECT_EQ(log.find(copied), log.rfind(copied)) << log;
    EXPECT_NE(std::string::npos, log.find(copied)) << log;
    EXPECT_NE(std::string::npos,
              log.find(" failed to copy 'missing.txt' to the shared directory.\n"));
}

TEST_F(SharedDirectory, FollowsTheClientsLinksButRefusesNamesThatLeaveTheSlotOrShared) {
    TEMP_DIR outside("vamorin-outside");
    ASSERT_TRUE(outside.write("x", "project input"));
    const std::string base = outside.path.substr(outside.path.rfind('/') + 1);
    // The client links its inputs from the project directory, by absolute path: followed.
    ASSERT_EQ(0, symlink((outside.path + "/x").c_str(), "input.dat"));
    ASSERT_EQ(0, mkdir("dir", 0755));
    // A name as the job wrote it that leaves the slot is refused, also when its target exists.
    ASSERT_EQ(0, mkdir(base.c_str(), 0755));
    ASSERT_TRUE(slot.write(base + "/x", "there"));
    const std::vector<std::string> refused = {"../" + base + "/x", outside.path + "/x",
                                              "dir/../../" + base + "/x"};
    vm.job.copy_to_shared = refused;
    vm.job.copy_to_shared.push_back("input.dat");
    testing::internal::CaptureStderr();
    prepare_shared_directory(vm);
    std::string log = testing::internal::GetCapturedStderr();
    for (const std::string& name : refused) {
        EXPECT_NE(std::string::npos,
                  log.find(" refused to copy '" + name +
                           "' to the shared directory: the name leads outside the slot.\n"))
            << log;
    }
    EXPECT_EQ("project input", slot.read("shared/input.dat"));
    EXPECT_NE(std::string::npos,
              log.find(" successfully copied 'input.dat' to the shared directory.\n"))
        << log;

    vm.job.copy_to_shared = {"sub/in.txt"};  // the target would be written through the link
    ASSERT_EQ(0, symlink(outside.path.c_str(), "shared/sub"));  // left by an earlier guest
    ASSERT_EQ(0, mkdir("sub", 0755));
    ASSERT_TRUE(slot.write("sub/in.txt", "input"));
    testing::internal::CaptureStderr();
    prepare_shared_directory(vm);
    log = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos,
              log.find(" refused to copy 'sub/in.txt' to the shared directory: the name leads "
                       "outside it.\n"))
        << log;
    EXPECT_EQ("", outside.read("in.txt"));
}

TEST_F(SharedDirectory, SaysWhenSharedIsAFile) {
    // Makes room for a plain file of the same name.
    ASSERT_EQ(0, rmdir("shared"));
    ASSERT_TRUE(slot.write("shared", "not a directory"));
    testing::internal::CaptureStderr();
    prepare_shared_directory(vm);
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find(
                                     " 'shared' exists but is not a directory.\n"));
}
