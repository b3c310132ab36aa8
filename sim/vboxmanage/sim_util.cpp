#include "sim/vboxmanage/sim_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace simvbox {

// Tabs separate fields and a newline ends a record, so both are escaped inside a field, and so is
// the backslash that marks an escape. A field of a, tab, b followed by a field c becomes a\tb, a
// real tab, then c.
std::string join_record(const std::vector<std::string>& fields) {
    std::string line;
    for (size_t i = 0; i < fields.size(); i++) {
        if (i)
            line += '\t';
        for (char c : fields[i]) {
            switch (c) {
                case '\\':
                    line += "\\\\";
                    break;
                case '\t':
                    line += "\\t";
                    break;
                case '\n':
                    line += "\\n";
                    break;
                case '\r':
                    line += "\\r";
                    break;
                default:
                    line += c;
            }
        }
    }
    return line;
}

// Undoes join_record. The result has at least one field, which is empty for an empty line, so
// callers may read the first one unchecked.
std::vector<std::string> split_record(const std::string& line) {
    std::vector<std::string> fields(1);
    for (size_t i = 0; i < line.size(); i++) {
        char c = line[i];
        if (c == '\t') {
            fields.emplace_back();
        } else if (c == '\\' && i + 1 < line.size()) {
            char n = line[++i];
            // A character that is not t, n or r stands for itself, which also turns a doubled
            // backslash into one. A lone backslash at the end of the line is kept by the branch
            // below.
            fields.back() += n == 't' ? '\t' : n == 'n' ? '\n' : n == 'r' ? '\r' : n;
        } else {
            fields.back() += c;
        }
    }
    return fields;
}

// Writes a temporary file and renames it over the target, so a reader sees either the old or the
// new content, never a part. On failure the old file stays as it was.
bool write_file_atomic(const std::string& path, const std::string& text) {
    // The temporary file sits beside the target because rename works only within one file system.
    // The pid keeps two processes from writing the same temporary file.
    std::string tmp = path + ".tmp." + std::to_string(getpid());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    size_t off = 0;
    bool ok = true;
    while (off < text.size()) {
        // One write may take only part of the text, so the loop goes on from the offset reached.
        ssize_t n = write(fd, text.data() + off, text.size() - off);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        off += static_cast<size_t>(n);
    }
    // Some file systems report a failed write only at close, so this result decides too whether
    // the rename happens.
    if (close(fd) != 0)
        ok = false;
    if (ok && rename(tmp.c_str(), path.c_str()) != 0)
        ok = false;
    if (!ok)
        unlink(tmp.c_str());
    return ok;
}

// The text is cleared first, so a file that cannot be opened leaves it empty and not with old
// content.
bool read_file(const std::string& path, std::string& text) {
    text.clear();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buf[8192];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return true;
}

// O_APPEND places the text at the current end of the file even when other processes append to it
// too. The text goes out in a single write, and a partial write is reported as false.
bool append_file(const std::string& path, const std::string& text) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    ssize_t n = write(fd, text.data(), text.size());
    close(fd);
    return n == static_cast<ssize_t>(text.size());
}

bool path_exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

