/*
 * Loads a whole file into a string, optionally deleting it afterwards, and replaces a file by
 * writing a ".tmp" sibling and renaming it over the target. Whoever opens the path during a
 * replace therefore gets the old contents or the new, not a mix. Failures come back as result
 * codes, and a failed replace also leaves its cause in errno.
 */
#include "sim/client/client_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "sim/client/client_result.h"

namespace {

// Writes all of `data` to `fd`. False with errno set when a write fails.
bool write_all(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

SLOT_FILE_RESULT read_slot_file(const std::string& path, std::string& out) {
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the fstat below then
    // rejects whatever is not a regular file.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? SLOT_FILE_MISSING : SLOT_FILE_UNREADABLE;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return SLOT_FILE_UNREADABLE;
    }
    std::string contents;
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            close(fd);
            return SLOT_FILE_UNREADABLE;
        }
        if (n == 0)
            break;
        contents.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    // Reached only after end of file, so a failed read leaves `out` as it was.
    out.swap(contents);
    return SLOT_FILE_READ;
}

TAKEN_FILE take_slot_file(const std::string& path) {
    TAKEN_FILE taken;
    taken.read = read_slot_file(path, taken.contents);
    // An unreadable file is unlinked too, and one that has vanished since the read counts as
    // removed.
    if (taken.read != SLOT_FILE_MISSING)
        taken.removed = unlink(path.c_str()) == 0 || errno == ENOENT;
    return taken;
}

int replace_slot_file(const std::string& path, const std::string& contents) {
    std::string tmp = path + ".tmp";
    unlink(tmp.c_str());  // a leftover may have a wider mode
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return CLIENT_SETUP_FAILED;
    bool written = write_all(fd, contents);
    // The first failure is the one reported, as close and unlink below can overwrite errno.
    int saved = errno;
    if (close(fd) != 0 && written) {
        written = false;
        saved = errno;
    }
    if (written && rename(tmp.c_str(), path.c_str()) == 0)
        return 0;
    if (written)
        saved = errno;
    unlink(tmp.c_str());
    errno = saved;
    return CLIENT_SETUP_FAILED;
}
