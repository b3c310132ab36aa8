#include "lib/guest_files.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <vector>

#include "lib/error_numbers.h"

namespace {

// As many links as the kernel follows in one path before it gives up.
constexpr int MAX_LINKS = 40;

// Where `add_components` puts the components: before the pending ones or after them.
enum COMPONENTS_AT { AT_BACK, AT_FRONT };

// Adds the components of `text` that move: empty ones and "." are dropped.
void add_components(const std::string& text, std::deque<std::string>& pending, COMPONENTS_AT at) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('/', start);
        if (end == std::string::npos)
            end = text.size();
        std::string part = text.substr(start, end - start);
        if (!part.empty() && part != ".")
            parts.push_back(part);
        start = end + 1;
    }
    if (at == AT_FRONT) {
        pending.insert(pending.begin(), parts.begin(), parts.end());
    } else {
        pending.insert(pending.end(), parts.begin(), parts.end());
    }
}

enum LAST_LINK { FOLLOW_LAST, KEEP_LAST };

// A name walked down from its folder: the directories on the way, open, and the last component.
struct WALK {
    std::vector<int> dirs;           // the folder first; each next one opened from the one before
    std::vector<std::string> names;  // the name of each directory after the folder
    std::string last;                // empty when the name ends at a directory of `dirs`
    bool last_exists = false;        // with FOLLOW_LAST: `last` is there and `last_stat` holds it
    struct stat last_stat;

    WALK() = default;
    WALK(const WALK&) = delete;
    WALK& operator=(const WALK&) = delete;
    ~WALK() {
        for (int fd : dirs) close(fd);
    }
    int top() const { return dirs.back(); }

    int walk(const std::string& folder, const std::string& name, LAST_LINK mode);
    int enter(const std::string& component);
};

int missing_or_open(int error) {
    return error == ENOENT || error == ENOTDIR ? ERR_FILE_MISSING : ERR_OPEN;
}

int WALK::enter(const std::string& component) {
    // O_NOFOLLOW: a directory swapped for a link since it was examined is not entered.
    int fd = openat(top(), component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno == ELOOP ? ERR_BAD_FILENAME : missing_or_open(errno);
    dirs.push_back(fd);
    names.push_back(component);
    return 0;
}

int WALK::walk(const std::string& folder, const std::string& name, LAST_LINK mode) {
    if (name.empty() || name[0] == '/' || name.size() >= PATH_MAX ||
        name.find('\0') != std::string::npos) {
        return ERR_BAD_FILENAME;
    }
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return missing_or_open(errno);
    dirs.push_back(fd);
    std::deque<std::string> pending;
    add_components(name, pending, AT_BACK);
    int links = 0;
    while (!pending.empty()) {
        std::string component = pending.front();
        pending.pop_front();
        if (component == "..") {
            if (dirs.size() == 1)
                return ERR_BAD_FILENAME;
            close(dirs.back());
            dirs.pop_back();
            names.pop_back();
            continue;
        }
        bool is_last = pending.empty();
        if (is_last && mode == KEEP_LAST) {
            last = component;
            return 0;
        }
        struct stat st;
        if (fstatat(top(), component.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT && is_last) {
                last = component;
                return 0;
            }
            return missing_or_open(errno);
        }
        if (S_ISLNK(st.st_mode)) {
            if (++links > MAX_LINKS)
                return ERR_BAD_FILENAME;
            char target[PATH_MAX];
            ssize_t n = readlinkat(top(), component.c_str(), target, sizeof(target));
            if (n < 0)
                return missing_or_open(errno);
            if (n == 0 || n == static_cast<ssize_t>(sizeof(target)) || target[0] == '/')
                return ERR_BAD_FILENAME;
            add_components(std::string(target, static_cast<size_t>(n)), pending, AT_FRONT);
            continue;
        }
        if (is_last) {
            last = component;
            last_exists = true;
            last_stat = st;
            return 0;
        }
        if (!S_ISDIR(st.st_mode))
            return ERR_FILE_MISSING;  // a file where a directory should be
        int retval = enter(component);
        if (retval)
            return retval;
    }
    return 0;  // the name ends at a directory
}

GUEST_FILE_STAMP stamp_of(const struct stat& st) {
    GUEST_FILE_STAMP stamp;
    stamp.device = static_cast<uint64_t>(st.st_dev);
    stamp.inode = static_cast<uint64_t>(st.st_ino);
    stamp.size = static_cast<int64_t>(st.st_size);
    stamp.modified_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    stamp.changed_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    return stamp;
}

}  // namespace

