#pragma once
// Small helpers shared by the support library's tests.
#include <cstdio>
#include <cstdlib>
#include <string>

// An anonymous temporary file holding `contents`, positioned at its start. The caller closes it.
inline FILE* file_holding(const std::string& contents) {
    FILE* f = tmpfile();
    if (f) {
        fwrite(contents.data(), 1, contents.size(), f);
        rewind(f);
    }
    return f;
}

// True when a program started by this process still has descriptor `fd` open, i.e. when the
// descriptor is not close-on-exec.
inline bool child_inherits(int fd) {
    std::string command = "test -e /proc/self/fd/" + std::to_string(fd);
    return system(command.c_str()) == 0;
}
