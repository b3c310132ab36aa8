#include <gtest/gtest.h>

#include "tests/vbox/vbox_fixture.h"

struct Cleanup : VBOX_FIXTURE {
    Cleanup() {
        vm.disk_image_file = "vm_image.vdi";
        vm.iso_image_file = "ctx.iso";
        vm.cache_disk_file = "cache.vdi";
        vm.floppy_image_file = "vm_floppy.img";
    }
    // The closemedium commands run, without their common head.
    std::vector<std::string> closed() const {
        std::vector<std::string> out;
        for (const std::string& command : commands()) {
            if (command.compare(0, 12, "closemedium ") == 0)
                out.push_back(command.substr(12));
        }
        return out;
    }
    std::string medium(const char* kind, const char* file, MEDIA_FATE media) const {
        return std::string(kind) + " \"" + dir + "/" + file + "\" " +
               (media == DELETE_MEDIA ? "--delete " : "");
    }
};

TEST_F(Cleanup, RemovesInOrderAndClosesExactlyTheAttachedMedia) {
    struct CASE {
        bool iso, cache, floppy;
        MEDIA_FATE media_fate;
        std::vector<std::string> media;
    };
    const CASE cases[] = {
        {false, false, false, DELETE_MEDIA, {medium("disk", "vm_image.vdi", DELETE_MEDIA)}},
        {true,
         true,
         false,
         DELETE_MEDIA,
         {medium("dvd", "ctx.iso", DELETE_MEDIA), medium("disk", "cache.vdi", DELETE_MEDIA)}},
        {false, true, false, KEEP_MEDIA, {medium("disk", "vm_image.vdi", KEEP_MEDIA)}},
        {true,
         false,
         true,
         KEEP_MEDIA,
         {medium("dvd", "ctx.iso", KEEP_MEDIA), medium("floppy", "vm_floppy.img", KEEP_MEDIA)}},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(testing::Message() << c.iso << c.cache << c.floppy << c.media_fate);
        runner.lines.clear();
        vm.job.enable_isocontextualization = c.iso;
        vm.job.enable_cache_disk = c.cache;
        vm.job.enable_floppyio = c.floppy;
        testing::internal::CaptureStderr();
        vm.remove_machine(c.media_fate);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(c.media, closed());
        int snapshots = position("snapshot \"tavro_test\" list ");
        int group = position("bandwidthctl \"tavro_test\" remove \"tavro_test_net\" ");
        int controller =
            position("storagectl \"tavro_test\" --name \"Hard Disk Controller\" --remove ");
        int machine = position("unregistervm \"tavro_test\" --delete ");
        int first_medium = position("closemedium");
        EXPECT_EQ(0, snapshots);
        EXPECT_GT(group, snapshots);
        EXPECT_GT(controller, group);
        EXPECT_GT(machine, controller);
        EXPECT_GT(first_medium, machine);
        EXPECT_EQ(c.floppy, position("--name \"Floppy Controller\" --remove ") >= 0);
    }
}

TEST_F(Cleanup, FailuresNeitherStopNorReport) {
    runner.reply("", "error (0x80004005)\n");  // every command fails
    vm.virtualbox_version = "4.2.0";           // no bandwidth group before 4.2.1
    testing::internal::CaptureStderr();
    vm.remove_machine(DELETE_MEDIA);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(contains(log, "Error in")) << log;
    EXPECT_EQ(-1, position("bandwidthctl"));
    // snapshot list, controller, machine, disk: each once, no retries
    EXPECT_EQ(4u, runner.lines.size());
}

TEST_F(Cleanup, ShutdownOfAMachineNeverStartedStillRemovesEverything) {
    testing::internal::CaptureStderr();
    vm.shutdown_and_remove();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(-1, position("poweroff"));
    EXPECT_GE(position("unregistervm"), 0);
    EXPECT_EQ((std::vector<std::string>{medium("disk", "vm_image.vdi", DELETE_MEDIA)}), closed());
    EXPECT_EQ((std::vector<double>{5}), clock.sleeps);
}

