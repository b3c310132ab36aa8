#pragma once
// The stream that record readers scan and that descriptor files are printed to. A reader takes
// its bytes from an open standard-I/O file, which it reads ahead in blocks into a buffer of its
// own, or from a text in memory; a writer prints to an open file. The creator opens the file
// before use and closes it after; TEXT_IO never owns it. Because reading goes ahead of what was
// taken, the file's own position says nothing about where the reader stands: read a file only
// through its TEXT_IO once one reads it. One per open file, used by one thread at a time.
#include <cstddef>
#include <cstdio>

struct TEXT_IO {
    FILE* file = nullptr;  // the open file; not owned; null for a text in memory

    TEXT_IO() = default;
    explicit TEXT_IO(FILE* f) : file(f) {}
    // Reads the `size` bytes at `data`, which must stay valid and unchanged while this reads.
    TEXT_IO(const char* data, size_t size) : start(data), next(data), end(data + size) {}
    ~TEXT_IO();
    TEXT_IO(const TEXT_IO&) = delete;
    TEXT_IO& operator=(const TEXT_IO&) = delete;
    // Reads `f` from its current position from now on; what was buffered is dropped.
    void init(FILE* f);

    // The next byte (0 to 255), or EOF at end of input.
    int read_byte() {
        if (next == end && !advance())
            return EOF;
        return static_cast<unsigned char>(*next++);
    }
    // Pushes one byte back so that the next read_byte returns it.
    void unread_byte(int c);
    // Reads one line into `buf` of `len` bytes as fgets does: at most len - 1 bytes, the line
    // feed included when it fits, always terminated. Returns buf, or nullptr at end of input.
    char* read_line(char* buf, size_t len);
    // Formatted print to the file; returns what vfprintf returns.
    int print(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // Bulk reading for scanners: makes at least one byte available unless the input has ended
    // and returns how many are (0 at end of input). They start at buffered() and stay valid
    // until the next call that reads; consume(n) takes the first n of them.
    size_t fill() {
        if (next == end && !advance())
            return 0;
        return static_cast<size_t>(end - next);
    }
    const char* buffered() const { return next; }
    void consume(size_t n) { next += n; }

  private:
    // Bytes read from a file at a time. A record file of the client is read in one or two.
    static constexpr size_t BLOCK_SIZE = 65536;

    // Once the bytes at hand are used up: makes the next ones available (after a pushed-back
    // byte, those it interrupted; otherwise the file's next block). False at end of input.
    bool advance();

    const char* start = nullptr;  // where the bytes at hand begin
    const char* next = nullptr;   // the next byte to hand out
    const char* end = nullptr;    // one past the last byte at hand
    char* block = nullptr;        // the read buffer of a file, BLOCK_SIZE bytes, allocated on use
    // A byte pushed back that is not the one before `next` is handed out from here, and then
    // reading goes on with the bytes it interrupted.
    char pushed_back[1] = {};
    bool in_push_back = false;
    const char* saved_start = nullptr;
    const char* saved_next = nullptr;
    const char* saved_end = nullptr;
};
