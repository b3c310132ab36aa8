#pragma once
// The client's side of the shared segment through which it talks to the job: eight mailboxes of
// 1024 bytes each (a full flag and a terminated text of at most 1022 characters), created by the
// client either as a System V segment with a fresh key or as a file mapped shared. Used by the
// stand-in's main thread only; the job on the other side attaches to the same bytes.
#include <cstddef>
#include <cstdint>
#include <string>

constexpr size_t SEGMENT_SIZE = 8192;
constexpr size_t CHANNEL_SIZE = 1024;
constexpr size_t CHANNEL_TEXT_MAX = 1022;  // characters; the 1023rd byte is the terminator

// Channel numbers: the index of the mailbox in the segment (its offset is index * 1024).
enum CHANNEL_INDEX {
    CONTROL_CHANNEL = 0,       // client -> job
    GRAPHICS_CHANNEL = 3,      // job -> client
    HEARTBEAT_CHANNEL = 4,     // client -> job
    STATUS_CHANNEL = 5,        // job -> client
    TRICKLE_UP_CHANNEL = 6,    // job -> client
    TRICKLE_DOWN_CHANNEL = 7,  // client -> job; not used here
};

enum SEGMENT_KIND {
    SEGMENT_SYSV,  // System V segment with a fresh key
    SEGMENT_MMAP,  // the file tavro_mmap_file in the slot, mapped shared
    SEGMENT_NONE,  // no segment at all
};

struct CLIENT_SEGMENT {
    SEGMENT_KIND kind = SEGMENT_NONE;
    int32_t key = 0;                // System V key, or -1 for the mapped file, or an unused key
    int shmid = -1;                 // System V id, -1 when none is owned
    unsigned char* base = nullptr;  // SEGMENT_SIZE bytes, null when nothing is attached

    CLIENT_SEGMENT() = default;
    ~CLIENT_SEGMENT();  // remove()
    CLIENT_SEGMENT(const CLIENT_SEGMENT&) = delete;
    CLIENT_SEGMENT& operator=(const CLIENT_SEGMENT&) = delete;

    // Creates a cleared System V segment of SEGMENT_SIZE bytes, mode 0600, under a key that no
    // segment used, and attaches it. Returns 0, or CLIENT_SETUP_FAILED after a message on
    // standard error (nothing left behind).
    int create_sysv();
    // Creates or opens `path` (mode 0600), extends it to SEGMENT_SIZE bytes when it is shorter
    // (a longer file keeps its length), maps its first SEGMENT_SIZE bytes shared and clears them.
    // Returns 0, or CLIENT_SETUP_FAILED after a message on standard error.
    int create_mmap(const std::string& path);
    // Picks a key that no System V segment uses, attaching nothing. Returns 0, or
    // CLIENT_SETUP_FAILED after a message on standard error when the system cannot say whether a
    // key is in use.
    int choose_unused_key();
    // Detaches; a System V segment is marked for removal, so it vanishes once the job detaches
    // as well. Safe to call again. The mapped file stays.
    void remove();

    bool attached() const { return base != nullptr; }
    // True when a message waits on the channel (acquire load of the flag).
    bool is_full(CHANNEL_INDEX channel) const;
    // Places `text` (cut to CHANNEL_TEXT_MAX characters) on an empty channel and sets its flag
    // last, with release order. Returns false, leaving the waiting message alone, when full.
    bool send(CHANNEL_INDEX channel, const std::string& text);
    // Takes the waiting message into `text` (at most CHANNEL_TEXT_MAX characters, as the job's
    // own reader copies) and clears the flag last. `terminated`, when given, tells whether the
    // text area held the terminating zero byte; a writer that left it out is faulty. Returns
    // false, `text` and `terminated` untouched, when the channel is empty.
    bool receive(CHANNEL_INDEX channel, std::string& text, bool* terminated = nullptr);
};
