#include "lib/clock.h"

#include <gtest/gtest.h>

#include "tests/support/fake_clock.h"

TEST(Clock, FakeClockAdvancesOnSleepAndIsUninstalled) {
    double real_before = now_seconds();
    {
        FAKE_CLOCK clock;
        sleep_seconds(300);
        sleep_seconds(1.5);
        EXPECT_DOUBLE_EQ(1700000301.5, now_seconds());
        EXPECT_EQ((std::vector<double>{300, 1.5}), clock.sleeps);
    }
    EXPECT_GE(now_seconds(), real_before);
    EXPECT_LT(now_seconds(), real_before + 60);
}

TEST(Clock, RealSleepOfZeroReturnsAtOnce) {
    double start = now_seconds();
    sleep_seconds(0);
    EXPECT_LT(now_seconds() - start, 0.5);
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
