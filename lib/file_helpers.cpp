#include "lib/file_helpers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lib/clock.h"
#include "lib/error_numbers.h"
#include "lib/parse_helpers.h"
#include "lib/util.h"

extern "C" {
char tavro_failed_file[FAILED_FILE_SIZE];
}

namespace {

// A virus scanner or an indexing service may hold a file for a few seconds.
constexpr double DELETE_RETRY_SECONDS = 5;
constexpr size_t COPY_BLOCK = 65536;

// True when `path` still names the file open on `fd`.
bool still_names(int fd, const char* path) {
    struct stat open_file, named_file;
    if (fstat(fd, &open_file) != 0 || stat(path, &named_file) != 0)
        return false;
    return open_file.st_dev == named_file.st_dev && open_file.st_ino == named_file.st_ino;
}

// Makes a rename in the directory holding `path` durable: until the directory itself reaches
// the disk, a power loss can bring back the old name's old file.
int sync_directory_of(const char* path) {
    const char* slash = strrchr(path, '/');
    std::string dir = !slash ? "." : slash == path ? "/" : std::string(path, slash);
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return ERR_FSYNC;
    // EINVAL: a file system that cannot sync a directory, and needs no such sync.
    int retval = fsync(fd) == 0 || errno == EINVAL ? 0 : ERR_FSYNC;
    close(fd);
    return retval;
}

}  // namespace

bool path_exists(const char* path) {
    struct stat st;
    return stat(path, &st) == 0;
}

