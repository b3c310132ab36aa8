#pragma once
// The block of shared memory between the job and the TAVRO client: eight one-way mailboxes
// ("channels") of 1024 bytes, each holding at most one text message and a full/empty flag. The
// layout is a wire format shared with the client. Each channel has one writing and one reading
// process; the full flag is the only synchronisation (stored with release, loaded with acquire).
// Attaching is the job's side; creating and removing belong to the client (and its stand-in).
#include <cstddef>
#include <cstdint>

constexpr size_t SHM_CHANNEL_SIZE = 1024;
constexpr size_t SHM_TEXT_SIZE = SHM_CHANNEL_SIZE - 1;  // text area; at most 1022 characters

struct SHM_CHANNEL {
    uint8_t full;              // 0 = empty, anything else = a message waits; writers store 1
    char text[SHM_TEXT_SIZE];  // the message, zero-terminated
};

// Channel indexes inside SHM_SEGMENT, with their direction.
enum SHM_CHANNEL_INDEX {
    SHM_CONTROL = 0,        // client -> job: suspend, resume, quit, abort, re-read
    SHM_RESERVED1 = 1,      // never touched by the job
    SHM_RESERVED2 = 2,      // never touched by the job
    SHM_GRAPHICS_INFO = 3,  // job -> client: web graphics URL, remote desktop address
    SHM_HEARTBEAT = 4,      // client -> job: heartbeat, working-set sizes, network suspension
    SHM_STATUS = 5,         // job -> client: CPU times, fraction done, ...
    SHM_TRICKLE_UP = 6,     // job -> client: "<have_new_trickle_up/>\n"
    SHM_TRICKLE_DOWN = 7,   // client -> job: not read
    SHM_CHANNEL_COUNT = 8
};

struct SHM_SEGMENT {
    SHM_CHANNEL channel[SHM_CHANNEL_COUNT];
};
static_assert(sizeof(SHM_CHANNEL) == 1024, "channel layout is a wire format");
static_assert(sizeof(SHM_SEGMENT) == 8192, "segment layout is a wire format");

// If the channel is full: does nothing, returns false. Otherwise copies `text` (cut to 1022
// characters), then sets the flag (release) and returns true.
bool channel_send(SHM_CHANNEL* channel, const char* text);
// If the channel is empty: returns false, `buffer` untouched. Otherwise copies the text into
// `buffer` (at least SHM_TEXT_SIZE bytes; always terminated), then clears the flag (release) and
// returns true.
bool channel_receive(SHM_CHANNEL* channel, char* buffer);
// True when a message waits (acquire load of the flag).
bool channel_full(const SHM_CHANNEL* channel);

// Attaches the client's existing System V segment `key` read-write. Returns 0 and sets *segment;
// ERR_SHMGET when there is no such segment (prints "shmget in attach_shmem" and the system's
// reason), ERR_SHMAT when it cannot be attached or is smaller than SHM_SEGMENT (prints "shmat");
// *segment untouched on failure.
int attach_shmem(int key, SHM_SEGMENT** segment);

// Maps the existing file `path` read-write and shared. Sets *segment to null first; returns 0
// and sets it on success; ERR_SHMGET when the file cannot be opened (it is not created), is empty
// or shorter than SHM_SEGMENT, or cannot be mapped. Prints nothing.
int attach_mmap_file(const char* path, SHM_SEGMENT** segment);

// Client side. Creates `path` if missing (mode 0660 less the umask: owner and group), lengthens it
// to `size` bytes when shorter (an existing longer file keeps its length and contents) and maps it
// shared. Returns 0 and sets *segment, or ERR_SHMGET (*segment null).
int create_mmap_file(const char* path, size_t size, SHM_SEGMENT** segment);

// Client side. Creates a fresh System V segment of `size` bytes (zeroed, mode 0660) with `key`
// and attaches it. Returns 0, ERR_SHMGET (a segment with that key exists, or creation failed) or
// ERR_SHMAT; *segment untouched on failure. Prints nothing.
int create_shmem(int key, size_t size, SHM_SEGMENT** segment);
// Client side. Detaches `segment` (may be null) and marks segment `key` for removal. Returns 0,
// or ERR_SHMCTL when the removal fails.
int destroy_shmem(int key, SHM_SEGMENT* segment);
