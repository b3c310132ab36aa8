#include "lib/parse_helpers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "lib/clock.h"
#include "lib/error_numbers.h"
#include "lib/text_io.h"
#include "lib/util.h"

namespace {

bool is_ascii_space(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// How many times an interrupted open is tried again.
constexpr int OPEN_RETRIES = 5;

// The "e" of the mode opens the descriptor with O_CLOEXEC.
FILE* open_close_on_exec(const char* path, const char* mode) {
    std::string cloexec_mode = std::string(mode) + "e";
    return fopen(path, cloexec_mode.c_str());
}

}  // namespace

namespace {

// A character reference is its digits and the ";" right after them. Without it the "&" is text:
// taking the value up to some later ";" would swallow what lies between.
bool ends_reference(const char* digits) {
    while (*digits >= '0' && *digits <= '9') ++digits;
    return *digits == ';';
}

}  // namespace

void xml_unescape(char* text) {
    char* in = text;
    char* out = text;
    while (*in) {
        if (*in != '&') {
            *out++ = *in++;
            continue;
        }
        if (strncmp(in, "&lt;", 4) == 0) {
            *out++ = '<';
            in += 4;
        } else if (strncmp(in, "&gt;", 4) == 0) {
            *out++ = '>';
            in += 4;
        } else if (strncmp(in, "&quot;", 6) == 0) {
            *out++ = '"';
            in += 6;
        } else if (strncmp(in, "&apos;", 6) == 0) {
            *out++ = '\'';
            in += 6;
        } else if (strncmp(in, "&amp;", 5) == 0) {
            *out++ = '&';
            in += 5;
        } else if (in[1] == '#' && in[2] >= '0' && in[2] <= '9' && ends_reference(in + 2)) {
            // Only the low 8 bits of the number count, so it can be reduced as it is read.
            char* digits = in + 2;
            unsigned value = 0;
            while (*digits >= '0' && *digits <= '9') {
                value = (value * 10 + static_cast<unsigned>(*digits - '0')) & 0xff;
                ++digits;
            }
            in = digits + 1;  // past its ";"
            *out++ = static_cast<char>(value);
            if (value == 0)
                return;  // the reference put a terminator into the text
        } else {
            *out++ = *in++;
        }
    }
    *out = 0;
}

void xml_unescape(std::string& text) {
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back(0);
    xml_unescape(buf.data());
    text = buf.data();
}

void trim_whitespace(char* text) {
    size_t start = 0;
    while (text[start] && is_ascii_space(static_cast<unsigned char>(text[start]))) ++start;
    if (start)
        move_string(text, text + start);
    size_t n = strlen(text);
    while (n > 0 && is_ascii_space(static_cast<unsigned char>(text[n - 1]))) --n;
    text[n] = 0;
}

void trim_whitespace(std::string& text) {
    size_t start = 0;
    while (start < text.size() && is_ascii_space(static_cast<unsigned char>(text[start]))) ++start;
    size_t end = text.size();
    while (end > start && is_ascii_space(static_cast<unsigned char>(text[end - 1]))) --end;
    text = text.substr(start, end - start);
}

bool find_text_in_line(const char* line, const char* start_tag, char* out, size_t len) {
    if (len == 0)
        return false;
    const char* p = strstr(line, start_tag);
    if (!p)
        return false;
    p = strchr(p, '>');
    if (!p)
        return false;
    ++p;
    const char* q = strchr(p, '<');
    if (!q)
        return false;
    size_t n = static_cast<size_t>(q - p);
    if (n > len - 1)
        n = len - 1;
    memcpy(out, p, n);
    out[n] = 0;
    trim_whitespace(out);
    xml_unescape(out);
    return true;
}

bool find_text_in_line(const char* line, const char* start_tag, std::string& out) {
    char buf[1024];
    if (!find_text_in_line(line, start_tag, buf, sizeof(buf)))
        return false;
    out = buf;
    return true;
}

bool find_bool_in_text(const char* text, const char* name, bool& value) {
    if (!strstr(text, name))
        return false;
    std::string tag = std::string("<") + name;
    if (strstr(text, (tag + "/>").c_str()) || strstr(text, (tag + " />").c_str())) {
        value = true;
        return true;
    }
    const char* p = strstr(text, (tag + ">").c_str());
    if (!p)
        return false;
    // The range is that of a 32-bit long, as on the 32-bit hosts, in both builds.
    errno = 0;
    long long number = strtoll(p + tag.size() + 1, nullptr, 0);
    if (errno == ERANGE || number < INT32_MIN || number > INT32_MAX)
        return false;
    value = number != 0;
    return true;
}

void find_quoted_value(const char* text, const char* attribute, char* out, size_t len) {
    if (len == 0)
        return;
    out[0] = 0;
    const char* p = strstr(text, attribute);
    if (!p)
        return;
    const char* open = strchr(p + strlen(attribute), '"');
    if (!open)
        return;
    const char* close = strchr(open + 1, '"');
    if (!close)
        return;
    size_t n = static_cast<size_t>(close - open - 1);
    if (n > len - 1)
        n = len - 1;
    memcpy(out, open + 1, n);
    out[n] = 0;
}

int append_to_heap_string(char*& str, const char* text) {
    size_t old_len = str ? strlen(str) : 0;
    size_t add_len = strlen(text);
    char* grown = static_cast<char*>(realloc(str, old_len + add_len + 1));
    if (!grown)
        return ERR_MALLOC;
    memcpy(grown + old_len, text, add_len + 1);
    str = grown;
    return 0;
}

namespace {

// A malloc'd string that grows by doubling its room, so that a copy of n bytes costs O(n) and
// holds at most twice its size while it grows (the room of a large block is never touched
// beyond what is written, so it costs no memory until it is).
struct HEAP_TEXT {
    char* text = nullptr;
    size_t size = 0;
    size_t room = 0;