TEST_F(Cleanup, AStaleMachineIsRemovedByItsUuidKeepingTheMedia) {
    runner.reply("showhdinfo", "Location: x\nIn use by VMs:   tavro_old (UUID: 0f0f-1e1e)\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, vm.remove_stale_machine());
    testing::internal::GetCapturedStderr();
    EXPECT_EQ("0f0f-1e1e", vm.command_target);
    EXPECT_GE(position("unregistervm \"0f0f-1e1e\" --delete "), 0);
    EXPECT_EQ((std::vector<std::string>{medium("disk", "vm_image.vdi", KEEP_MEDIA)}), closed());
}

TEST_F(Cleanup, BareStaleMediaAreClosedInTheirOwnOrder) {
    vm.job.enable_floppyio = true;
    vm.job.enable_isocontextualization = true;
    vm.job.enable_cache_disk = true;
    runner.reply("showhdinfo", "Location: x\n");
    runner.reply("closemedium dvd", "error (0x80004005)\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, vm.remove_stale_machine());
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(-1, position("unregistervm"));
    std::vector<std::string> media = closed();
    ASSERT_EQ(9u, media.size());  // the ISO image is tried six times
    EXPECT_EQ(medium("disk", "vm_image.vdi", KEEP_MEDIA), media[0]);
    EXPECT_EQ(medium("floppy", "vm_floppy.img", KEEP_MEDIA), media[1]);
    EXPECT_EQ(medium("dvd", "ctx.iso", KEEP_MEDIA), media[2]);
    EXPECT_EQ(medium("disk", "cache.vdi", KEEP_MEDIA), media[8]);
    EXPECT_EQ("tavro_test", vm.command_target);

    runner.rules.clear();
    runner.reply("showhdinfo", "error (0x80004005)\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(static_cast<int>(0x80004005u), vm.remove_stale_machine());
    EXPECT_TRUE(
        contains(testing::internal::GetCapturedStderr(), " Error in get HDD info for VM: "));
}

TEST_F(Cleanup, DiskIsKnownUnlessTheInformationSaysOtherwise) {
    struct CASE {
        std::string output;
        bool known;
    };
    // The disk counts as unknown on an error code, on a UUID mismatch message and on a bare
    // numeric error.
    const CASE cases[] = {
        {"UUID: 1234\nLocation: x\n", true},
        {"error: VBOX_E_FILE_ERROR\n", false},
        {"Details: code VBOX_E_OBJECT_NOT_FOUND\n", false},
        {"UUID of the medium does not match the value stored\n", false},
        {"error (0x80004005)\n", false},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.output);
        runner.rules.clear();
        runner.reply("showhdinfo", c.output);
        EXPECT_EQ(c.known, vm.is_disk_known_to_virtualbox());
    }
    EXPECT_EQ("showhdinfo \"" + dir + "/vm_image.vdi\" ", commands().back());
}

// Behind a wedged service every command would wait its whole bound: the removal stops at the
// first that hangs, which costs one bound, not one per step.
TEST_F(Cleanup, ARemovalStopsAtTheFirstCommandThatHangs) {
    const char* hanging[] = {"snapshot \"tavro_test\" list", "bandwidthctl", "storagectl",
                             "unregistervm", "closemedium disk"};
    for (const char* step : hanging) {
        SCOPED_TRACE(step);
        runner.rules.clear();
        runner.lines.clear();
        runner.reply(step, "", -1, ERR_TIMEOUT);
        testing::internal::CaptureStderr();
        EXPECT_EQ(ERR_TIMEOUT, vm.remove_machine(DELETE_MEDIA));
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(1, runner.count(step));
        EXPECT_TRUE(contains(runner.lines.back(), step)) << runner.lines.back();
    }
    runner.rules.clear();
    runner.lines.clear();
    runner.reply("showhdinfo", "In use by VMs:   tavro_old (UUID: 0f0f-1e1e)\n");
    runner.reply("storagectl", "", -1, ERR_TIMEOUT);
    testing::internal::CaptureStderr();
    EXPECT_EQ(ERR_TIMEOUT, vm.remove_stale_machine());
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(-1, position("unregistervm"));
}

// A machine that would not power off still runs: neither its registration nor its disk may go.
TEST_F(Cleanup, AShutdownWhosePowerOffFailsRemovesNothing) {
    struct CASE {
        const char* name;
        int result;  // of the power-off command
        int returned;
    };
    const CASE cases[] = {
        {"refused", 0, ERR_EXEC},  // the machine stays in guru meditation
        {"hung", ERR_TIMEOUT, ERR_TIMEOUT},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        runner.rules.clear();
        runner.lines.clear();
        runner.reply("showvminfo", "VMState=\"gurumeditation\"\n");
        testing::internal::CaptureStderr();
        vm.poll_state(STATE_CHANGES_UNLOGGED);
        runner.reply("poweroff", "error (0x80004005)\n", -1, c.result);
        EXPECT_EQ(c.returned, vm.shutdown_and_remove());
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(1, runner.count("poweroff"));
        EXPECT_EQ(-1, position("unregistervm"));
        EXPECT_EQ(-1, position("closemedium"));
    }
}

TEST_F(Cleanup, AMachineThatNeverRanIsRemovedWithoutStaleLogWarnings) {
    testing::internal::CaptureStderr();
    vm.shutdown_and_remove();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(contains(log, "Stale VirtualBox VM Log")) << log;
    EXPECT_TRUE(contains(log, " Removing VM from VirtualBox.\n")) << log;
}
