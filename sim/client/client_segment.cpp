/*
 * Sets up the memory a client shares with a job and passes short texts through mailboxes in it.
 * One of the setup calls fills in the members, and the mailbox calls then work from base alone,
 * returning false while it is null. The first byte of a mailbox decides who may touch it: the
 * sender writes the text before raising the flag, the receiver copies it out before lowering the
 * flag. remove() undoes the setup and also runs from the destructor.
 */
#include "sim/client/client_segment.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

#include "sim/client/client_result.h"

namespace {

// Keys 0 (private) and -1 (the mapped-file marker) are never chosen.
int32_t random_key(std::mt19937& gen) {
    std::uniform_int_distribution<int32_t> dist(1, 0x7ffffffe);
    return dist(gen);
}

// The process id goes into the seed as well, so two processes get different keys even where the
// random device repeats its values.
std::mt19937 make_generator() {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), static_cast<unsigned>(getpid())};
    return std::mt19937(seq);
}

}  // namespace

CLIENT_SEGMENT::~CLIENT_SEGMENT() {
    remove();
}

int CLIENT_SEGMENT::create_sysv() {
    std::mt19937 gen = make_generator();
    for (int attempt = 0; attempt < 1000; ++attempt) {
        int32_t candidate = random_key(gen);
        // IPC_EXCL makes a taken key fail with EEXIST instead of joining the other segment, and
        // the loop then draws again. Other errors would not go away with another key, so they end
        // the search.
        int id = shmget(static_cast<key_t>(candidate), SEGMENT_SIZE, IPC_CREAT | IPC_EXCL | 0600);
        if (id < 0) {
            if (errno == EEXIST)
                continue;
            perror("tavro_client: shmget");
            return CLIENT_SETUP_FAILED;
        }
        void* addr = shmat(id, nullptr, 0);
        if (addr == reinterpret_cast<void*>(-1)) {
            perror("tavro_client: shmat");
            // No member holds the id yet, so remove() could not find this segment; it has to be
            // marked for removal here.
            shmctl(id, IPC_RMID, nullptr);
            return CLIENT_SETUP_FAILED;
        }
        kind = SEGMENT_SYSV;
        key = candidate;
        shmid = id;
        base = static_cast<unsigned char*>(addr);
        memset(base, 0, SEGMENT_SIZE);
        return 0;
    }
    fprintf(stderr, "tavro_client: no free shared-memory key found\n");
    return CLIENT_SETUP_FAILED;
}

int CLIENT_SEGMENT::create_mmap(const std::string& path) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        fprintf(stderr, "tavro_client: could not open '%s': %s\n", path.c_str(), strerror(errno));
        return CLIENT_SETUP_FAILED;
    }
    struct stat st;
    // The file must reach SEGMENT_SIZE before it is used, because touching mapped pages past its
    // end raises SIGBUS.
    if (fstat(fd, &st) != 0 || (st.st_size < static_cast<off_t>(SEGMENT_SIZE) &&
                                ftruncate(fd, static_cast<off_t>(SEGMENT_SIZE)) != 0)) {
        fprintf(stderr, "tavro_client: could not size '%s': %s\n", path.c_str(), strerror(errno));
        close(fd);
        return CLIENT_SETUP_FAILED;
    }
    void* addr = mmap(nullptr, SEGMENT_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // The mapping outlives its descriptor, so nothing has to be kept open.
    close(fd);
    if (addr == MAP_FAILED) {
        fprintf(stderr, "tavro_client: could not map '%s': %s\n", path.c_str(), strerror(errno));
        return CLIENT_SETUP_FAILED;
    }
    kind = SEGMENT_MMAP;
    key = -1;
    base = static_cast<unsigned char*>(addr);
    memset(base, 0, SEGMENT_SIZE);
    return 0;
}

int CLIENT_SEGMENT::choose_unused_key() {
    std::mt19937 gen = make_generator();
    for (int attempt = 0; attempt < 1000; ++attempt) {
        int32_t candidate = random_key(gen);
        // Size 0 without flags only looks the key up. ENOENT alone proves it free; EACCES, for
        // one, means that a segment exists.
        if (shmget(static_cast<key_t>(candidate), 0, 0) < 0 && errno == ENOENT) {
            kind = SEGMENT_NONE;
            key = candidate;
            return 0;
        }
    }
    // Without System V IPC (ENOSYS) every lookup fails the same way; do not spin forever.
    perror("tavro_client: no unused shared-memory key found: shmget");
    return CLIENT_SETUP_FAILED;
}

void CLIENT_SEGMENT::remove() {
    if (base) {
        if (kind == SEGMENT_SYSV) {
            shmdt(base);
        } else {
            munmap(base, SEGMENT_SIZE);
        }
        base = nullptr;
    }
    if (shmid >= 0) {
        shmctl(shmid, IPC_RMID, nullptr);
        shmid = -1;
    }
}

bool CLIENT_SEGMENT::is_full(CHANNEL_INDEX channel) const {
    if (!base)
        return false;
    return __atomic_load_n(base + channel * CHANNEL_SIZE, __ATOMIC_ACQUIRE) != 0;
}

bool CLIENT_SEGMENT::send(CHANNEL_INDEX channel, const std::string& text) {
    if (!base || is_full(channel))
        return false;
    unsigned char* box = base + channel * CHANNEL_SIZE;
    // A text of 1500 characters is cut to 1022, which puts its terminator at box[1023], the last
    // byte of the mailbox.
    size_t n = text.size() < CHANNEL_TEXT_MAX ? text.size() : CHANNEL_TEXT_MAX;
    memcpy(box + 1, text.data(), n);
    box[1 + n] = 0;
    __atomic_store_n(box, static_cast<unsigned char>(1), __ATOMIC_RELEASE);
    return true;
}

bool CLIENT_SEGMENT::receive(CHANNEL_INDEX channel, std::string& text, bool* terminated) {
    if (!is_full(channel))
        return false;
    unsigned char* box = base + channel * CHANNEL_SIZE;
    const char* start = reinterpret_cast<const char*>(box + 1);
    // The search covers all 1023 bytes after the flag, while the copy stops after 1022, so a text
    // without a terminator still ends within its mailbox.
    if (terminated)
        *terminated = memchr(start, 0, CHANNEL_SIZE - 1) != nullptr;
    text.assign(start, strnlen(start, CHANNEL_TEXT_MAX));
    __atomic_store_n(box, static_cast<unsigned char>(0), __ATOMIC_RELEASE);
    return true;
}