    ~HEAP_TEXT() { free(text); }
    bool append(const char* p, size_t n) {
        if (size + n + 1 > room) {
            size_t wanted = room ? room : 256;
            while (wanted < size + n + 1) wanted *= 2;
            char* grown = static_cast<char*>(realloc(text, wanted));
            if (!grown)
                return false;
            text = grown;
            room = wanted;
        }
        memcpy(text + size, p, n);
        size += n;
        text[size] = 0;
        return true;
    }
    // Room for `wanted` bytes and the terminator, so that a copy of a known size grows once.
    bool reserve(size_t wanted) {
        if (wanted + 1 <= room)
            return true;
        char* grown = static_cast<char*>(realloc(text, wanted + 1));
        if (!grown)
            return false;
        text = grown;
        room = wanted + 1;
        return true;
    }
    // Hands the text over, trimmed to its size.
    char* release() {
        char* fitted = static_cast<char*>(realloc(text, size + 1));
        char* result = fitted ? fitted : text;
        text = nullptr;
        return result;
    }
};

// strstr for a needle that starts with "<", which a line holds a few times at most: each "<" is
// tried in turn.
bool holds(const char* text, size_t length, const std::string& tag) {
    const char* end = text + length;
    for (const char* p = text; (p = static_cast<const char*>(memchr(p, '<', end - p))); ++p) {
        if (static_cast<size_t>(end - p) >= tag.size() && memcmp(p, tag.data(), tag.size()) == 0)
            return true;
    }
    return false;
}

// The copy shared by every form: `read_piece(buf)` reads the next piece of at most 255 bytes (a
// line, or the part of one that fits) into buf as fgets does; false at end of input. A piece
// holding a zero byte counts up to that byte, as the string functions see it.
template <typename OUT, typename READ_PIECE>
int copy_pieces(const char* name, OUT& out, READ_PIECE read_piece) {
    const std::string end_tag = std::string("</") + name + ">";
    const std::string start_tag = std::string("<") + name + ">\n";
    if (!out.append(start_tag.data(), start_tag.size()))
        return ERR_MALLOC;
    char piece[256];
    for (;;) {
        if (!read_piece(piece))
            return ERR_XML_SYNTAX;
        size_t length = strlen(piece);
        if (holds(piece, length, end_tag))
            break;
        if (!out.append(piece, length))
            return ERR_MALLOC;
    }
    if (!out.append(end_tag.data(), end_tag.size()) || !out.append("\n", 1))
        return ERR_MALLOC;
    return 0;
}

// Where copy_pieces puts a copy that may be the same as one read before: nothing is allocated
// while it matches; at the first difference the matching part and the rest go to a HEAP_TEXT
// with room for the earlier copy's size.
struct SAME_OR_HEAP_TEXT {
    const char* previous;
    size_t previous_size;
    size_t matched = 0;
    bool diverged = false;
    HEAP_TEXT heap;

