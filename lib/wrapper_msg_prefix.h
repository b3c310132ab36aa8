#pragma once
// The prefix of every diagnostic line of the driver and the VM controller: local time as
// "%Y-%m-%d %H:%M:%S", a blank and the process id as "(%d):". Any thread.
#include <cstddef>

// Fills `buf` (of `len` bytes, the last always set to zero) with the prefix and returns it.
// On failure the buffer holds "localtime() failed", "strftime() failed" or "sprintf() failed".
char* wrapper_msg_prefix(char* buf, size_t len);
