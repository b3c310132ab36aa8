#pragma once
// Test doubles for the time and randomness seams. A FAKE_CLOCK's sleep advances its time at once
// and records the duration, so a test of a 300-second wait runs in microseconds and can check how
// often the code polled. Install it before starting any thread; uninstall in the destructor.
#include <vector>

#include "lib/clock.h"

struct FAKE_CLOCK : CLOCK {
    double time = 1700000000.0;  // seconds since the epoch
    std::vector<double> sleeps;  // every sleep asked for, in order

    FAKE_CLOCK() { install_clock(this); }
    ~FAKE_CLOCK() override { install_clock(nullptr); }
    double now() override { return time; }
    void sleep(double seconds) override {
        sleeps.push_back(seconds);
        time += seconds;
    }
    double total_slept() const {
        double total = 0;
        for (double s : sleeps) total += s;
        return total;
    }
};

// Answers a fixed series of values, then repeats the last one.
struct FAKE_RANDOM : RANDOM {
    std::vector<int32_t> values{0};
    size_t index = 0;
    uint32_t seeded_with = 0;

    FAKE_RANDOM() { install_random(this); }
    ~FAKE_RANDOM() override { install_random(nullptr); }
    void seed(uint32_t value) override { seeded_with = value; }
    int32_t next() override {
        int32_t v = values[index < values.size() ? index : values.size() - 1];
        ++index;
        return v;
    }
};
