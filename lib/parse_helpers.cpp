#include "lib/parse_helpers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "lib/clock.h"
#include "lib/error_numbers.h"
#include "lib/util.h"

namespace {

bool is_ascii_space(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// How many times an interrupted open is tried again.
constexpr int OPEN_RETRIES = 5;

FILE* open_close_on_exec(const char* path, const char* mode) {
    std::string cloexec_mode = std::string(mode) + "e";
    FILE* f = fopen(path, cloexec_mode.c_str());
    if (f)
        fcntl(fileno(f), F_SETFD, FD_CLOEXEC);
    return f;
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
        } else if (in[1] == '#' && in[2] >= '0' && in[2] <= '9') {
            // Only the low 8 bits of the number count, so it can be reduced as it is read.
            char* digits = in + 2;
            unsigned value = 0;
            while (*digits >= '0' && *digits <= '9') {
                value = (value * 10 + static_cast<unsigned>(*digits - '0')) & 0xff;
                ++digits;
            }
            char* semicolon = strchr(in, ';');
            in = semicolon ? semicolon + 1 : digits;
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

int copy_raw_element(FILE* in, const char* name, std::string& out) {
    const std::string end_tag = std::string("</") + name + ">";
    try {
        // Built in a std::string: growing a heap string piece by piece from its front would cost
        // seconds for project preferences of a few megabytes.
        std::string copy = std::string("<") + name + ">\n";
        char piece[256];
        for (;;) {
            if (!fgets(piece, sizeof(piece), in))
                return ERR_XML_SYNTAX;
            if (strstr(piece, end_tag.c_str()))
                break;
            copy += piece;
        }
        copy += end_tag + "\n";
        out.swap(copy);
        return 0;
    } catch (const std::bad_alloc&) {
        return ERR_MALLOC;
    }
}

int copy_raw_element(FILE* in, const char* name, char*& out) {
    std::string copy;
    int retval = copy_raw_element(in, name, copy);
    if (retval)
        return retval;
    char* result = static_cast<char*>(malloc(copy.size() + 1));
    if (!result)
        return ERR_MALLOC;
    memcpy(result, copy.c_str(), copy.size() + 1);
    out = result;
    return 0;
}

FILE* open_file_retrying(const char* path, const char* mode) {
    struct stat st;
    if (strchr(mode, 'r') && stat(path, &st) != 0)
        return nullptr;
    FILE* f = open_close_on_exec(path, mode);
    if (f)
        return f;
    // A virus scanner or an indexer may hold the file for a moment; wait a random time so that
    // several processes do not retry in step.
    for (int i = 0; i < OPEN_RETRIES; ++i) {
        int error = errno;
        sleep_seconds(random_fraction());
        if (error != EINTR) {
            errno = error;
            return nullptr;
        }
        f = open_close_on_exec(path, mode);
        if (f)
            return f;
    }
    return nullptr;
}

namespace {

// Reads the first line of a file that may be a soft-link file; false when it is a symbolic link
// (used unchanged) or cannot be read.
bool read_soft_link_line(const char* name, char (&line)[512]) {
    struct stat st;
    if (lstat(name, &st) == 0 && S_ISLNK(st.st_mode))
        return false;
    FILE* f = open_file_retrying(name, "r");
    if (!f)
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
