#include "tests/fuzz/fuzz_support.h"

#include <ftw.h>
#include <sanitizer/common_interface_defs.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

std::string scratch_dir;

constexpr size_t LOG_BUFFER_BYTES = 65536;
char log_buffer[LOG_BUFFER_BYTES + 1];
FILE* log_stream = nullptr;

int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
    remove(path);
    return 0;
}

void remove_scratch_dir() {
    if (scratch_dir.empty())
        return;
    // The process leaves the directory before it is deleted. FTW_DEPTH visits contents before
    // their directory, which must be empty to be removed, and FTW_PHYS keeps links from being
    // followed.
    if (chdir("/") == 0)
        nftw(scratch_dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

}  // namespace

void enter_scratch_dir() {
    if (!scratch_dir.empty())
        return;
    // The inputs, the slot's copies and the trace are files the readers open and rename many
    // times per input: in memory, that costs a fraction of what a disk's file system takes.
    const char* tmp = getenv("TMPDIR");
    std::string base = tmp && *tmp                            ? tmp
                       : access("/dev/shm", W_OK | X_OK) == 0 ? "/dev/shm"
                                                              : "/tmp";
    std::string pattern = base + "/vamorin-fuzz.XXXXXX";
    if (!mkdtemp(&pattern[0]) || chdir(pattern.c_str()) != 0) {
        perror("fuzz scratch directory");
        abort();
    }
    scratch_dir = pattern;
    atexit(remove_scratch_dir);
}

void keep_log_in_memory() {
    if (log_stream)
        return;
    log_stream = fmemopen(log_buffer, LOG_BUFFER_BYTES, "w");
    if (!log_stream) {
        perror("log stream");
        abort();
    }
    stderr = log_stream;
}

int enter_scratch_dir_with_log_in_memory() {
    enter_scratch_dir();
    keep_log_in_memory();
    return 0;
}

std::string take_log() {
    if (!log_stream)
        return std::string();
    fflush(log_stream);
    long length = ftell(log_stream);
    std::string text(log_buffer, length > 0 ? static_cast<size_t>(length) : 0);
    rewind(log_stream);
    return text;
}

void write_input_file(const char* name, const uint8_t* data, size_t size) {
    FILE* f = fopen(name, "wb");
    // fclose is checked too, since buffered data may fail to reach the disk only then.
    if (!f || (size && fwrite(data, 1, size, f) != size) || fclose(f) != 0) {
        perror(name);
        abort();
    }
}

FILE* open_input_stream(const uint8_t* data, size_t size) {
    // fmemopen refuses a buffer of no bytes.
    FILE* f = size ? fmemopen(const_cast<uint8_t*>(data), size, "r") : fopen("/dev/null", "r");
    if (!f) {
        perror("input stream");
        abort();
    }
    return f;
}

bool split_selector(const uint8_t* data, size_t size, uint8_t& selector, std::string& rest) {
    if (size == 0)
        return false;
    selector = data[0];
    rest.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
    return true;
}

void fuzz_check_failed(const char* condition, const char* file, int line) {
    // The runs close standard error (-close_fd_mask=2) to keep the readers' log lines out; the
    // sanitizer's report descriptor stays open.
    char summary[512];
    snprintf(summary, sizeof(summary), "%s:%d: check failed: %s", file, line, condition);
    __sanitizer_report_error_summary(summary);
    abort();
}
