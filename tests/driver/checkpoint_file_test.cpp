#include "driver/checkpoint_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "lib/error_numbers.h"
#include "tests/support/temp_dir.h"
#include "vbox/vbox_machine.h"

TEST(LoadCheckpoint, TakesTheFourValuesOrNothing) {
    struct CASE {
        const char* contents;  // nullptr: no file
        bool taken;
        CHECKPOINT expected;
    };
    // Four different negative values, none of which appears in a case's file, so a field that was
    // overwritten or swapped before the refusal shows up in the comparisons below.
    const CHECKPOINT untouched{-1, -2, -3, -4};
    const CASE cases[] = {
        {nullptr, false, untouched},
        {"1234.5 600.25 0 0", true, {1234.5, 600.25, 0, 0}},  // no newline
        {"3600.500000 1800.250000 8080 5901\n", true, {3600.5, 1800.25, 8080, 5901}},
        {"10 20", false, untouched},  // two readable numbers are not enough
        {"10 20 x 4\n", false, untouched},
        {"", false, untouched},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.contents ? c.contents : "(no file)");
        TEMP_DIR dir("vamorin-ckpt");
        if (c.contents) {
            ASSERT_TRUE(dir.write(CHECKPOINT_FILE, c.contents));
        }
        CHECKPOINT state = untouched;
        EXPECT_EQ(c.taken, load_checkpoint(dir.file(CHECKPOINT_FILE).c_str(), state));
        EXPECT_EQ(c.expected.elapsed_time, state.elapsed_time);
        EXPECT_EQ(c.expected.cpu_time, state.cpu_time);
        EXPECT_EQ(c.expected.pf_host_port, state.pf_host_port);
        EXPECT_EQ(c.expected.remote_desktop_port, state.remote_desktop_port);
    }
}

// A damaged line that still converts: a NaN time would keep a job of limited duration running
// for ever, a negative one would run it longer.
TEST(LoadCheckpoint, RefusesTimesThatAreNotFiniteOrAreNegative) {
    // Each of these lines yields four values, so counting conversions would accept it; the refusal
    // has to come from a check of the two times.
    const char* const damaged[] = {
        "nan 0.000000 0 0\n",
        "1nan0 4",  // found by the fuzzer: 1, NaN, 0 and 4
        "inf 10 0 0\n",
        "10 -0.5 0 0\n",
        "-3600 10 0 0\n",
    };
    for (const char* contents : damaged) {
        SCOPED_TRACE(contents);
        TEMP_DIR dir("vamorin-ckpt");
        ASSERT_TRUE(dir.write(CHECKPOINT_FILE, contents));
        CHECKPOINT state{-1, -2, -3, -4};
        EXPECT_FALSE(load_checkpoint(dir.file(CHECKPOINT_FILE).c_str(), state));
        EXPECT_EQ(-1, state.elapsed_time);
        EXPECT_EQ(-2, state.cpu_time);
        EXPECT_EQ(-3, state.pf_host_port);
    }
}

TEST(StoreCheckpoint, ReplacesTheLineAndLeavesNoTemporaryFile) {
    TEMP_DIR dir("vamorin-ckpt");
    std::string path = dir.file(CHECKPOINT_FILE);
    // The old line is longer than the new one, so writing over it without truncating would leave
    // part of the tail behind and fail the exact comparison.
    ASSERT_TRUE(dir.write(CHECKPOINT_FILE, "1.000000 1.000000 0 0 and a longer old tail\n"));
    EXPECT_EQ(0, store_checkpoint(path.c_str(), {3600.5, 1800.25, 0, 5901}));
    EXPECT_EQ("3600.500000 1800.250000 0 5901\n", dir.read(CHECKPOINT_FILE));
    EXPECT_FALSE(dir.exists(std::string(CHECKPOINT_FILE) + ".tmp"));
}

TEST(StoreCheckpoint, KeepsTheOldLineWhenTheNewOneCannotBeWritten) {
    TEMP_DIR dir("vamorin-ckpt");
    std::string path = dir.file(CHECKPOINT_FILE);
    ASSERT_TRUE(dir.write(CHECKPOINT_FILE, "7.000000 5.000000 0 0\n"));
    // A directory where the temporary file should go makes the write fail.
    ASSERT_EQ(0, mkdir((path + ".tmp").c_str(), 0755));
    testing::internal::CaptureStderr();
    // The failure must reach the caller as a nonzero result as well as the log, and the old line
    // stays usable for the next start.
    EXPECT_NE(0, store_checkpoint(path.c_str(), {9, 9, 0, 0}));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, log.find("could not replace")) << log;
    EXPECT_EQ("7.000000 5.000000 0 0\n", dir.read(CHECKPOINT_FILE));
}

