#pragma once
// The first lines of every run: the banner with the wrapper's version, the seeding of the random
// generator and the random offset of the first checkpoint. Main thread, once at start-up.
#include <cstdint>

constexpr int VAMORIN_MAJOR = 7;
constexpr int VAMORIN_MINOR = 5;
constexpr int VAMORIN_RELEASE = 26095;

// Writes "vamorin (7.5.26095): starting".
void log_banner();

// The seed of this run: the modification time of `image` (seconds) times the current time,
// wrapping at 32 bits, or the current time alone when `image` cannot be examined. Slots started
// at the same second thus still draw different checkpoint offsets.
uint32_t startup_seed(const char* image);

// Draws the extra delay of the first checkpoint, a whole number of seconds in 0..599, from the
// installed generator, and logs it as "Feature: Checkpoint interval offset (N seconds)".
int draw_checkpoint_offset();

// Logs "Feature: Enabling trickle-ups (Interval: P)" when `trickle_period` is positive.
void log_trickle_feature(double trickle_period);
