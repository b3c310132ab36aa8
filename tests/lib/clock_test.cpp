#include "lib/clock.h"

#include <gtest/gtest.h>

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
    EXPECT_GE(now_seconds(), real_before);
    EXPECT_LT(now_seconds(), real_before + 60);
}

TEST(Clock, RealSleepOfZeroOrLessReturnsAtOnce) {
    // A sleep of zero that is rounded up, or a negative one turned into a huge unsigned count,
    // blocks for a second or more every time; the shortest of a few tries keeps a busy
    // machine's scheduling pauses from failing the check.
    for (double seconds : {0.0, -0.25, -1.5}) {
        SCOPED_TRACE(seconds);
        double shortest = 1e9;
        for (int i = 0; i < 5; ++i) {
            double start = now_seconds();
            sleep_seconds(seconds);
            double took = now_seconds() - start;
            if (took < shortest)
                shortest = took;
        }
        EXPECT_LT(shortest, 0.5);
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