TEST(LoadFractionDone, TakesTheLastNumberOfTheTailWithinZeroAndOne) {
    // The length matters: these 28 bytes and one more newline fill 29 of the last 32, leaving
    // "23\n" of "0.123\n" in view, and 23 is cut to 1. Two copies make 56 bytes and push an
    // earlier 0.75 out of view.
    const std::string text28 = "abcdefghijklmnopqrstuvwxyz.\n";  // 28 bytes, no number
    const double KEPT = 0.42;                                    // the value before the read
    struct CASE {
        std::string contents;
        double fraction;
    };
    const CASE cases[] = {
        {"0.25\n0.5\n", 0.5},
        {"  0.75 percent\n", 0.75},  // leading blanks and trailing text
        {"1.7\n", 1},
        {"-3\n", 0},
        {"0.5\nnan\n", 0.5},
        // No number: the progress does not jump back.
        {"", KEPT},
        {"nan\n", KEPT},
        // The last 32 bytes start inside "0.123": "23" is the last number read.
        {"0.2\n0.123\n" + text28 + "\n", 1},
        // The last 32 bytes hold no number: earlier lines are not looked at.
        {"0.75\n" + text28 + text28, KEPT},
    };
    TEMP_DIR dir("vamorin-fraction");
    // load_fraction_done is given names relative to the slot, so the working directory has to be
    // the one the file is written to.
    SCOPED_CHDIR in_slot(dir.path);
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.contents);
        ASSERT_TRUE(dir.write("progress", c.contents));
        double fraction = KEPT;
        // KEPT doubles as the mark for "no number found", so a case whose file really holds 0.42
        // would be expected to fail here.
        EXPECT_EQ(c.fraction == KEPT ? ERR_NOT_FOUND : 0, load_fraction_done("progress", fraction));
        EXPECT_DOUBLE_EQ(c.fraction, fraction);
    }
}

TEST(LoadFractionDone, ReadsOnlyARegularFileInsideTheSlotAndNeverBlocks) {
    TEMP_DIR outside("vamorin-outside");
    ASSERT_TRUE(outside.write("progress", "0.9\n"));
    TEMP_DIR dir("vamorin-fraction");
    SCOPED_CHDIR in_slot(dir.path);
    ASSERT_EQ(0, mkdir("shared", 0755));
    ASSERT_EQ(0, mkfifo("shared/fifo", 0644));
    ASSERT_EQ(0, symlink(outside.path.c_str(), "shared/out"));
    struct CASE {
        const char* name;
        int result;
    };
    const CASE cases[] = {
        {"missing", ERR_FILE_MISSING},
        {"shared/fifo", ERR_BAD_FILE_FORMAT},
        {"shared", ERR_BAD_FILE_FORMAT},
        {"shared/out/progress", ERR_BAD_FILENAME},
        {"../vamorin-outside/progress", ERR_BAD_FILENAME},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        double fraction = 0.42;
        EXPECT_EQ(c.result, load_fraction_done(c.name, fraction));
        EXPECT_EQ(0.42, fraction);
    }

    // The driver says once per run why it does not read the job's progress file.
    VBOX_MACHINE vm;
    vm.job.fraction_done_filename = "shared/fifo";
    GUEST_FILE_NOTES notes;
    double fraction = 0.42;
    testing::internal::CaptureStderr();
    PROGRESS_FILE_MEMO memo;
    read_fraction_done(fraction, vm, notes, memo);
    read_fraction_done(fraction, vm, notes, memo);
    std::string log = testing::internal::GetCapturedStderr();
    const std::string line = "): progress file shared/fifo is not a regular file; not read\n";
    size_t at = log.find(line);
    EXPECT_NE(std::string::npos, at) << log;
    EXPECT_EQ(std::string::npos, log.find(line, at + 1)) << log;
}

