#include "lib/xml_scanner.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Buffer for number text and for the end tag after a value: 255 characters and a terminator.
constexpr size_t SMALL_ITEM_SIZE = 256;
// Temporary buffer of read_string: 262143 characters and a terminator.
constexpr size_t STRING_ITEM_SIZE = 262144;
// "![CDATA[" takes eight bytes of the buffer's room, and one is kept for the terminator.
constexpr size_t CDATA_RESERVE = 9;

bool is_ascii_space(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The next byte; a zero byte counts as the end of input, like the end of the file.
int get_byte(TEXT_IO* io) {
    if (!io || !io->file)
        return EOF;
    int c = io->read_byte();
    return c == 0 ? EOF : c;
}

// Consumes a comment up to and including "-->".
bool skip_comment(TEXT_IO* io) {
    int before_last = 0, last = 0;
    for (;;) {
        int c = get_byte(io);
        if (c == EOF)
            return false;
        if (c == '>' && last == '-' && before_last == '-')
            return true;
        before_last = last;
        last = c;
    }
}

// Reads a CDATA section's content into buf (at most len - 9 bytes stored, the rest read and
// dropped) and stops at the "]]>" that ends it. A section that does not fit never finds its end.
XML_ITEM read_cdata(TEXT_IO* io, char* buf, size_t len) {
    size_t cap = len > CDATA_RESERVE ? len - CDATA_RESERVE : 0;
    size_t n = 0;
    buf[0] = 0;
    for (;;) {
        int c = get_byte(io);
        if (c == EOF) {
            buf[n] = 0;
            return XML_ITEM_END;
        }
        if (n >= cap)
            continue;
        buf[n++] = static_cast<char>(c);
        if (c == '>' && n >= 3 && buf[n - 2] == ']' && buf[n - 3] == ']') {
            buf[n - 3] = 0;
            trim_whitespace(buf);
            return XML_ITEM_CDATA;
        }
    }
}

// Consumes a CDATA section, whatever its length, up to and including "]]>".
bool skip_cdata(TEXT_IO* io) {
    int before_last = 0, last = 0;
    for (;;) {
        int c = get_byte(io);
        if (c == EOF)
            return false;
        if (c == '>' && last == ']' && before_last == ']')
            return true;
        before_last = last;
        last = c;
    }
}

enum TAG_KIND { TAG_NAME, TAG_COMMENT, TAG_CDATA, TAG_END, TAG_OVERFLOW };

// Reads the rest of a tag whose "<" has been read: the name (with every slash inside the
// brackets) into buf, the attribute part into attr when given. Comments are consumed. A CDATA
// section is read into buf, or consumed when `keep_cdata` is false.
TAG_KIND read_tag(TEXT_IO* io, char* buf, size_t len, char* attr, size_t attr_len,
                  bool keep_cdata) {
    size_t n = 0, attr_n = 0, bytes = 0;
    bool in_attributes = false;
    for (;;) {
        int c = get_byte(io);
        if (c == EOF) {
            buf[n] = 0;
            return TAG_END;
        }
        ++bytes;
        if (c == '>')
            break;
        if (c == '/' || (!in_attributes && !is_ascii_space(c))) {
            if (n + 1 >= len) {
                buf[n] = 0;
                return TAG_OVERFLOW;
            }
            buf[n++] = static_cast<char>(c);
        } else if (!in_attributes) {
            in_attributes = true;
        } else if (attr && attr_n + 1 < attr_len) {
            attr[attr_n++] = static_cast<char>(c);
        }
        if (bytes == 3 && n == 3 && memcmp(buf, "!--", 3) == 0) {
            buf[0] = 0;
            return skip_comment(io) ? TAG_COMMENT : TAG_END;
        }
        if (bytes == 8 && n == 8 && memcmp(buf, "![CDATA[", 8) == 0) {
            if (!keep_cdata) {
                buf[0] = 0;
                return skip_cdata(io) ? TAG_CDATA : TAG_END;
            }
            return read_cdata(io, buf, len) == XML_ITEM_CDATA ? TAG_CDATA : TAG_END;
        }
    }
    buf[n] = 0;
    if (attr && attr_len)
        attr[attr_n] = 0;
    trim_whitespace(buf);
    return TAG_NAME;
}

bool is_end_tag_of(const char* item, const char* name) {
    return item[0] == '/' && strcmp(item + 1, name) == 0;
}

// Converts the whole text; false when anything is left over or the value is out of range.
bool convert_int(const char* text, int32_t& value) {
    char* end;
    errno = 0;
    long long v = strtoll(text, &end, 0);
    if (*end || errno == ERANGE || v < INT32_MIN || v > INT32_MAX)
        return false;
    value = static_cast<int32_t>(v);
    return true;
}

bool convert_uint64(const char* text, uint64_t& value) {
    char* end;
    errno = 0;
    unsigned long long v = strtoull(text, &end, 0);
    if (*end || errno == ERANGE)
        return false;
    value = v;
    return true;
}

bool convert_double(const char* text, double& value) {
    char* end;
    errno = 0;
    double v = strtod(text, &end);
    if (*end || errno == ERANGE)
        return false;
    value = v;
    return true;
}

bool convert_bool(const char* text, bool& value) {
    char* end;
    long long v = strtoll(text, &end, 0);  // out-of-range numbers are still not 0: true
    if (*end)
        return false;
    value = v != 0;
    return true;
}

}  // namespace