    explicit SAME_OR_HEAP_TEXT(const char* earlier)
        : previous(earlier), previous_size(earlier ? strlen(earlier) : 0) {}
    bool diverge() {
        diverged = true;
        return heap.reserve(previous_size) && heap.append(previous ? previous : "", matched);
    }
    bool append(const char* p, size_t n) {
        if (!diverged) {
            if (matched + n <= previous_size && memcmp(previous + matched, p, n) == 0) {
                matched += n;
                return true;
            }
            if (!diverge())
                return false;
        }
        return heap.append(p, n);
    }
    bool same() const { return !diverged && previous && matched == previous_size; }
};

// Where copy_pieces puts a std::string copy.
struct STRING_TEXT {
    std::string& text;
    bool append(const char* p, size_t n) {
        text.append(p, n);
        return true;
    }
};

}  // namespace

int copy_raw_element(FILE* in, const char* name, std::string& out) {
    try {
        std::string copy;
        STRING_TEXT text{copy};
        int retval = copy_pieces(name, text, [in](char(&piece)[256]) {
            return fgets(piece, sizeof(piece), in) != nullptr;
        });
        if (retval)
            return retval;
        out.swap(copy);
        return 0;
    } catch (const std::bad_alloc&) {
        return ERR_MALLOC;
    }
}

int copy_raw_element(FILE* in, const char* name, char*& out) {
    HEAP_TEXT text;
    int retval = copy_pieces(
        name, text, [in](char(&piece)[256]) { return fgets(piece, sizeof(piece), in) != nullptr; });
    if (retval)
        return retval;
    out = text.release();
    return 0;
}

int copy_raw_element(TEXT_IO& in, const char* name, char*& out, const char* previous, bool& same) {
    SAME_OR_HEAP_TEXT text(previous);
    int retval = copy_pieces(name, text, [&in](char(&piece)[256]) {
        return in.read_line(piece, sizeof(piece)) != nullptr;
    });
    if (retval)
        return retval;
    same = text.same();
    if (same)
        return 0;
    if (!text.diverged && !text.diverge())  // a shorter text than the earlier one
        return ERR_MALLOC;
    out = text.heap.release();
    return 0;
}

int copy_raw_element(TEXT_IO& in, const char* name, char*& out) {
    HEAP_TEXT text;
    int retval = copy_pieces(name, text, [&in](char(&piece)[256]) {
        return in.read_line(piece, sizeof(piece)) != nullptr;
    });
    if (retval)
        return retval;
    out = text.release();
    return 0;
}

FILE* open_file_retrying(const char* path, const char* mode) {
    FILE* f = open_close_on_exec(path, mode);
    if (f)
        return f;
    int error = errno;
    // A file to be read that is not there (or cannot be examined) is given up at once.
    struct stat st;
    if (strchr(mode, 'r') && stat(path, &st) != 0) {
        errno = error;
        return nullptr;
    }
    // A virus scanner or an indexer may hold the file for a moment; wait a random time so that
    // several processes do not retry in step.
    for (int i = 0; i < OPEN_RETRIES; ++i) {
        sleep_seconds(random_fraction());
        if (error != EINTR) {
            errno = error;
            return nullptr;
        }
        f = open_close_on_exec(path, mode);
        if (f)
            return f;
        error = errno;
    }
    return nullptr;
}

int open_regular_file(const char* path, FILE*& f) {
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return ERR_FOPEN;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return ERR_BAD_FILE_FORMAT;
    }
    // A regular file never blocks; the flag goes so that reads behave as usual.
    int flags = fcntl(fd, F_GETFL);
    if (flags != -1)
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    FILE* opened = fdopen(fd, "r");
    if (!opened) {
        int error = errno;
        close(fd);
        errno = error;
        return ERR_FOPEN;
    }
    f = opened;
    return 0;
}

