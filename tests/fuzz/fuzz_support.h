#pragma once
// What the fuzz targets share: a scratch directory that the process works in, so that names read
// from an input stay inside it; files and streams made from the input's bytes; and the check that
// turns a broken contract into a crash the fuzzer keeps. Each target is one process, one thread.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

// Makes a fresh directory under $TMPDIR (or, without it, the memory file system /dev/shm, else
// /tmp) the current directory, once per process; it is removed with its contents when the process
// exits normally. Aborts when it cannot be made.
void enter_scratch_dir();

// Sends what the readers write to standard error (their log lines) to a buffer in memory from now
// on: no system call per line. The fuzzer's and the sanitizers' reports still reach the real
// standard error. Once per process; aborts when it cannot be done.
void keep_log_in_memory();
// The log lines written since the last call (at most 64 KiB of them; the rest is dropped), and a
// fresh buffer for the next input.
std::string take_log();

// What most targets' LLVMFuzzerInitialize does: enter_scratch_dir() and keep_log_in_memory().
// Returns 0, the value LLVMFuzzerInitialize returns.
int enter_scratch_dir_with_log_in_memory();

// Replaces `name` in the current directory with the bytes. Aborts when that fails.
void write_input_file(const char* name, const uint8_t* data, size_t size);

// A read-only stream over the bytes (an empty input gives a stream at its end). The caller closes
// it. Aborts when it cannot be made.
FILE* open_input_stream(const uint8_t* data, size_t size);

// Splits the input at its first byte: `selector` gets that byte and `rest` the bytes after it.
// False for an empty input.
bool split_selector(const uint8_t* data, size_t size, uint8_t& selector, std::string& rest);

// Reports the failed condition with its place and aborts, so that the fuzzer saves the input.
[[noreturn]] void fuzz_check_failed(const char* condition, const char* file, int line);
#define FUZZ_CHECK(condition) \
    ((condition) ? static_cast<void>(0) : fuzz_check_failed(#condition, __FILE__, __LINE__))