XML_ITEM XML_SCANNER::next_item(char* buf, size_t len, bool& is_tag, char* attr, size_t attr_len) {
    is_tag = false;
    if (len < 2) {
        if (len)
            buf[0] = 0;
        return XML_ITEM_OVERFLOW;
    }
    for (;;) {
        if (attr && attr_len)
            attr[0] = 0;
        buf[0] = 0;
        int c;
        do {
            c = get_byte(source);
        } while (c != EOF && is_ascii_space(c));
        if (c == EOF)
            return XML_ITEM_END;
        if (c != '<') {
            // A text item runs up to the next tag, which must exist.
            size_t n = 0;
            buf[n++] = static_cast<char>(c);
            for (;;) {
                c = get_byte(source);
                if (c == EOF) {
                    buf[n] = 0;
                    return XML_ITEM_END;
                }
                if (c == '<') {
                    source->unread_byte(c);
                    break;
                }
                if (n + 1 >= len) {
                    buf[n] = 0;
                    return XML_ITEM_OVERFLOW;
                }
                buf[n++] = static_cast<char>(c);
            }
            buf[n] = 0;
            trim_whitespace(buf);
            return XML_ITEM_TEXT;
        }
        switch (read_tag(source, buf, len, attr, attr_len, true)) {
            case TAG_NAME:
                is_tag = true;
                return XML_ITEM_TAG;
            case TAG_COMMENT:
                continue;
            case TAG_CDATA:
                return XML_ITEM_CDATA;
            case TAG_END:
                return XML_ITEM_END;
            case TAG_OVERFLOW:
                return XML_ITEM_OVERFLOW;
        }
    }
}

bool XML_SCANNER::next_tag(char* attr, size_t attr_len) {
    bool is_tag;
    XML_ITEM kind = next_item(last_item, sizeof(last_item), is_tag, attr, attr_len);
    if (kind == XML_ITEM_END || kind == XML_ITEM_OVERFLOW)
        return true;
    item_is_tag = is_tag;
    if (strlen(last_item) > XML_ITEM_CUT)
        last_item[XML_ITEM_CUT] = 0;
    return false;
}

bool XML_SCANNER::tag_is(const char* name) const {
    return strcmp(last_item, name) == 0;
}

bool XML_SCANNER::expect_root(const char* name) {
    char buf[SMALL_ITEM_SIZE];
    bool is_tag;
    XML_ITEM kind = next_item(buf, sizeof(buf), is_tag);
    item_is_tag = is_tag;
    if (kind != XML_ITEM_TAG)
        return false;
    if (strstr(buf, "?xml")) {
        kind = next_item(buf, sizeof(buf), is_tag);
        item_is_tag = is_tag;
        if (kind != XML_ITEM_TAG)
            return false;
    }
    return strcmp(buf, name) == 0;
}

