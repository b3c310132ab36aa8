// The guest's progress file, which the guest writes as it likes: the fraction read is always
// within 0..1.
#include <cstdint>

#include "driver/checkpoint_file.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    enter_scratch_dir();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    write_input_file("progress.txt", data, size);
    double fraction = -1;
    FUZZ_CHECK(load_fraction_done("progress.txt", fraction));
    FUZZ_CHECK(fraction >= 0 && fraction <= 1);
    return 0;
}
