// The checkpoint file vbox_checkpoint.txt as a restarted job reads it: whatever a crash, a full
// disk or another program left there. What loads is a pair of usable times, and stores and loads
// back alike.
#include <cmath>
#include <cstdint>

#include "driver/checkpoint_file.h"
#include "tests/fuzz/fuzz_support.h"
#include "vbox/vbox_machine.h"

namespace {

bool same_time(double written, double read) {
    if (std::isnan(written))
        return std::isnan(read);
    if (std::isinf(written))
        return written == read;
    // The file keeps six decimals: half a millionth off after rounding, and a little more for
    // the rounding of the decimal text itself.
    return std::fabs(written - read) <= 1e-6 * std::fmax(1, std::fabs(written));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    return enter_scratch_dir_with_log_in_memory();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    write_input_file(CHECKPOINT_FILE, data, size);
    CHECKPOINT state;
    state.elapsed_time = -1;
    if (!load_checkpoint(CHECKPOINT_FILE, state)) {
        FUZZ_CHECK(state.elapsed_time == -1);
        take_log();
        return 0;
    }
    // What a restart accounts from: a time that is not a number, or a negative one, would keep
    // a job of limited duration from ever reaching its end.
    FUZZ_CHECK(state.elapsed_time >= 0 && std::isfinite(state.elapsed_time));
    FUZZ_CHECK(state.cpu_time >= 0 && std::isfinite(state.cpu_time));
    FUZZ_CHECK(store_checkpoint("copy.txt", state) == 0);
    CHECKPOINT again;
    FUZZ_CHECK(load_checkpoint("copy.txt", again));
    FUZZ_CHECK(same_time(state.elapsed_time, again.elapsed_time));
    FUZZ_CHECK(same_time(state.cpu_time, again.cpu_time));
    FUZZ_CHECK(state.pf_host_port == again.pf_host_port);
    FUZZ_CHECK(state.remote_desktop_port == again.remote_desktop_port);

    VBOX_MACHINE vm;
    double elapsed = -1, cpu = -1;
    read_checkpoint(elapsed, cpu, vm);
    FUZZ_CHECK(same_time(elapsed, state.elapsed_time) || elapsed == state.elapsed_time);
    take_log();
    return 0;
}
