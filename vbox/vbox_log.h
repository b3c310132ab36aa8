#pragma once
// Log lines of the VM controller: each is the wrapper's log line prefix, a blank and the message,
// on standard error. Main thread only.
#include <cstdio>

// Writes the prefix, a blank and the printf-formatted message (which carries its own line feed).
void vbox_log(const char* format, ...) __attribute__((format(printf, 1, 2)));
