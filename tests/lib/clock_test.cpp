#include "lib/clock.h"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <cmath>

#include "tests/support/fake_clock.h"

TEST(Clock, FakeClockAdvancesOnSleepAndPutsBackWhatWasThere) {
    double real_before = now_seconds();
    {
        FAKE_CLOCK clock;
        sleep_seconds(300);
        sleep_seconds(1.5);
        EXPECT_DOUBLE_EQ(1700000301.5, now_seconds());
        EXPECT_EQ((std::vector<double>{300, 1.5}), clock.sleeps);
        {
            FAKE_CLOCK inner;
            inner.time = 5;
            sleep_seconds(2);
            EXPECT_DOUBLE_EQ(7, now_seconds());
        }
        EXPECT_DOUBLE_EQ(1700000301.5, now_seconds());  // the outer one again, not the real one
        EXPECT_EQ((std::vector<double>{300, 1.5}), clock.sleeps);
    }
    // The real clock again: between two reads of the system's own clock.
    double real_now = now_seconds();
    struct timeval after;
    gettimeofday(&after, nullptr);
    EXPECT_LE(real_before, real_now);
    EXPECT_LE(real_now, static_cast<double>(after.tv_sec) + after.tv_usec / 1e6);
}

// A sleep of zero that is rounded up, or a negative one turned into a huge unsigned count,
// would block for a second or more every time.
TEST(Clock, RealSleepStepsNeverBlockOnZeroOrLess) {
    struct CASE {
        double remaining;
        uint32_t seconds, microseconds;
    };
    const CASE cases[] = {
        {0, 0, 0},       {-0.25, 0, 0},          {-1.5, 0, 0},          {-1e12, 0, 0},
        {NAN, 0, 0},     {0.25, 0, 250000},      {0.999999, 0, 999999}, {1, 1, 0},
        {300.7, 300, 0}, {1e12, 4294967295u, 0},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.remaining);
        SLEEP_STEP step = real_sleep_step(c.remaining);
        EXPECT_EQ(c.seconds, step.seconds);
        EXPECT_EQ(c.microseconds, step.microseconds);
    }
}

TEST(Random, FractionIsValueOverMaximum) {
    FAKE_RANDOM random;
    random.values = {0, RANDOM_MAX / 2, RANDOM_MAX};
    seed_random(42);
    EXPECT_EQ(42u, random.seeded_with);
    EXPECT_DOUBLE_EQ(0.0, random_fraction());
    EXPECT_NEAR(0.5, random_fraction(), 1e-9);
    EXPECT_DOUBLE_EQ(1.0, random_fraction());
}

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "lib/wrapper_msg_prefix.h"

TEST(WrapperMsgPrefix, LocalTimeAndPidAndAlwaysTerminated) {
    FAKE_CLOCK clock;
    time_t when = static_cast<time_t>(clock.time);
    struct tm tm_buf;
    localtime_r(&when, &tm_buf);
    char expected_time[64];
    strftime(expected_time, sizeof(expected_time), "%Y-%m-%d %H:%M:%S", &tm_buf);
    std::string expected = std::string(expected_time) + " (" + std::to_string(getpid()) + "):";

    char buf[256];
    EXPECT_EQ(expected, wrapper_msg_prefix(buf, sizeof(buf)));
    char small[8];
    EXPECT_EQ(expected.substr(0, 7), wrapper_msg_prefix(small, sizeof(small)));
}
