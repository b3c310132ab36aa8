#pragma once
// The slot files that the client stand-in reads, takes and writes. Whatever the job left in the
// slot is read without ever blocking on it; the files the stand-in writes itself are replaced
// whole. Main thread only.
#include <string>

enum SLOT_FILE_RESULT {
    SLOT_FILE_READ,        // a regular file, read whole
    SLOT_FILE_MISSING,     // no such file
    SLOT_FILE_UNREADABLE,  // there, but not a regular file (a FIFO, a directory) or unreadable
};

// Reads the file that the job left at `path` into `out` without ever blocking on it (a FIFO in
// its place is refused, not opened for a wait). `out` is untouched unless SLOT_FILE_READ.
SLOT_FILE_RESULT read_slot_file(const std::string& path, std::string& out);

// What taking a file out of the slot found.
struct TAKEN_FILE {
    SLOT_FILE_RESULT read = SLOT_FILE_MISSING;
    std::string contents;  // SLOT_FILE_READ: the whole file
    bool removed = false;  // the name is gone from the slot (a directory in its place stays)
};

// Reads `path` as read_slot_file does and then removes it from the slot, whatever it was, as the
// client does with an announced trickle_up.xml: the job may write its next one once the name is
// gone.
TAKEN_FILE take_slot_file(const std::string& path);

// Replaces `path` with `contents` through a temporary file beside it ("<path>.tmp"), renamed
// into place, so that the job never reads half a file. The file is its owner's only (mode
// 0600): the init data holds the account's credentials. Returns 0, or CLIENT_SETUP_FAILED with
// errno telling why; the old file is then untouched and the temporary gone. Prints nothing.
int replace_slot_file(const std::string& path, const std::string& contents);
