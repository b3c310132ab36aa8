#pragma once
// Small utilities shared across the program: bounded string copies, the MD5 digest of bytes as
// hexadecimal, a finiteness test and a TCP socket that does not leak into child processes.
// Wall-clock time and sleeping are in lib/clock.h. Free of shared state; any thread.
#include <cstddef>
#include <string>

#include "lib/clock.h"

// Copies `src` into `dst` of `size` bytes: all of it when shorter than size, else its first
// size - 1 bytes; always terminated when size is not 0 (nothing is written when it is 0).
// Returns strlen(src), so a result >= size means the text was cut.
size_t copy_bounded(char* dst, const char* src, size_t size);
// Appends `src` to `dst` (of `size` bytes, already shorter than size) as far as it fits,
// terminated. Returns strlen(dst) before the call plus strlen(src). A destination that already
// fills the size is left as it is.
size_t append_bounded(char* dst, const char* src, size_t size);
// Copies byte by byte from the front, terminator included: shifts text towards the start of its
// own buffer (`src` at or after `dst`).
void move_string(char* dst, const char* src);

constexpr size_t MD5_HEX_SIZE = 33;  // 32 digits and the terminator
// The MD5 digest of `count` bytes as 32 lower-case hexadecimal digits.
std::string md5_hex(const void* data, size_t count);
// Same, into `out` of MD5_HEX_SIZE bytes.
void md5_hex(const void* data, size_t count, char* out);

// True when `x` is neither infinite nor NaN.
bool is_finite_number(double x);

// Creates a stream socket of `family` (default protocol), marked close-on-exec, into `fd`.
// Returns 0, or ERR_SOCKET after writing "socket: <reason>" to standard error (fd untouched).
int open_stream_socket(int family, int& fd);
// Closes a socket; returns what close returns.
int close_socket(int fd);
// Binds a fresh loopback TCP socket to `port` (0: any free port), reads back the port it got and
// closes it again. 0 with that port in `bound`; ERR_SOCKET when no socket can be made, ERR_BIND
// when the bind fails (`bound` untouched on failure).
int bind_loopback(int port, int& bound);
