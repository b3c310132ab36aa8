// A preload library that makes the disk look full for one kind of file: in the program named by
// ENOSPC_PROGRAM (default "vamorin"), files opened for writing whose base name contains
// ENOSPC_FILE take at most ENOSPC_AFTER bytes in all (default 0); every byte beyond fails with
// ENOSPC, as a full disk fails a write, whether it goes through write(2), pwrite(2) or a stdio
// stream. In
// the target program the library removes itself and its settings from the environment, so that
// the commands it runs see a healthy disk. Used by the resource-fault scenarios
// (resource_scenarios.sh).
//
// With ENOSPC_FAIL_DIR_SYNC set, every fsync of a directory fails with EIO (as on a file system
// that cannot flush its metadata), whether or not ENOSPC_FILE names files.
//
// Streams on such files are replaced by stdio cookie streams that count what reaches the file;
// fileno() of one still gives its descriptor. A file moved onto standard error (dup2) replaces
// `stderr` the same way.
// Both the plain and the 64-bit names are defined here, so the headers must not map one onto the
// other.
#undef _TIME_BITS
#undef _FILE_OFFSET_BITS
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

namespace {

constexpr int MAX_FD = 4096;
constexpr int MAX_STREAMS = 64;

bool active = false;
bool fail_dir_sync = false;
char file_part[256];          // what the base name must contain
std::atomic<long long> left;  // bytes the matching files may still take
std::atomic<bool> limited_fd[MAX_FD];

struct STREAM {
    FILE* stream;
    int fd;
};
STREAM streams[MAX_STREAMS];  // cookie streams and their descriptors; guarded by streams_lock
pthread_mutex_t streams_lock = PTHREAD_MUTEX_INITIALIZER;

template <typename F>
F next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

bool matches(const char* path) {
    if (!active || !path)
        return false;
    const char* base = strrchr(path, '/');
    return strstr(base ? base + 1 : path, file_part) != nullptr;
}

bool is_limited(int fd) {
    return fd >= 0 && fd < MAX_FD && limited_fd[fd];
}

void set_limited(int fd, bool limited) {
    if (fd >= 0 && fd < MAX_FD)
        limited_fd[fd] = limited;
}

// Writes what the budget still allows; the rest fails with ENOSPC, as on a disk that filled up.
// Takes up to `size` bytes from the budget into `n`; false, with errno ENOSPC, when it is spent.
// Nothing is taken for no bytes.
bool take_budget(size_t size, long long& n) {
    n = 0;
    if (size == 0)
        return true;
    long long allowed = left.load();
    do {
        if (allowed <= 0) {
            errno = ENOSPC;
            return false;
        }
        n = std::min(static_cast<long long>(size), allowed);
    } while (!left.compare_exchange_weak(allowed, allowed - n));
    return true;
}

ssize_t budgeted_write(int fd, const void* data, size_t size) {
    static auto real_write = next<ssize_t (*)(int, const void*, size_t)>("write");
    long long n;
    if (!take_budget(size, n))
        return -1;
    return real_write(fd, data, static_cast<size_t>(n));
}

// The same budget for a write at an offset (pwrite), as the floppy image is written.
template <typename OFFSET>
ssize_t budgeted_pwrite(const char* name, int fd, const void* data, size_t size, OFFSET offset) {
    static auto real = next<ssize_t (*)(int, const void*, size_t, OFFSET)>(name);
    long long n;
    if (!take_budget(size, n))
        return -1;
    return real(fd, data, static_cast<size_t>(n), offset);
}

ssize_t cookie_read(void* cookie, char* buf, size_t size) {
    return read(static_cast<int>(reinterpret_cast<intptr_t>(cookie)), buf, size);
}

// stdio counts a short result as an error, so a partial write ends the stream's writing as the
// second write of a real file would.
ssize_t cookie_write(void* cookie, const char* buf, size_t size) {
    ssize_t n = budgeted_write(static_cast<int>(reinterpret_cast<intptr_t>(cookie)), buf, size);
    if (n < 0)
        return 0;
    if (static_cast<size_t>(n) < size)
        errno = ENOSPC;
    return n;
}

int cookie_seek(void* cookie, off64_t* offset, int whence) {
    off_t at = lseek(static_cast<int>(reinterpret_cast<intptr_t>(cookie)), *offset, whence);
    if (at < 0)
        return -1;
    *offset = at;
    return 0;
}

int cookie_close(void* cookie) {
    int fd = static_cast<int>(reinterpret_cast<intptr_t>(cookie));
    pthread_mutex_lock(&streams_lock);
    for (STREAM& s : streams) {
        if (s.stream && s.fd == fd)
            s.stream = nullptr;
    }
    pthread_mutex_unlock(&streams_lock);
    return close(fd);
}

FILE* limited_stream(int fd, const char* mode) {
    cookie_io_functions_t io = {cookie_read, cookie_write, cookie_seek, cookie_close};
    FILE* f = fopencookie(reinterpret_cast<void*>(static_cast<intptr_t>(fd)), mode, io);
    if (!f)
        return nullptr;
    pthread_mutex_lock(&streams_lock);
    for (STREAM& s : streams) {
        if (!s.stream) {
            s = {f, fd};
            break;
        }
    }
    pthread_mutex_unlock(&streams_lock);
    return f;
}

bool writes(int flags) {
    return (flags & O_ACCMODE) != O_RDONLY;
}

int flags_for_mode(const char* mode) {
    int flags = strchr(mode, '+') ? O_RDWR : (mode[0] == 'r' ? O_RDONLY : O_WRONLY);
    if (mode[0] == 'w')
        flags |= O_CREAT | O_TRUNC;
    if (mode[0] == 'a')
        flags |= O_CREAT | O_APPEND;
    if (strchr(mode, 'e'))
        flags |= O_CLOEXEC;
    if (strchr(mode, 'x'))
        flags |= O_EXCL;
    return flags;
}

// The open of a matching file for writing marks its descriptor.
int after_open(int fd, const char* path, int flags) {
    if (fd >= 0 && matches(path) && writes(flags))
        set_limited(fd, true);
    return fd;
}

FILE* open_stream(const char* path, const char* mode, FILE* (*real)(const char*, const char*)) {
    int flags = flags_for_mode(mode);
    if (!matches(path) || !writes(flags))
        return real(path, mode);
    int fd = open(path, flags, 0666);
    if (fd < 0)
        return nullptr;
    FILE* f = limited_stream(fd, mode);
    if (!f)
        close(fd);
    return f;
}

__attribute__((constructor)) void start() {
    const char* program = getenv("ENOSPC_PROGRAM");
    if (strcmp(program_invocation_short_name, program ? program : "vamorin") != 0)
        return;
    fail_dir_sync = getenv("ENOSPC_FAIL_DIR_SYNC") != nullptr;
    const char* part = getenv("ENOSPC_FILE");
    if (part && *part) {
        snprintf(file_part, sizeof(file_part), "%s", part);
        const char* after = getenv("ENOSPC_AFTER");
        left = after ? atoll(after) : 0;
        active = true;
    }
    for (const char* name :
         {"LD_PRELOAD", "ENOSPC_PROGRAM", "ENOSPC_FILE", "ENOSPC_AFTER", "ENOSPC_FAIL_DIR_SYNC"}) {
        unsetenv(name);
    }
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
    static auto real = next<int (*)(const char*, int, ...)>("open");
    va_list ap;
    va_start(ap, flags);
    mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(ap, mode_t) : 0;
    va_end(ap);
    return after_open(real(path, flags, mode), path, flags);
}

int open64(const char* path, int flags, ...) {
    static auto real = next<int (*)(const char*, int, ...)>("open64");
    va_list ap;
    va_start(ap, flags);
    mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(ap, mode_t) : 0;
    va_end(ap);
    return after_open(real(path, flags, mode), path, flags);
}

int openat(int dir, const char* path, int flags, ...) {
    static auto real = next<int (*)(int, const char*, int, ...)>("openat");
    va_list ap;
    va_start(ap, flags);
    mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(ap, mode_t) : 0;
    va_end(ap);
    return after_open(real(dir, path, flags, mode), path, flags);
}

int openat64(int dir, const char* path, int flags, ...) {
    static auto real = next<int (*)(int, const char*, int, ...)>("openat64");
    va_list ap;
    va_start(ap, flags);
    mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(ap, mode_t) : 0;
    va_end(ap);
    return after_open(real(dir, path, flags, mode), path, flags);
}

FILE* fopen(const char* path, const char* mode) {
    static auto real = next<FILE* (*)(const char*, const char*)>("fopen");
    return open_stream(path, mode, real);
}

FILE* fopen64(const char* path, const char* mode) {
    static auto real = next<FILE* (*)(const char*, const char*)>("fopen64");
    return open_stream(path, mode, real);
}

FILE* fdopen(int fd, const char* mode) {
    static auto real = next<FILE* (*)(int, const char*)>("fdopen");
    return is_limited(fd) ? limited_stream(fd, mode) : real(fd, mode);
}

int fileno(FILE* stream) {
    static auto real = next<int (*)(FILE*)>("fileno");
    pthread_mutex_lock(&streams_lock);
    int fd = -1;
    for (const STREAM& s : streams) {
        if (s.stream && s.stream == stream)
            fd = s.fd;
    }
    pthread_mutex_unlock(&streams_lock);
    return fd >= 0 ? fd : real(stream);
}

ssize_t write(int fd, const void* data, size_t size) {
    static auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
    return is_limited(fd) ? budgeted_write(fd, data, size) : real(fd, data, size);
}

ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
    static auto real = next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
    return is_limited(fd) ? budgeted_pwrite<off_t>("pwrite", fd, data, size, offset)
                          : real(fd, data, size, offset);
}

ssize_t pwrite64(int fd, const void* data, size_t size, off64_t offset) {
    static auto real = next<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64");
    return is_limited(fd) ? budgeted_pwrite<off64_t>("pwrite64", fd, data, size, offset)
                          : real(fd, data, size, offset);
}

int fsync(int fd) {
    static auto real = next<int (*)(int)>("fsync");
    struct stat st;
    if (fail_dir_sync && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        errno = EIO;
        return -1;
    }
    return real(fd);
}

int close(int fd) {
    static auto real = next<int (*)(int)>("close");
    set_limited(fd, false);
    return real(fd);
}

int dup2(int from, int to) {
    static auto real = next<int (*)(int, int)>("dup2");
    int fd = real(from, to);
    if (fd >= 0) {
        set_limited(fd, is_limited(from));
        if (fd == STDERR_FILENO && is_limited(from)) {
            if (FILE* f = limited_stream(STDERR_FILENO, "a"))
                stderr = f;
        }
    }
    return fd;
}

}  // extern "C"
