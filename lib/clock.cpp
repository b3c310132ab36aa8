#include "lib/clock.h"

#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace {

struct REAL_CLOCK : CLOCK {
    double now() override {
        struct timeval tv;
        gettimeofday(&tv, nullptr);
        return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
    }

    void sleep(double seconds) override {
        if (!(seconds > 0))  // negative or NaN: one zero-length sleep, never a huge unsigned one
            seconds = 0;
        double end = now() + seconds - 0.01;
        double remaining = seconds;
        do {
            SLEEP_STEP step = real_sleep_step(remaining);
            if (step.seconds) {
                ::sleep(step.seconds);
            } else {
                ::usleep(static_cast<useconds_t>(step.microseconds));
            }
            remaining = end - now();
        } while (remaining > 0);
    }
};

}  // namespace

SLEEP_STEP real_sleep_step(double remaining) {
    if (!(remaining > 0))
        return {0, 0};
    if (remaining >= 1) {
        // Far beyond any wait of the program; a sleep of more is cut, and the loop goes on.
        double whole = std::min(remaining, 4294967295.0);
        return {static_cast<uint32_t>(whole), 0};
    }
    return {0, static_cast<uint32_t>(std::fmod(remaining * 1000000, 1000000))};
}

namespace {

// rand() and srand() are the C library's generator; RAND_MAX is 2147483647 with glibc.
struct REAL_RANDOM : RANDOM {
    void seed(uint32_t value) override { srand(value); }
    int32_t next() override { return rand(); }
};

// The runtime's timer thread may still sleep while exit() runs the destructors.
CLOCK& real_clock() {
    return immortal<REAL_CLOCK>();
}
RANDOM& real_random() {
    return immortal<REAL_RANDOM>();
}

}  // namespace

// Constant-initialised, so usable from other static initialisers.
SEAM<CLOCK> clock_seam{real_clock};
SEAM<RANDOM> random_seam{real_random};

double now_seconds() {
    return clock_seam.current().now();
}
void sleep_seconds(double seconds) {
    clock_seam.current().sleep(seconds);
}

void seed_random(uint32_t value) {
    random_seam.current().seed(value);
}
double random_fraction() {
    return static_cast<double>(random_seam.current().next()) / RANDOM_MAX;
}