bool is_dir(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates missing parents first by calling itself; this ends at the latest at "/" or ".", which
// dir_name returns when nothing is left to cut off.
bool make_dirs(const std::string& path) {
    if (path.empty())
        return false;
    if (is_dir(path))
        return true;
    std::string parent = dir_name(path);
    if (parent != path && !parent.empty() && !is_dir(parent))
        make_dirs(parent);
    // Another process may create the directory in the meantime, so an existing entry is no error
    // here. The check below still rejects it if it is not a directory.
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
        return false;
    return is_dir(path);
}

void remove_tree(const std::string& path) {
    struct stat st;
    // lstat does not follow symbolic links, so a link is removed itself and the tree it points to
    // stays.
    if (lstat(path.c_str(), &st) != 0)
        return;
    if (S_ISDIR(st.st_mode)) {
        DIR* dir = opendir(path.c_str());
        if (dir) {
            while (struct dirent* e = readdir(dir)) {
                // Following these two entries would lead back into the same directory or up into
                // its parent.
                if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, ".."))
                    continue;
                remove_tree(path + "/" + e->d_name);
            }
            closedir(dir);
        }
        // A directory can be removed only when empty, so this comes after its entries.
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

// Works on the text alone: "a" gives ".", "/a" gives "/" and "/a/b" gives "/a".
std::string dir_name(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

std::string base_name(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Resolves the path as text only, so the file need not exist and symbolic links are not followed.
// In /home/u, "../x/./y" becomes /home/x/y. If the working directory cannot be read, the path is
// returned unchanged.
std::string absolute_path(const std::string& path) {
    std::string full = path;
    if (full.empty() || full[0] != '/') {
        char cwd[4096];
        if (!getcwd(cwd, sizeof cwd))
            return path;
        full = std::string(cwd) + "/" + path;
    }
    std::vector<std::string> parts;
    size_t pos = 0;
    while (pos <= full.size()) {
        size_t next = full.find('/', pos);
        if (next == std::string::npos)
            next = full.size();
        std::string part = full.substr(pos, next - pos);
        if (part == "..") {
            // A ".." at the root has nothing to remove and is dropped.
            if (!parts.empty())
                parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        pos = next + 1;
    }
    std::string out;
    for (const std::string& p : parts) out += "/" + p;
    return out.empty() ? "/" : out;
}

// Combines the file size with a hash of roughly the first mebibyte, which limits the cost for
// large disk images. A change beyond that part shows only if it alters the size. An empty result
// means that the file could not be opened or examined.
std::string content_fingerprint(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "";
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return "";
    }
    uint64_t hash = 1469598103934665603ULL;  // FNV-1a
    char buf[8192];
    int64_t left = 1 << 20;
    while (left > 0) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        for (ssize_t i = 0; i < n; i++) {
            // Without the cast, a byte of 0x80 or more could be sign-extended and change the upper
            // bits of the hash as well.
            hash ^= static_cast<unsigned char>(buf[i]);
            hash *= 1099511628211ULL;
        }
        left -= n;
    }
    close(fd);
    char out[64];
    snprintf(out, sizeof out, "%" PRId64 ":%016" PRIx64, static_cast<int64_t>(st.st_size), hash);
    return out;
}

namespace {

// Seeds itself on the first call and then steps the same state on each call.
uint64_t random_word() {
    static bool seeded = false;
    static uint64_t state = 0;
    if (!seeded) {
        int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            if (read(fd, &state, sizeof state) != static_cast<ssize_t>(sizeof state))
                state = 0;
            close(fd);
        }
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        // Mixing in the clock and the pid still gives processes different seeds when the random
        // device cannot be read. The nanoseconds stay below bit 30, so they do not overlap the
        // shifted pid.
        state ^= static_cast<uint64_t>(ts.tv_nsec) ^ (static_cast<uint64_t>(getpid()) << 32);
        seeded = true;
    }
    // xorshift64*
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return state * 2685821657736338717ULL;
}

}  // namespace

std::string new_uuid() {
    uint64_t a = random_word(), b = random_word();
    // The masks replace only the version and variant bits: the third group then starts with 4 and
    // the fourth with 8, 9, a or b.
    a = (a & 0xffffffffffff0fffULL) | 0x0000000000004000ULL;  // version 4
    b = (b & 0x3fffffffffffffffULL) | 0x8000000000000000ULL;  // variant 1
    return format_uuid(a, b);
}

// The high word fills the first three groups and the low word the last two: 0123456789ab4def and
// 8123456789abcdef give 01234567-89ab-4def-8123-456789abcdef.
std::string format_uuid(uint64_t high, uint64_t low) {
    char out[40];
    snprintf(out, sizeof out, "%08" PRIx32 "-%04" PRIx32 "-%04" PRIx32 "-%04" PRIx32 "-%012" PRIx64,
             static_cast<uint32_t>(high >> 32), static_cast<uint32_t>((high >> 16) & 0xffff),
             static_cast<uint32_t>(high & 0xffff), static_cast<uint32_t>(low >> 48),
             static_cast<uint64_t>(low & 0xffffffffffffULL));
    return out;
}

// Accepts a UUID with or without braces and returns it in lower case, so that two spellings
// compare equal. Other text gives an empty string, which callers use to tell a UUID from a name or
// path.
std::string normal_uuid(const std::string& text) {
    std::string t = text;
    if (t.size() == 38 && t.front() == '{' && t.back() == '}')
        t = t.substr(1, 36);
    if (t.size() != 36)
        return "";
    for (size_t i = 0; i < t.size(); i++) {
        char c = t[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-')
                return "";
        } else if (!isxdigit(static_cast<unsigned char>(c))) {
            return "";
        }
    }
    return to_lower(t);
}

// Walks both texts without recursion. `star` remembers the latest star in the pattern and `mark`
// the place in the text where its match ends.
bool glob_match(const std::string& pattern, const std::string& text) {
    size_t p = 0, t = 0, star = std::string::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            p++;
            t++;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (star != std::string::npos) {
            // After a mismatch the star takes one more character and matching resumes behind it.
            // For "a*c" and "abcc", the star first takes b, then bc, and the last c matches.
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') p++;
    return p == pattern.size();
}

// The whole text must be a decimal number: "12x" and numbers outside 64 bits fail, and `value` is
// then unchanged.
bool parse_int(const std::string& text, int64_t& value) {
    if (text.empty())
        return false;
    // strtoll sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure.
    errno = 0;
    char* end = nullptr;
    long long v = strtoll(text.c_str(), &end, 10);
    if (errno || *end || end == text.c_str())
        return false;
    value = v;
    return true;
}

bool parse_double(const std::string& text, double& value) {
    if (text.empty())
        return false;
    errno = 0;
    char* end = nullptr;
    double v = strtod(text.c_str(), &end);
    // strtod accepts words such as "inf" and "nan", which must not get into calculations or stored
    // files.
    if (errno || *end || end == text.c_str() || !std::isfinite(v))
        return false;
    value = v;
    return true;
}

// Only these exact lower-case words count; other text returns false and leaves `value` alone.
bool parse_on_off(const std::string& text, bool& value) {
    if (text == "on") {
        value = true;
        return true;
    }
    if (text == "off") {
        value = false;
        return true;
    }
    return false;
}

std::string unescape_text(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            char n = text[i + 1];
            if (n == 'n' || n == 't' || n == '\\' || n == '0') {
                out += n == 'n' ? '\n' : n == 't' ? '\t' : n == '0' ? '\0' : '\\';
                i++;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

std::string trim(const std::string& text) {
    size_t b = text.find_first_not_of(" \t\r\n");
    // For blank text there is no first character to keep, and substr would throw on that position.
    if (b == std::string::npos)
        return "";
    size_t e = text.find_last_not_of(" \t\r\n");
    return text.substr(b, e - b + 1);
}

std::string to_lower(std::string text) {
    // tolower is undefined for negative values other than EOF, which a plain char above 127 may
    // be.
    for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
}

// This clock can be set forwards or backwards, so monotonic_seconds is the one for measuring
// intervals.
double wall_seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

double monotonic_seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

void sleep_for(double seconds) {
    if (seconds <= 0)
        return;
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(seconds);
    ts.tv_nsec = static_cast<long>((seconds - static_cast<double>(ts.tv_sec)) * 1e9);
    // nanosleep stores the remaining time back into `ts`, so a sleep broken by a signal continues
    // for the rest and does not start over.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

std::string iso_time(double epoch_seconds) {
    time_t secs = static_cast<time_t>(epoch_seconds);
    struct tm tm;
    gmtime_r(&secs, &tm);
    char out[64];
    int nanos = static_cast<int>((epoch_seconds - static_cast<double>(secs)) * 1e9);
    // The cast to whole seconds rounds towards zero, so a fractional time before 1970 gives a
    // negative remainder, which would spoil the format.
    if (nanos < 0)
        nanos = 0;
    snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02d.%09dZ", tm.tm_year + 1900,
             tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, nanos);
    return out;
}

// Hours do not wrap at a day: 90061.25 seconds give 25:01:01.250000. A negative time, possible
// after the clock was set back, counts as zero.
std::string log_stamp(double elapsed) {
    if (elapsed < 0)
        elapsed = 0;
    int64_t micros = static_cast<int64_t>(elapsed * 1e6);
    int64_t secs = micros / 1000000;
    char out[48];
    snprintf(out, sizeof out, "%02d:%02d:%02d.%06d", static_cast<int>(secs / 3600),
             static_cast<int>((secs / 60) % 60), static_cast<int>(secs % 60),
             static_cast<int>(micros % 1000000));
    return out;
}

// Returns the start time in the kernel's clock ticks since boot, or -1 when there is no such
// running process.
int64_t process_start_time(int32_t pid) {
    if (pid <= 0)
        return -1;
    std::string text;
    if (!read_file("/proc/" + std::to_string(pid) + "/stat", text))
        return -1;
    // The command name in parentheses may hold blanks; fields resume after the last ')'.
    size_t close_paren = text.rfind(')');
    if (close_paren == std::string::npos || close_paren + 2 >= text.size())
        return -1;
    const char* p = text.c_str() + close_paren + 2;
    char state = *p;
    // A zombie still has its entry in /proc but no longer runs, so it counts as gone.
    if (state == 'Z' || state == 'X')
        return -1;
    // Fields after the name start at field 3 (state); the start time is field 22.
    int field = 3;
    // Each blank begins the next field, so the loop stops on the first character of field 22.
    while (*p && field < 22) {
        if (*p == ' ')
            field++;
        p++;
    }
    if (field != 22)
        return -1;
    return strtoll(p, nullptr, 10);
}

// Pid and start time together identify one process even after the pid is reused. The check for a
// negative time keeps a stored -1 from matching a process that does not exist.
bool process_is(int32_t pid, int64_t start_time) {
    int64_t t = process_start_time(pid);
    return t >= 0 && t == start_time;
}

}  // namespace simvbox
