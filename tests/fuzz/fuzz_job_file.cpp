// The job description reader on arbitrary vbox_job.xml contents (a soft-link first line included).
// A file that fails leaves the caller's record as it was.
#include <cstdint>

#include "driver/job_file.h"
#include "lib/error_numbers.h"
#include "tests/fuzz/fuzz_support.h"
#include "vbox/vbox_job.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    return enter_scratch_dir_with_log_in_memory();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    write_input_file(JOB_FILE, data, size);
    VBOX_JOB job;
    job.os_name = "before";
    job.copy_to_shared = {"kept"};
    int result = parse_job_file(JOB_FILE, job);
    FUZZ_CHECK(result == 0 || result == ERR_FOPEN || result == ERR_XML_SYNTAX);
    if (result)
        FUZZ_CHECK(job.os_name == "before" && job.copy_to_shared.size() == 1);
    take_log();
    return 0;
}
