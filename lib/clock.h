#pragma once
// The time and randomness seams. Every wall-clock read and every sleep of the program goes through
// the installed CLOCK, every random draw through the installed RANDOM, so that waits of minutes
// and random offsets can be tested without real waiting. The real ones are the defaults; a
// replacement is put in place with a SCOPED_SEAM (lib/seam.h).
#include <cstdint>

#include "lib/seam.h"

struct CLOCK {
    virtual ~CLOCK() = default;
    virtual double now() = 0;                // seconds since the epoch, microseconds as fraction
    virtual void sleep(double seconds) = 0;  // seconds >= 0
};

struct RANDOM {
    virtual ~RANDOM() = default;
    virtual void seed(uint32_t value) = 0;
    virtual int32_t next() = 0;  // 0 .. RANDOM_MAX
};
constexpr int32_t RANDOM_MAX = 2147483647;

extern SEAM<CLOCK> clock_seam;    // the real clock: gettimeofday, sleep and usleep
extern SEAM<RANDOM> random_seam;  // the real generator: the C library's rand and srand

// Current wall-clock time as seconds since the epoch, from gettimeofday.
double now_seconds();
// Sleeps in whole seconds, then in microseconds, until about 0.01 s before `seconds` has
// passed; an interrupted sleep is followed by another for the time left. Sleeps at least once.
void sleep_seconds(double seconds);

// One step of the real clock's sleep with `remaining` seconds to go: whole seconds (for sleep())
// while one or more are left, else microseconds below a million (for usleep()); zero of both for
// zero, a negative or NaN, so that such a sleep never blocks.
struct SLEEP_STEP {
    uint32_t seconds;
    uint32_t microseconds;
};
SLEEP_STEP real_sleep_step(double remaining);

void seed_random(uint32_t value);
// The generator's next value divided by RANDOM_MAX: a number in [0, 1].
double random_fraction();
