#include "lib/text_io.h"

#include <cstdarg>

int TEXT_IO::read_byte() {
    return getc(file);
}

void TEXT_IO::unread_byte(int c) {
    ungetc(c, file);
}

char* TEXT_IO::read_line(char* buf, size_t len) {
    if (len == 0)
        return nullptr;
    return fgets(buf, static_cast<int>(len), file);
}

int TEXT_IO::print(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = vfprintf(file, format, args);
    va_end(args);
    return n;
}
