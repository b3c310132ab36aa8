#pragma once
// The stream that record readers scan and that descriptor files are printed to: a thin wrapper
// around an open standard-I/O file. The creator opens the file before use and closes it after;
// TEXT_IO never owns it. One per open file, used by one thread at a time.
#include <cstddef>
#include <cstdio>

struct TEXT_IO {
    FILE* file = nullptr;  // the open file; not owned

    TEXT_IO() = default;
    explicit TEXT_IO(FILE* f) : file(f) {}
    void init(FILE* f) { file = f; }

    // The next byte (0 to 255), or EOF at end of input.
    int read_byte();
    // Pushes one byte back so that the next read_byte returns it.
    void unread_byte(int c);
    // Reads one line into `buf` of `len` bytes as fgets does: at most len - 1 bytes, the line
    // feed included when it fits, always terminated. Returns buf, or nullptr at end of file.
    char* read_line(char* buf, size_t len);
    // Formatted print; returns what vfprintf returns.
    int print(const char* format, ...) __attribute__((format(printf, 2, 3)));
};
