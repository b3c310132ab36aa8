#pragma once
// The prefix of the driver's diagnostic lines as a ready value for the first "%s" of a format:
//   fprintf(stderr, "%s Starting VM.\n", LOG_PREFIX().text);
// A format with two "%s" prefixes (multi-line notes) passes the same text twice. Any thread.
#include "lib/wrapper_msg_prefix.h"

struct LOG_PREFIX {
    char text[256];
    LOG_PREFIX() { wrapper_msg_prefix(text, sizeof(text)); }
};
