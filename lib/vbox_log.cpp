#include "lib/vbox_log.h"

#include <cstdarg>
#include <cstdio>

#include "lib/wrapper_msg_prefix.h"

void vbox_log(const char* format, ...) {
    char prefix[256];
    wrapper_msg_prefix(prefix, sizeof(prefix));
    fprintf(stderr, "%s ", prefix);
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fflush(stderr);
}

void vbox_log_note(const char* note) {
    if (!*note)
        return;
    char prefix[256];
    wrapper_msg_prefix(prefix, sizeof(prefix));
    fprintf(stderr, "%s\n%s", prefix, note);
    fflush(stderr);
}
