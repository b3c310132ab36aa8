// vamorin-check on arbitrary job files: it ends with status 0, 1 or 2, and its JSON is well-formed
// UTF-8 with every byte of the file's text escaped or passed in a whole character.
#include <cstdint>
#include <string>

#include "driver/job_file.h"
#include "tests/fuzz/fuzz_support.h"
#include "tools/job_check.h"

namespace {

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or values past
// U+10FFFF) and holds no control character below 0x20. The check's own branches tell the fuzzer
// nothing of the checker, so they are left out of the coverage it is guided by, and cost it no
// bookkeeping.
__attribute__((no_sanitize("coverage"))) bool strict_utf8(const std::string& text) {
    for (size_t at = 0; at < text.size();) {
        unsigned char lead = static_cast<unsigned char>(text[at]);
        if (lead < 0x20)
            return false;
        if (lead < 0x80) {
            ++at;
            continue;
        }
        size_t length = lead < 0x80   ? 1
                        : lead < 0xC2 ? 0
                        : lead < 0xE0 ? 2
                        : lead < 0xF0 ? 3
                        : lead < 0xF5 ? 4
                                      : 0;
        if (length == 0 || text.size() - at < length)
            return false;
        uint32_t value = length == 1 ? lead : lead & (0xFF >> (length + 1));
        for (size_t i = 1; i < length; ++i) {
            unsigned char c = static_cast<unsigned char>(text[at + i]);
            if ((c & 0xC0) != 0x80)
                return false;
            value = value << 6 | (c & 0x3F);
        }
        static const uint32_t LEAST[] = {0, 0, 0x80, 0x800, 0x10000};
        if (value < LEAST[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
            return false;
        at += length;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    enter_scratch_dir();
    keep_log_in_memory();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The input is the job file's text, checked in memory: reading a file is the job_file
    // target's part. The files the job names are still looked for beside it, in the scratch
    // directory.
    JOB_CHECK check =
        check_job_document(JOB_FILE, std::string(reinterpret_cast<const char*>(data), size));
    int status = job_check_exit_status(check);
    FUZZ_CHECK(status == 0 || status == 1 || status == 2);
    std::string json = job_check_json(JOB_FILE, check);
    FUZZ_CHECK(!json.empty() && json.back() == '\n');
    json.pop_back();
    FUZZ_CHECK(strict_utf8(json));
    FUZZ_CHECK(json.compare(0, 8, "{\"file\":") == 0 && json.back() == '}');
    take_log();
    return 0;
}
