/*
 * Checks the text and numbers the driver produces as it starts: the version line, the seed, the
 * checkpoint offset and the trickle notice. The log tests capture standard error around one call
 * and search for the tail of a line, so whatever is printed before that tail is not compared. A
 * fake clock, a fake random source and a file with a set modification time make the numbers
 * repeatable.
 */
#include "driver/banner.h"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <string>

#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"

TEST(LogBanner, NamesTheVersion) {
    testing::internal::CaptureStderr();
    log_banner();
    EXPECT_NE(std::string::npos,
              testing::internal::GetCapturedStderr().find(" vamorin (7.5.26095): starting\n"));
}

TEST(StartupSeed, MultipliesImageTimeByNowWrappingAt32Bits) {
    FAKE_CLOCK clock;
    clock.time = 1700000000.75;
    TEMP_DIR dir("vamorin-seed");
    ASSERT_TRUE(dir.write("vm_image.vdi", "disk"));
    struct timeval times[2] = {{1600000000, 0}, {1600000000, 0}};
    ASSERT_EQ(0, utimes(dir.file("vm_image.vdi").c_str(), times));

    // The .75 of the clock is dropped before multiplying, and the unsigned product keeps its low
    // 32 bits.
    EXPECT_EQ(static_cast<uint32_t>(1600000000u * 1700000000u),
              startup_seed(dir.file("vm_image.vdi").c_str()));
    // Without the file the current time alone is the seed, as if the factor were 1.
    EXPECT_EQ(1700000000u, startup_seed(dir.file("missing.vdi").c_str()));
}

TEST(DrawCheckpointOffset, TruncatesTheScaledDrawAndLogsIt) {
    struct CASE {
        int32_t draw;
        int offset;
    };
    const CASE cases[] = {
        {0, 0},
        {RANDOM_MAX, 400},      // 100000 % 600
        {RANDOM_MAX / 2, 199},  // 49999.99..., truncated, not rounded up to 50000
        {12884901, 599},        // 599.99...
        {12884902, 0},          // 600.00... wraps to 0
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.draw);
        FAKE_RANDOM random;
        // A draw from 0 to RANDOM_MAX is scaled to 0 to 100000 before the remainder by 600 is
        // taken.
        random.values = {c.draw};
        testing::internal::CaptureStderr();
        EXPECT_EQ(c.offset, draw_checkpoint_offset());
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(std::string::npos, log.find(" Feature: Checkpoint interval offset (" +
                                              std::to_string(c.offset) + " seconds)\n"));
    }
}

TEST(LogTrickleFeature, OnlyForAPositivePeriod) {
    struct CASE {
        double period;
        const char* line;  // nullptr: nothing logged
    };
    const CASE cases[] = {
        {0, nullptr},
        {-60, nullptr},
        {3600, " Feature: Enabling trickle-ups (Interval: 3600.000000)\n"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.period);
        testing::internal::CaptureStderr();
        log_trickle_feature(c.period);
        std::string log = testing::internal::GetCapturedStderr();
        if (c.line) {
            EXPECT_NE(std::string::npos, log.find(c.line)) << log;
        } else {
            // Compared exactly, because zero and negative periods must log nothing at all.
            EXPECT_EQ("", log);
        }
    }
}
