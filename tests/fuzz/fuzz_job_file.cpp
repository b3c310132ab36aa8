// The job description reader on arbitrary vbox_job.xml contents (a soft-link first line included).
#include <cstdint>

#include "driver/job_file.h"
#include "lib/error_numbers.h"
#include "tests/fuzz/fuzz_support.h"
#include "vbox/vbox_machine.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    enter_scratch_dir();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    write_input_file(JOB_FILE, data, size);
    VBOX_MACHINE vm;
    int result = parse_job_file(vm, JOB_FILE);
    FUZZ_CHECK(result == 0 || result == ERR_FOPEN || result == ERR_XML_SYNTAX);
    return 0;
}
