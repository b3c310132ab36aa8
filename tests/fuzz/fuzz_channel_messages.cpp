// The runtime's handlers of the client's heartbeat and control messages, reached as the timer
// thread reaches them: the input fills the two channels' text areas byte for byte (terminated or
// not) and timer ticks take them. The first byte says how the input is split between the two.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "api/api_state.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/support/fake_clock.h"

namespace {

SHM_SEGMENT segment;

// Puts `bytes` into the channel's text area, cut to the area's size, and raises its flag.
void fill(SHM_CHANNEL& channel, const std::string& bytes) {
    memset(channel.text, 0, sizeof(channel.text));
    memcpy(channel.text, bytes.data(), std::min(bytes.size(), sizeof(channel.text)));
    channel.full = 1;
}

bool is_flag(int32_t value) {
    return value == 0 || value == 1;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    enter_scratch_dir();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint8_t selector;
    std::string input;
    if (!split_selector(data, size, selector, input))
        return 0;
    FAKE_CLOCK clock;
    api_reset_state();
    api_state.options.check_heartbeat = 1;
    api_state.options.handle_control = 1;
    api_state.segment = &segment;
    api_state.standalone = false;
    memset(&segment, 0, sizeof(segment));

    size_t split = std::min<size_t>(input.size(), selector * input.size() / 255);
    fill(segment.channel[SHM_HEARTBEAT], input.substr(0, split));
    fill(segment.channel[SHM_CONTROL], input.substr(split));
    // What the handler sees: at most SHM_TEXT_SIZE - 1 bytes, up to the first zero byte.
    std::string control = input.substr(split, SHM_TEXT_SIZE - 1);
    control = control.substr(0, control.find('\0'));
    bool quit_asked = control.find("<quit/>") != std::string::npos;
    // Ten ticks: both messages are taken on the first, the once-a-second work runs on the tenth.
    for (int i = 0; i < TICKS_PER_SECOND; ++i) timer_tick();

    FUZZ_CHECK(!segment.channel[SHM_HEARTBEAT].full && !segment.channel[SHM_CONTROL].full);
    FUZZ_CHECK(std::isfinite(tavro_status.working_set_size.load()));
    FUZZ_CHECK(std::isfinite(tavro_status.max_working_set_size.load()));
    FUZZ_CHECK(is_flag(tavro_status.network_suspended) && is_flag(tavro_status.suspended) &&
               is_flag(tavro_status.quit_requested) && is_flag(tavro_status.abort_requested) &&
               is_flag(tavro_status.reread_init_data) && is_flag(tavro_status.heartbeat_lost));
    FUZZ_CHECK(tavro_status.quit_requested == (quit_asked ? 1 : 0));
    api_reset_state();
    return 0;
}
