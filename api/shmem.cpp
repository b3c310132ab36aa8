#include "api/shmem.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "lib/error_numbers.h"
#include "lib/util.h"

// The text is complete before the flag changes hands: writers store it first and publish it
// with a release store of the flag; readers take the flag with an acquire load, copy the text,
// and only then hand the channel back.
bool channel_full(const SHM_CHANNEL* channel) {
    return __atomic_load_n(&channel->full, __ATOMIC_ACQUIRE) != 0;
}

bool channel_send(SHM_CHANNEL* channel, const char* text) {
    if (channel_full(channel))
        return false;
    copy_bounded(channel->text, text, sizeof(channel->text));
    __atomic_store_n(&channel->full, static_cast<uint8_t>(1), __ATOMIC_RELEASE);
    return true;
}

bool channel_receive(SHM_CHANNEL* channel, char* buffer) {
    if (!channel_full(channel))
        return false;
    // The writer terminates the text, but the client is another program: never read past the
    // text area.
    size_t n = strnlen(channel->text, sizeof(channel->text) - 1);
    memcpy(buffer, channel->text, n);
    buffer[n] = 0;
    __atomic_store_n(&channel->full, static_cast<uint8_t>(0), __ATOMIC_RELEASE);
    return true;
}

int attach_shmem(int key, SHM_SEGMENT** segment) {
    // Key 0 is IPC_PRIVATE, which never names an existing segment.
    int id = key == IPC_PRIVATE ? (errno = ENOENT, -1) : shmget(key, 0, 0);
    if (id < 0) {
        perror("shmget in attach_shmem");
        return ERR_SHMGET;
    }
    void* address = shmat(id, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) {
        perror("shmat");
        return ERR_SHMAT;
    }
    // A segment shorter than the layout would fault on the first access to a far channel.
    struct shmid_ds info;
    int stat_result = shmctl(id, IPC_STAT, &info);
    int error = stat_result == 0 ? EINVAL : errno;
    if (stat_result != 0 || info.shm_segsz < sizeof(SHM_SEGMENT)) {
        shmdt(address);
        errno = error;
        perror("shmat");
        return ERR_SHMAT;
    }
    *segment = static_cast<SHM_SEGMENT*>(address);
    return 0;
}

namespace {

int map_descriptor(int fd, size_t length, SHM_SEGMENT** segment) {
    void* address = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (address == MAP_FAILED)
        return ERR_SHMGET;
    *segment = static_cast<SHM_SEGMENT*>(address);
    return 0;
}

}  // namespace

int attach_mmap_file(const char* path, SHM_SEGMENT** segment) {
    *segment = nullptr;
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return ERR_SHMGET;
    struct stat st;
    // A file shorter than the layout would raise SIGBUS on the first access past its end.
    if (fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(sizeof(SHM_SEGMENT))) {
        close(fd);
        return ERR_SHMGET;
    }
    return map_descriptor(fd, static_cast<size_t>(st.st_size), segment);
}

int create_mmap_file(const char* path, size_t size, SHM_SEGMENT** segment) {
    *segment = nullptr;
    // Owner and group only: whoever can write the segment can suspend, quit or abort the job.
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0660);
    if (fd < 0)
        return ERR_SHMGET;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return ERR_SHMGET;
    }
    size_t length = static_cast<size_t>(st.st_size);
    if (length < size) {
        if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
            close(fd);
            return ERR_SHMGET;
        }
        length = size;
    }
    if (length == 0) {
        close(fd);
        return ERR_SHMGET;
    }
    return map_descriptor(fd, length, segment);
}

int create_shmem(int key, size_t size, SHM_SEGMENT** segment) {
    int id = shmget(key, size, IPC_CREAT | IPC_EXCL | 0660);
    if (id < 0)
        return ERR_SHMGET;
    void* address = shmat(id, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) {
        shmctl(id, IPC_RMID, nullptr);
        return ERR_SHMAT;
    }
    *segment = static_cast<SHM_SEGMENT*>(address);
    return 0;
}

int destroy_shmem(int key, SHM_SEGMENT* segment) {
    if (segment)
        shmdt(segment);
    int id = shmget(key, 0, 0);
    if (id < 0 || shmctl(id, IPC_RMID, nullptr) != 0)
        return ERR_SHMCTL;
    return 0;
}