// The driver keeps what it last read of the progress file and only looks at its stamp while it
// is unchanged; every change the guest can make is still seen at the next round.
TEST(ReadFractionDone, SeesEveryChangeOfTheFileOrItsFolderAtTheNextRound) {
    TEMP_DIR outside("vamorin-outside");
    ASSERT_TRUE(outside.write("progress.txt", "0.9\n"));
    TEMP_DIR dir("vamorin-fraction");
    SCOPED_CHDIR in_slot(dir.path);
    ASSERT_EQ(0, mkdir("shared", 0755));
    struct STEP {
        const char* what;
        std::function<bool()> change;
        double fraction;  // after the change, at each of three rounds
    };
    auto put = [&](const char* name, const char* text) { return dir.write(name, text); };
    const STEP steps[] = {
        {"written", [&] { return put("shared/progress.txt", "0.1\n"); }, 0.1},
        // Written again in place to the same size, as fast as it goes: within the same tick of
        // the file system's clock the stamp may not change.
        {"rewritten in place", [&] { return put("shared/progress.txt", "0.2\n"); }, 0.2},
        {"replaced by a rename",
         [&] {
             return put("shared/new.txt", "0.3\n") &&
                    rename("shared/new.txt", "shared/progress.txt") == 0;
         },
         0.3},
        {"removed (the value stands)", [&] { return unlink("shared/progress.txt") == 0; }, 0.3},
        {"back", [&] { return put("shared/progress.txt", "0.4\n"); }, 0.4},
        {"its folder renamed and a new one made",
         [&] {
             return rename("shared", "old") == 0 && mkdir("shared", 0755) == 0 &&
                    put("shared/progress.txt", "0.5\n");
         },
         0.5},
        {"no number yet (the value stands)", [&] { return put("shared/progress.txt", "x\n"); },
         0.5},
        {"its folder a link outside the slot (refused)",
         [&] {
             return rename("shared", "old2") == 0 && symlink(outside.path.c_str(), "shared") == 0;
         },
         0.5},
        {"its folder a link to the old one inside the slot",
         [&] { return unlink("shared") == 0 && symlink("old", "shared") == 0; }, 0.4},
        {"a FIFO (refused)",
         [&] { return unlink("old/progress.txt") == 0 && mkfifo("old/progress.txt", 0644) == 0; },
         0.4},
    };
    VBOX_MACHINE vm;
    vm.job.fraction_done_filename = "shared/progress.txt";
    GUEST_FILE_NOTES notes;
    PROGRESS_FILE_MEMO memo;
    double fraction = 0;
    testing::internal::CaptureStderr();
    for (const STEP& step : steps) {
        SCOPED_TRACE(step.what);
        ASSERT_TRUE(step.change());
        for (int round = 0; round < 3; round++) {
            read_fraction_done(fraction, vm, notes, memo);
            EXPECT_DOUBLE_EQ(step.fraction, fraction) << "round " << round;
        }
    }
    testing::internal::GetCapturedStderr();

    // At the first match of the stamp the file is read once more (a rewrite within the tick of
    // the file system's clock keeps the stamp); from the second on, the memo stands unread.
    ASSERT_EQ(0, unlink("old/progress.txt"));
    ASSERT_TRUE(put("shared/progress.txt", "0.6\n"));
    read_fraction_done(fraction, vm, notes, memo);
    ASSERT_DOUBLE_EQ(0.6, fraction);
    memo.fraction = 0.25;
    read_fraction_done(fraction, vm, notes, memo);
    EXPECT_DOUBLE_EQ(0.6, fraction);
    memo.fraction = 0.25;
    read_fraction_done(fraction, vm, notes, memo);
    EXPECT_DOUBLE_EQ(0.25, fraction);
    struct timespec later[2] = {{0, UTIME_OMIT}, {123456789, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, "shared/progress.txt", later, 0));
    read_fraction_done(fraction, vm, notes, memo);
    EXPECT_DOUBLE_EQ(0.6, fraction);
}

TEST(ReadCheckpoint, ZeroesTimesAndPortsWithoutAFileAndRestoresThemWithOne) {
    TEMP_DIR dir("vamorin-ckpt");
    SCOPED_CHDIR in_slot(dir.path);
    VBOX_MACHINE vm;
    vm.job.pf_host_port = 8080;  // chosen by an earlier step; a fresh job has none
    vm.remote_desktop_port = 5901;
    double elapsed = 5, cpu = 6;
    read_checkpoint(elapsed, cpu, vm);
    // The four values start out positive, so leaving any one of them alone while clearing the
    // others would make the sum nonzero.
    EXPECT_EQ(0, elapsed + cpu + vm.job.pf_host_port + vm.remote_desktop_port);

    vm.job.pf_host_port = 33000;
    vm.remote_desktop_port = 33001;
    write_checkpoint(700.5, 350.25, vm);
    // A new machine record, so that the ports compared below can have come only from the file and
    // not from the record that was saved.
    VBOX_MACHINE restarted;
    read_checkpoint(elapsed, cpu, restarted);
    EXPECT_EQ(700.5, elapsed);
    EXPECT_EQ(350.25, cpu);
    EXPECT_EQ(33000, restarted.job.pf_host_port);
    EXPECT_EQ(33001, restarted.remote_desktop_port);
}