bool path_is_dir(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool path_is_symlink(const char* path) {
    struct stat st;
    return lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
}

bool file_identity(const char* path, FILE_IDENTITY& id) {
    struct stat st;
    if (stat(path, &st) != 0)
        return false;
    id.device = st.st_dev;
    id.inode = st.st_ino;
    id.size = st.st_size;
    return true;
}

bool file_modification_time(const char* path, int64_t& seconds) {
    struct stat st;
    if (stat(path, &st) != 0)
        return false;
    seconds = static_cast<int64_t>(st.st_mtime);
    return true;
}

bool current_directory(std::string& dir) {
    // A slot may sit deep below the client's data directory: the buffer grows to what the path
    // needs, up to a limit no file system reaches.
    std::vector<char> buf(256);
    dir.clear();
    while (buf.size() <= (1u << 20)) {
        if (getcwd(buf.data(), buf.size())) {
            dir = buf.data();
            break;
        }
        if (errno != ERANGE)
            break;
        buf.resize(buf.size() * 2);
    }
    return !dir.empty();
}

int path_size(const char* path, double& size) {
    struct stat st;
    if (stat(path, &st) != 0)
        return ERR_NOT_FOUND;
    size = static_cast<double>(st.st_size);
    return 0;
}

int create_dir(const char* path) {
    if (path_is_dir(path))
        return 0;
    if (mkdir(path, 0771) != 0)
        return ERR_MKDIR;
    // Set the mode explicitly rather than clearing the process-wide creation mask, which the
    // timer thread's files would otherwise pick up meanwhile.
    chmod(path, 0771);
    return 0;
}

int remove_file_retrying(const char* path) {
    struct stat st;
    if (lstat(path, &st) != 0)  // the path itself: a link to nothing is still there to remove
        return 0;
    if (unlink(path) == 0 || errno == ENOENT)
        return 0;
    double first_failure = now_seconds();
    do {
        sleep_seconds(2 * random_fraction());
        if (unlink(path) == 0 || errno == ENOENT)
            return 0;
    } while (now_seconds() - first_failure < DELETE_RETRY_SECONDS);
    copy_bounded(tavro_failed_file, path, sizeof(tavro_failed_file));
    return ERR_UNLINK;
}

int copy_file_keeping_owner(const char* source, const char* destination) {
    FILE* in = open_file_retrying(source, "r");
    if (!in)
        return ERR_FOPEN;
    std::string temp = std::string(destination) + ".XXXXXX";
    std::vector<char> temp_name(temp.begin(), temp.end());
    temp_name.push_back(0);
    int fd = mkostemp(temp_name.data(), O_CLOEXEC);
    FILE* out = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (!out) {
        if (fd >= 0) {
            close(fd);
            unlink(temp_name.data());
        }
        fclose(in);
        return ERR_FOPEN;
    }
    int retval = 0;
    std::vector<char> block(COPY_BLOCK);
    for (;;) {
        size_t n = fread(block.data(), 1, block.size(), in);
        if (n == 0)
            break;
        if (fwrite(block.data(), 1, n, out) != n) {
            retval = ERR_FWRITE;
            break;
        }
    }
    fclose(in);
    if (fclose(out) != 0 && retval == 0)
        retval = ERR_FWRITE;
    if (retval) {
        unlink(temp_name.data());
        return retval;
    }
    struct stat st;
    if (lstat(source, &st) == 0) {
        if (chown(temp_name.data(), st.st_uid, st.st_gid) != 0) {
            // not our file to give away: the copy keeps our owner
        }
        chmod(temp_name.data(), st.st_mode & 07777);
    }
    if (rename(temp_name.data(), destination) != 0) {
        unlink(temp_name.data());
        return ERR_RENAME;
    }
    return 0;
}

namespace {

// Opens `path` for a whole-file read: `amount` is its size, or `limit` when that is smaller,
// and the file is positioned at the start of the part to read (its last `limit` bytes with
// `READ_TAIL`). Returns 0, ERR_NOT_FOUND or ERR_FOPEN.
int open_for_reading(const char* path, size_t limit, READ_PART part, FILE*& f, uint64_t& amount) {
    double size_bytes;
    if (path_size(path, size_bytes))
        return ERR_NOT_FOUND;
    f = fopen(path, "rbe");
    if (!f)
        return ERR_FOPEN;
    uint64_t size = static_cast<uint64_t>(size_bytes);
    amount = size;
    if (limit && size > limit) {
        if (part == READ_TAIL)
            fseeko(f, static_cast<off_t>(size - limit), SEEK_SET);
        amount = limit;
    }
    return 0;
}

}  // namespace

int read_whole_file(const char* path, char*& out, size_t limit, READ_PART part) {
    FILE* f;
    uint64_t amount;
    int retval = open_for_reading(path, limit, part, f, amount);
    if (retval)
        return retval;
    char* buf =
        amount < SIZE_MAX ? static_cast<char*>(malloc(static_cast<size_t>(amount) + 1)) : nullptr;
    if (!buf) {
        fclose(f);
        return ERR_MALLOC;
    }
    size_t n = fread(buf, 1, static_cast<size_t>(amount), f);
    buf[n] = 0;
    fclose(f);
    out = buf;
    return 0;
}

int read_file_bytes(const char* path, std::string& out, size_t limit, READ_PART part) {
    // Read straight into the string: a large file (the init data with megabytes of preferences)
    // is then held once, not twice.
    out.clear();
    FILE* f;
    uint64_t amount;
    int retval = open_for_reading(path, limit, part, f, amount);
    if (retval)
        return retval;
    if (amount >= out.max_size()) {
        fclose(f);
        return ERR_MALLOC;
    }
    out.resize(static_cast<size_t>(amount));
    size_t n = fread(&out[0], 1, out.size(), f);
    fclose(f);
    out.resize(n);
    return 0;
}

int read_whole_file(const char* path, std::string& out, size_t limit, READ_PART part) {
    int retval = read_file_bytes(path, out, limit, part);
    // The text ends at the first NUL, as the C string version's does.
    if (retval == 0)
        out.resize(strnlen(out.data(), out.size()));
    return retval;
}

int replace_file_contents(const char* path, const std::string& contents, mode_t mode) {
    std::string temp = std::string(path) + ".tmp";
    unlink(temp.c_str());
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0)
        return ERR_FOPEN;
    FILE* f = fdopen(fd, "w");
    if (!f) {
        close(fd);
        unlink(temp.c_str());
        return ERR_FOPEN;
    }
    int retval = 0;
    if (fwrite(contents.data(), 1, contents.size(), f) != contents.size()) {
        retval = ERR_FWRITE;
    } else if (fflush(f) != 0 || fsync(fileno(f)) != 0) {
        retval = ERR_FFLUSH;
    }
    if (fclose(f) != 0 && retval == 0)
        retval = ERR_FWRITE;
    if (retval == 0 && rename(temp.c_str(), path) != 0)
        retval = ERR_RENAME;
    if (retval) {
        unlink(temp.c_str());
        return retval;
    }
    return sync_directory_of(path);
}

EXCLUSIVE_FILE_LOCK::~EXCLUSIVE_FILE_LOCK() {
    if (handle != -1)
        close(handle);
}

int EXCLUSIVE_FILE_LOCK::acquire(const char* path) {
    if (handle != -1 && !still_names(handle, path)) {
        // The holder released the lock and deleted the file since we opened it: a lock on the
        // old file would exclude nobody, so lock the file that the path names now.
        close(handle);
        handle = -1;
    }
    if (handle == -1) {
        int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0664);
        if (fd < 0)
            return ERR_OPEN;
        handle = fd;
    }
    struct flock fl;
    memset(&fl, 0, sizeof(fl));
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;  // the whole file, however long it grows
    if (fcntl(handle, F_SETLK, &fl) != 0)
        return ERR_FCNTL;
    held = true;
    return 0;
}

int EXCLUSIVE_FILE_LOCK::release(const char* path) {
    if (handle != -1)
        close(handle);
    handle = -1;
    remove_file_retrying(path);
    held = false;
    return 0;
}
