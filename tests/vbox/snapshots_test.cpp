#include <gtest/gtest.h>

#include "tests/vbox/vbox_fixture.h"

TEST(SnapshotsToDelete, WalksCompleteLinesFromTheBottomUp) {
    const std::string two =
        "   Name: tavro_600 (UUID: aaaa-1)\n"
        "      Name: tavro_1200 (UUID: bbbb-2) *\n";
    struct CASE {
        std::string listing;
        SNAPSHOT_SET which;
        std::vector<std::string> uuids;
    };
    const CASE cases[] = {
        {two, SNAPSHOTS_BUT_CURRENT, {"aaaa-1"}},
        {two, SNAPSHOTS_AND_CURRENT, {"bbbb-2", "aaaa-1"}},
        {"This machine does not have any snapshots\n", SNAPSHOTS_AND_CURRENT, {}},
        {"Name: a (UUID: u1)\nThis machine does not have any snapshots\n",
         SNAPSHOTS_AND_CURRENT,
         {}},
        {"Name: a (UUID: u1)\nName: b (UUID: u2)",
         SNAPSHOTS_AND_CURRENT,
         {"u1"}},  // last line unterminated
        {"Name: a (UUID: u1)\nName: b without id\n", SNAPSHOTS_AND_CURRENT, {"u1"}},
        {"Name: a (UUID: u1)", SNAPSHOTS_AND_CURRENT, {}},
        {"", SNAPSHOTS_AND_CURRENT, {}},
        {"Name: q (UUID: x\"; touch y)\n",
         SNAPSHOTS_AND_CURRENT,
         {"x\"; touch y"}},  // taken as it is, quoted later
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.listing);
        EXPECT_EQ(c.uuids, snapshots_to_delete(c.listing, c.which));
    }
}

using Snapshots = VBOX_FIXTURE;

TEST_F(Snapshots, CheckpointPausesTakesResumesAndPrunes) {
    runner.reply("snapshot \"tavro_test\" list",
                 "Name: tavro_600 (UUID: old-1)\nName: tavro_3600 (UUID: new-2) *\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, vm.take_checkpoint_snapshot(3600.9));
    std::string log = testing::internal::GetCapturedStderr();
    // Resuming comes before the listing and deletion, so the guest does not stand still while old
    // snapshots are removed. new-2 is the current snapshot, the one just taken, and must survive.
    EXPECT_EQ((std::vector<std::string>{
                  "controlvm \"tavro_test\" pause",
                  "snapshot \"tavro_test\" take tavro_3600",
                  "controlvm \"tavro_test\" resume",
                  "showvminfo \"tavro_test\" --machinereadable ",
                  "snapshot \"tavro_test\" list ",
                  "snapshot \"tavro_test\" delete \"old-1\" ",
              }),
              commands());
    EXPECT_TRUE(contains(log, " Deleting stale snapshot.\n")) << log;
    EXPECT_TRUE(contains(log, " Checkpoint completed.\n")) << log;
}

TEST_F(Snapshots, NameCarriesTheElapsedTimeWithoutItsFraction) {
    struct CASE {
        double elapsed;
        const char* name;
    };
    // 1e19 lies above the largest signed 64-bit integer, about 9.22e18, so a cast to that type
    // could not produce this name.
    const CASE cases[] = {
        {0.99, "tavro_0"},
        {-5.5, "tavro_\"-5\""},  // toward zero; not all digits, so quoted
        {1e19, "tavro_10000000000000000000"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.elapsed);
        // Drops the commands of the previous row, otherwise position would find the earlier take.
        runner.lines.clear();
        testing::internal::CaptureStderr();
        EXPECT_EQ(0, vm.take_checkpoint_snapshot(c.elapsed));
        testing::internal::GetCapturedStderr();
        int at = position(" take ");
        // position gives -1 when no command matches, and the ASSERT keeps that from being used as
        // an index.
        ASSERT_GE(at, 0);
        EXPECT_EQ(std::string("snapshot \"tavro_test\" take ") + c.name, commands()[at]);
    }
}

TEST_F(Snapshots, AFailedTakeLeavesTheMachinePaused) {
    runner.reply("take", "error (0x80004005)\n");
    testing::internal::CaptureStderr();
    // The error ends the call before the resume, so the code reaches the caller while suspended is
    // still set.
    EXPECT_EQ(static_cast<int>(0x80004005u), vm.take_checkpoint_snapshot(10));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(vm.suspended);
    EXPECT_EQ(-1, position("resume"));
    EXPECT_FALSE(contains(log, "Checkpoint completed")) << log;
}

TEST_F(Snapshots, PruningStopsAtTheFirstFailedDeletion) {
    runner.reply("list", "Name: a (UUID: u1)\nName: b (UUID: u2)\nName: c (UUID: u3)\n");
    runner.reply("delete \"u2\"", "error (0x80004005)\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(static_cast<int>(0x80004005u), vm.delete_snapshots(SNAPSHOTS_AND_CURRENT));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(-1, position("\"u1\""));
    EXPECT_EQ(1, runner.count("delete \"u3\""));  // the bottom one goes first
    EXPECT_LT(position("delete \"u3\""), position("delete \"u2\""));
    EXPECT_EQ(1, runner.count("delete \"u2\""));     // no retries
    EXPECT_FALSE(contains(log, "Error in")) << log;  // silent when everything goes
}

TEST_F(Snapshots, RestorePassesTheServiceGoneCodeOn) {
    // This reply has no hexadecimal code, so the result has to come from recognising the error's
    // name in the text.
    runner.reply("restorecurrent", "RPC_S_SERVER_UNAVAILABLE\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(VBOX_RESULT_SERVICE_GONE, vm.restore_checkpoint_snapshot());
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(contains(log, "Restore completed")) << log;
    EXPECT_EQ("snapshot \"tavro_test\" restorecurrent ", commands()[0]);
}
