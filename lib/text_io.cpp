/*
 * Hands out bytes through a window from start to end, with next as the cursor; advance() is called
 * only once the window is used up. The window lies over the caller's text, the heap block or the
 * one-byte push-back slot, so the readers need not know which. Printing bypasses it and goes
 * straight to the file.
 */
#include "lib/text_io.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

TEXT_IO::~TEXT_IO() {
    free(block);
}

void TEXT_IO::init(FILE* f) {
    file = f;
    // Equal pointers make the next read call advance(); a block already allocated is kept and
    // reused.
    start = next = end = nullptr;
    in_push_back = false;
}

bool TEXT_IO::advance() {
    if (in_push_back) {
        in_push_back = false;
        start = saved_start;
        next = saved_next;
        end = saved_end;
        // A byte pushed back at a block's very end leaves nothing to resume, so control falls
        // through to the next block.
        if (next != end)
            return true;
    }
    if (!file)
        return false;
    if (!block) {
        block = static_cast<char*>(malloc(BLOCK_SIZE));
        if (!block)
            return false;
    }
    size_t n = fread(block, 1, BLOCK_SIZE, file);
    start = next = block;
    end = block + n;
    return n > 0;
}

void TEXT_IO::unread_byte(int c) {
    if (c == EOF)
        return;
    // The usual case: the byte just read goes back, and it is still at hand.
    if (next > start && static_cast<unsigned char>(next[-1]) == static_cast<unsigned char>(c)) {
        --next;
        return;
    }
    if (in_push_back)
        return;  // one byte of push-back, as ungetc guarantees
    in_push_back = true;
    saved_start = start;
    saved_next = next;
    saved_end = end;
    pushed_back[0] = static_cast<char>(c);
    start = next = pushed_back;
    end = pushed_back + 1;
}

char* TEXT_IO::read_line(char* buf, size_t len) {
    if (len == 0)
        return nullptr;
    if (len == 1) {  // room for the terminator only, as fgets does
        buf[0] = 0;
        return buf;
    }
    size_t n = 0;
    // A line may span several windows, so pieces are joined. With len 4, "abcdef" comes back as
    // "abc", then "def".
    while (n + 1 < len && fill() > 0) {
        size_t available = static_cast<size_t>(end - next);
        size_t room = len - 1 - n;
        size_t take = available < room ? available : room;
        const char* newline = static_cast<const char*>(memchr(next, '\n', take));
        if (newline)
            take = static_cast<size_t>(newline - next) + 1;
        memcpy(buf + n, next, take);
        n += take;
        next += take;
        if (newline)
            break;
    }
    if (n == 0)
        return nullptr;
    buf[n] = 0;
    return buf;
}

int TEXT_IO::print(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = vfprintf(file, format, args);
    va_end(args);
    return n;
}
