#pragma once
// Test doubles for the time and randomness seams. A FAKE_CLOCK's sleep advances its time at once
// and records the duration, so a test of a 300-second wait runs in microseconds and can check how
// often the code polled. Each double is in place from its construction to its destruction, which
// puts back whatever was installed before; create it before starting any thread.
#include <vector>

#include "lib/clock.h"

struct FAKE_CLOCK : CLOCK {
    double time = 1700000000.0;  // seconds since the epoch
    std::vector<double> sleeps;  // every sleep asked for, in order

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

    SCOPED_SEAM<CLOCK> installed{clock_seam, *this};  // last: taken out first
};

// Answers a fixed series of values, then repeats the last one.
struct FAKE_RANDOM : RANDOM {
    std::vector<int32_t> values{0};
    size_t index = 0;
    uint32_t seeded_with = 0;

    void seed(uint32_t value) override { seeded_with = value; }
    int32_t next() override {
        int32_t v = values[index < values.size() ? index : values.size() - 1];
        ++index;
        return v;
    }

    SCOPED_SEAM<RANDOM> installed{random_seam, *this};  // last: taken out first
};
