/*
 * Formats the current local time and process id into the caller's buffer, or a short failure text
 * when a step fails.
 */
#include "lib/wrapper_msg_prefix.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "lib/clock.h"

char* wrapper_msg_prefix(char* buf, size_t len) {
    if (!buf || len == 0)
        return buf;
    char when[256];
    time_t now = static_cast<time_t>(now_seconds());
    struct tm tm_buf;
    if (!localtime_r(&now, &tm_buf)) {
        snprintf(buf, len, "%s", "localtime() failed");
    } else if (strftime(when, sizeof(when) - 1, "%Y-%m-%d %H:%M:%S", &tm_buf) == 0) {
        snprintf(buf, len, "%s", "strftime() failed");
    } else if (snprintf(buf, len, "%s (%d):", when, static_cast<int>(getpid())) < 0) {
        snprintf(buf, len, "%s", "sprintf() failed");
    }
    buf[len - 1] = 0;
    return buf;
}