int resolve_guest_path(const std::string& folder, const std::string& name, std::string& path) {
    WALK walk;
    int retval = walk.walk(folder, name, FOLLOW_LAST);
    if (retval)
        return retval;
    std::string resolved = folder;
    for (const std::string& dir : walk.names) resolved += "/" + dir;
    if (!walk.last.empty())
        resolved += "/" + walk.last;
    path = resolved;
    return 0;
}

int open_guest_file(const std::string& folder, const std::string& name, uint64_t max_bytes,
                    int& fd) {
    WALK walk;
    int retval = walk.walk(folder, name, FOLLOW_LAST);
    if (retval)
        return retval;
    if (walk.last.empty())
        return ERR_BAD_FILE_FORMAT;
    if (!walk.last_exists)
        return ERR_FILE_MISSING;
    // Examined before it is opened, so that a device or a FIFO is not even opened.
    if (!S_ISREG(walk.last_stat.st_mode))
        return ERR_BAD_FILE_FORMAT;
    int opened = openat(walk.top(), walk.last.c_str(),
                        O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (opened < 0) {
        if (errno == ELOOP)
            return ERR_BAD_FILENAME;  // swapped for a link meanwhile
        if (errno == ENXIO)
            return ERR_BAD_FILE_FORMAT;  // swapped for a socket meanwhile
        return missing_or_open(errno);
    }
    struct stat st;
    if (fstat(opened, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(opened);
        return ERR_BAD_FILE_FORMAT;
    }
    if (static_cast<uint64_t>(st.st_size) > max_bytes) {
        close(opened);
        return ERR_FILE_TOO_BIG;
    }
    fd = opened;
    return 0;
}

int read_guest_file(const std::string& folder, const std::string& name, size_t max_bytes,
                    std::string& out) {
    int fd = -1;
    int retval = open_guest_file(folder, name, max_bytes, fd);
    if (retval)
        return retval;
    std::string text;
    char buf[16384];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            retval = ERR_READ;
            break;
        }
        if (n == 0)
            break;
        if (static_cast<size_t>(n) > max_bytes - text.size()) {
            retval = ERR_FILE_TOO_BIG;  // it grew since it was opened
            break;
        }
        text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    if (retval == 0)
        out.swap(text);
    return retval;
}

int read_guest_file_tail(const std::string& folder, const std::string& name, size_t bytes,
                         std::string& out, GUEST_FILE_STAMP* stamp) {
    int fd = -1;
    int retval = open_guest_file(folder, name, UINT64_MAX, fd);
    if (retval)
        return retval;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return ERR_READ;
    }
    off_t start = 0;
    if (static_cast<uint64_t>(st.st_size) > bytes)
        start = st.st_size - static_cast<off_t>(bytes);
    std::string text(bytes, '\0');
    ssize_t n = pread(fd, &text[0], bytes, start);
    close(fd);
    if (n < 0)
        return ERR_READ;
    text.resize(static_cast<size_t>(n));
    out.swap(text);
    if (stamp)
        *stamp = stamp_of(st);
    return 0;
}

bool guest_file_has_stamp(const std::string& folder, const std::string& name,
                          const GUEST_FILE_STAMP& stamp) {
    if (name.empty() || name[0] == '/' || name.find('\0') != std::string::npos)
        return false;
    std::string path = folder == "." ? name : folder + "/" + name;
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    return stamp_of(st) == stamp;
}

bool guest_file_exists(const std::string& folder, const std::string& name) {
    WALK walk;
    if (walk.walk(folder, name, FOLLOW_LAST) != 0)
        return false;
    return walk.last.empty() || walk.last_exists;
}

int remove_guest_file(const std::string& folder, const std::string& name) {
    WALK walk;
    int retval = walk.walk(folder, name, KEEP_LAST);
    if (retval == ERR_FILE_MISSING && !walk.dirs.empty())
        return 0;  // a directory on the way is not there, so neither is the name
    if (retval)
        return retval;
    if (walk.last.empty())
        return ERR_UNLINK;  // the name ends at a directory
    if (unlinkat(walk.top(), walk.last.c_str(), 0) != 0 && errno != ENOENT)
        return ERR_UNLINK;
    return 0;
}