namespace {

// Reads the first line of a file that may be a soft-link file; false when it is a symbolic link
// (used unchanged) or cannot be read.
bool read_soft_link_line(const char* name, char (&line)[512]) {
    struct stat st;
    if (lstat(name, &st) == 0 && S_ISLNK(st.st_mode))
        return false;
    FILE* f = nullptr;
    if (open_regular_file(name, f))
        return false;
    bool got_line = fgets(line, sizeof(line), f) != nullptr;
    fclose(f);
    return got_line;
}

}  // namespace

int resolve_soft_link(const char* name, char* out, size_t len) {
    if (!name)
        return ERR_NULL_POINTER;
    copy_bounded(out, name, len);
    char line[512];
    if (read_soft_link_line(name, line) && len > 0) {
        find_text_in_line(line, "<soft_link>", out, len);
    }
    return 0;
}

int resolve_soft_link(const char* name, std::string& out) {
    if (!name)
        return ERR_NULL_POINTER;
    out = name;
    char line[512];
    if (read_soft_link_line(name, line))
        find_text_in_line(line, "<soft_link>", out);
    return 0;
}

namespace {

// The whole of an open file, at most `max_bytes` of it, read from its descriptor (the stream's
// own buffer would be one more copy).
int read_whole(FILE* f, std::string& content, size_t max_bytes) {
    int fd = fileno(f);
    struct stat st;
    bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    size_t expected = regular && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 4096;
    std::string text;
    try {
        text.resize(std::min(expected, max_bytes) + 1);
        size_t n = 0;
        for (;;) {
            ssize_t got = read(fd, &text[n], text.size() - n);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                return ERR_READ;
            n += static_cast<size_t>(got);
            if (n > max_bytes)
                return ERR_FILE_TOO_BIG;
            // A regular file that gives less than was asked for has ended.
            if (got == 0 || (regular && n < text.size()))
                break;
            if (n == text.size())
                text.resize(std::min(2 * text.size(), max_bytes + 1));
        }
        text.resize(n);
    } catch (const std::bad_alloc&) {
        return ERR_MALLOC;
    }
    content.swap(text);
    return 0;
}

// Opens and reads `path` whole.
int read_named_file(const char* path, std::string& content, size_t max_bytes) {
    FILE* f = nullptr;
    int retval = open_regular_file(path, f);
    if (retval)
        return retval;
    retval = read_whole(f, content, max_bytes);
    fclose(f);
    return retval;
}

}  // namespace

int read_soft_linked_file(const char* name, std::string& path, std::string& content,
                          size_t max_bytes) {
    if (!name)
        return ERR_NULL_POINTER;
    path = name;
    struct stat st;
    if (lstat(name, &st) == 0 && S_ISLNK(st.st_mode))
        return read_named_file(name, content, max_bytes);  // a symbolic link is used unchanged
    std::string text;
    int retval = read_named_file(name, text, max_bytes);
    if (retval)
        return retval;
    // The first line, as resolve_soft_link reads it: at most 511 bytes, the line feed included.
    char line[512];
    size_t newline = text.find('\n');
    size_t length =
        std::min(newline == std::string::npos ? text.size() : newline + 1, sizeof(line) - 1);
    memcpy(line, text.data(), length);
    line[length] = 0;
    if (find_text_in_line(line, "<soft_link>", path))
        return read_named_file(path.c_str(), content, max_bytes);
    content.swap(text);
    return 0;
}