namespace {

// The common part of the number and boolean readers, once the start tag has been recognised:
// the value's text (or the end tag of an empty element), then the end tag.
template <typename T, typename CONVERT>
bool read_value(XML_SCANNER& scanner, const char* name, T& value, bool empty_is_zero,
                CONVERT convert) {
    char buf[SMALL_ITEM_SIZE];
    bool is_tag;
    XML_ITEM kind = scanner.next_item(buf, sizeof(buf), is_tag);
    if (kind == XML_ITEM_END || kind == XML_ITEM_OVERFLOW)
        return false;
    if (kind == XML_ITEM_TAG) {
        if (!empty_is_zero || !is_end_tag_of(buf, name))
            return false;
        value = T();
        return true;
    }
    T converted;
    if (!convert(buf, converted))
        return false;
    if (scanner.next_item(buf, sizeof(buf), is_tag) != XML_ITEM_TAG)
        return false;
    if (!is_end_tag_of(buf, name))
        return false;
    value = converted;
    return true;
}

// True when `item` is the self-closing form "name/".
bool is_self_closing(const char* item, const char* name) {
    size_t n = strlen(name);
    return strncmp(item, name, n) == 0 && item[n] == '/' && item[n + 1] == 0;
}

}  // namespace

bool XML_SCANNER::read_int(const char* name, int32_t& value) {
    if (!tag_is(name))
        return false;
    return read_value(*this, name, value, true, convert_int);
}

bool XML_SCANNER::read_uint64(const char* name, uint64_t& value) {
    if (!tag_is(name))
        return false;
    return read_value(*this, name, value, true, convert_uint64);
}

bool XML_SCANNER::read_double(const char* name, double& value) {
    if (!tag_is(name))
        return false;
    return read_value(*this, name, value, true, convert_double);
}

bool XML_SCANNER::read_bool(const char* name, bool& value) {
    if (is_self_closing(last_item, name)) {
        value = true;
        return true;
    }
    if (!tag_is(name))
        return false;
    return read_value(*this, name, value, false, convert_bool);
}

namespace {

// The text readers once the start tag has been recognised: reads the content straight into buf.
bool read_text_content(XML_SCANNER& scanner, const char* name, char* buf, size_t len) {
    bool is_tag;
    XML_ITEM kind = scanner.next_item(buf, len, is_tag);
    if (kind == XML_ITEM_END || kind == XML_ITEM_OVERFLOW)
        return false;
    if (kind == XML_ITEM_TAG) {
        if (!is_end_tag_of(buf, name))
            return false;
        buf[0] = 0;
        return true;
    }
    char end[SMALL_ITEM_SIZE];
    if (scanner.next_item(end, sizeof(end), is_tag) != XML_ITEM_TAG)
        return false;
    if (!is_end_tag_of(end, name))
        return false;
    if (kind == XML_ITEM_TEXT)
        xml_unescape(buf);
    return true;
}

}  // namespace

bool XML_SCANNER::read_text(const char* name, char* buf, size_t len) {
    if (len == 0)
        return false;
    if (is_self_closing(last_item, name)) {
        buf[0] = 0;
        return true;
    }
    if (!tag_is(name))
        return false;
    return read_text_content(*this, name, buf, len);
}

bool XML_SCANNER::read_string(const char* name, std::string& value) {
    if (is_self_closing(last_item, name)) {
        value.clear();
        return true;
    }
    if (!tag_is(name))
        return false;
    std::vector<char> buf(STRING_ITEM_SIZE);
    if (!read_text_content(*this, name, buf.data(), buf.size()))
        return false;
    value = buf.data();
    return true;
}

void XML_SCANNER::skip_element(bool report, const char* caller) {
    if (report)
        fprintf(stderr, "Unrecognized XML tag '<%s>' in %s; skipping\n", last_item, caller);
    if (strchr(last_item, '/'))
        return;
    // The end tags still awaited, innermost last, so that a nested element with the same name as
    // an outer one is matched with its own end tag first.
    std::vector<std::string> open_elements{std::string("/") + last_item};
    char buf[SMALL_ITEM_SIZE];
    while (!open_elements.empty()) {
        int c = get_byte(source);
        if (c == EOF)
            return;
        if (c != '<')
            continue;
        switch (read_tag(source, buf, sizeof(buf), nullptr, 0, false)) {
            case TAG_END:
                return;
            case TAG_COMMENT:
            case TAG_CDATA:
            case TAG_OVERFLOW:  // the rest of an over-long name is passed over like text
                continue;
            case TAG_NAME:
                break;
        }
        if (open_elements.back() == buf) {
            open_elements.pop_back();
        } else if (!strchr(buf, '/')) {
            open_elements.push_back(std::string("/") + buf);
        }
    }
}
