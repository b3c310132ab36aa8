#include "driver/banner.h"

#include <cstdint>
#include <cstdio>

#include "lib/clock.h"
#include "lib/file_helpers.h"
#include "lib/vbox_log.h"

void log_banner() {
    vbox_log("vamorin (%d.%d.%d): starting\n", VAMORIN_MAJOR, VAMORIN_MINOR, VAMORIN_RELEASE);
}

uint32_t startup_seed(const char* image) {
    uint32_t now = static_cast<uint32_t>(static_cast<int64_t>(now_seconds()));
    int64_t modified = 0;
    if (!file_modification_time(image, modified))
        return now;
    return static_cast<uint32_t>(modified) * now;
}

int draw_checkpoint_offset() {
    // The fraction is cut to a whole number before the remainder is taken: 0.5 gives 50000, and
    // 50000 % 600 is 200.
    int offset = static_cast<int>(random_fraction() * 100000) % 600;
    vbox_log("Feature: Checkpoint interval offset (%d seconds)\n", offset);
    return offset;
}

void log_trickle_feature(double trickle_period) {
    if (trickle_period > 0) {
        vbox_log("Feature: Enabling trickle-ups (Interval: %f)\n", trickle_period);
    }
}
