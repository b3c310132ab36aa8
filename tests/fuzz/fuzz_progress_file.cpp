// The guest's progress file, which the guest writes as it likes: a fraction that is read lies
// within 0..1, and one that is not leaves the previous value standing.
#include <cstdint>

#include "driver/checkpoint_file.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    return enter_scratch_dir_with_log_in_memory();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    write_input_file("progress.txt", data, size);
    double fraction = -1;
    if (load_fraction_done("progress.txt", fraction) == 0) {
        FUZZ_CHECK(fraction >= 0 && fraction <= 1);
    } else {
        FUZZ_CHECK(fraction == -1);
    }
    take_log();
    return 0;
}
