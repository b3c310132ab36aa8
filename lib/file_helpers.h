#pragma once
// File-system helpers for the slot directory, which the client, VirtualBox and the guest touch at
// the same time and where a virus scanner may hold a file for a while. Failures are returned as
// ERR_* numbers and never printed. Descriptors opened here are close-on-exec.
// Main thread and the runtime's timer thread; nothing here keeps state except tavro_failed_file.
#include <sys/types.h>
#include <cstddef>
#include <cstdint>
#include <string>

constexpr size_t FAILED_FILE_SIZE = 4096;
// The path of the last file that remove_file_retrying finally failed to delete (bounded,
// terminated), kept under an unmangled name so that whoever inspects the process can find it.
extern "C" char tavro_failed_file[FAILED_FILE_SIZE];

bool path_exists(const char* path);      // stat succeeds (links followed)
bool path_is_dir(const char* path);      // a directory (links followed)
bool path_is_symlink(const char* path);  // the path itself is a symbolic link

// Which file a path names, and how long it is (stat, links followed).
struct FILE_IDENTITY {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;  // bytes
};
// True with `id` set when `path` can be examined; false (id untouched) otherwise.
bool file_identity(const char* path, FILE_IDENTITY& id);
// True with the time of the last change of `path`'s contents, in seconds since the epoch, in
// `seconds`; false (untouched) when it cannot be examined.
bool file_modification_time(const char* path, int64_t& seconds);

// The current directory at any length (the buffer grows up to 1 MiB). False, with `dir` empty,
// when it cannot be read.
bool current_directory(std::string& dir);

// 0 with the size in bytes in `size`, or ERR_NOT_FOUND (size untouched).
int path_size(const char* path, double& size);

// 0 when the directory exists or was created with mode 0771 (umask ignored), else ERR_MKDIR.
// Intermediate directories are not created; an existing directory keeps its mode.
int create_dir(const char* path);

// Deletes a file; a symbolic link is removed itself, also when it points to nothing, and its
// target stays. 0 when it is gone (also when it never existed). A failed unlink is retried after
// random waits of up to 2 s (through sleep_seconds) for 5 s; then the path goes to
// tavro_failed_file and the result is ERR_UNLINK.
int remove_file_retrying(const char* path);

// Copies `source` over `destination` and gives the copy the source's owner, group and mode
// (failures of those ignored). The copy is written to a temporary file beside the destination
// and renamed into place, so a failed copy leaves an existing destination as it was.
// Returns 0, ERR_FOPEN when either file cannot be opened, ERR_FWRITE when a write falls short,
// ERR_RENAME when the copy cannot be moved into place.
int copy_file_keeping_owner(const char* source, const char* destination);

// Which end of a file a bounded read keeps.
enum READ_PART { READ_HEAD, READ_TAIL };

// Reads a whole file. With `limit` not 0 and a larger file, reads only its first `limit` bytes, or
// its last ones with READ_TAIL. Returns 0, ERR_NOT_FOUND when the file cannot be examined,
// ERR_FOPEN when it cannot be opened, ERR_MALLOC. Heap form: `out` becomes a malloc'd, terminated
// buffer that the caller frees (untouched on failure). String form: `out` is emptied first and gets
// the text up to the first zero byte.
int read_whole_file(const char* path, char*& out, size_t limit = 0, READ_PART part = READ_HEAD);
int read_whole_file(const char* path, std::string& out, size_t limit = 0,
                    READ_PART part = READ_HEAD);
// The string form of read_whole_file that keeps every byte, zero bytes included: for a log in
// which a host crash left a block of zeros, or a writer put one, and text after it.
int read_file_bytes(const char* path, std::string& out, size_t limit = 0,
                    READ_PART part = READ_HEAD);

// Replaces the contents of `path` crash-safely: writes "<path>.tmp" beside it, flushes it to disk,
// renames it over `path` and flushes the directory, so that the new contents survive a power
// loss. Returns 0, ERR_FOPEN, ERR_FWRITE, ERR_FFLUSH or ERR_RENAME, after which the temporary file
// is removed and `path` is as it was; or ERR_FSYNC when the directory could not be flushed: then
// `path` holds the new contents, which a power loss may still undo. A new file gets `mode` (less
// the process's creation mask); a leftover temporary file is removed first, so its mode never
// carries over.
int replace_file_contents(const char* path, const std::string& contents, mode_t mode = 0666);

// An advisory write lock on a whole lock file, held through its open descriptor.
struct EXCLUSIVE_FILE_LOCK {
    int handle = -1;    // descriptor of the lock file, -1 when none
    bool held = false;  // true while the lock is held

    EXCLUSIVE_FILE_LOCK() = default;
    ~EXCLUSIVE_FILE_LOCK();  // closes the descriptor; does not delete the file
    EXCLUSIVE_FILE_LOCK(const EXCLUSIVE_FILE_LOCK&) = delete;
    EXCLUSIVE_FILE_LOCK& operator=(const EXCLUSIVE_FILE_LOCK&) = delete;

    // Opens (creating with mode 0664) the lock file unless it is open already, and takes the lock
    // without waiting. Returns 0, ERR_OPEN when the file cannot be opened, ERR_FCNTL when another
    // process holds the lock (the file stays open, so a later acquire tries again on it, unless
    // the file has been deleted or replaced meanwhile: then the path is opened afresh).
    int acquire(const char* path);
    // Closes the descriptor, deletes the lock file and clears `held`. Returns 0.
    int release(const char* path);
};
