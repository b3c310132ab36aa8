#pragma once
// The log lines of the driver and the VM controller, on standard error: each begins with the
// wrapper's log line prefix (local date and time, then the process id). The client runtime writes
// its own lines with its own prefix. Main thread.

// Writes the prefix, a blank and the printf-formatted message (which carries its own line feed).
void vbox_log(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes a multi-line note: the prefix alone on its line, then `note` as it is (each of its lines
// ends in a line feed). Writes nothing for an empty note.
void vbox_log_note(const char* note);
