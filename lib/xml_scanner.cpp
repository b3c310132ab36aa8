#include "lib/xml_scanner.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Buffer for number text and for the end tag after a value: 255 characters and a terminator.
constexpr size_t SMALL_ITEM_SIZE = 256;
// The room of read_string: 262143 characters and a terminator.
constexpr size_t STRING_ITEM_SIZE = 262144;
// "![CDATA[" takes eight bytes of the buffer's room, and one is kept for the terminator.
constexpr size_t CDATA_RESERVE = 9;

bool is_ascii_space(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// What a byte means to the scanner's fast paths, as bits: whitespace, ">" and the zero byte end
// a tag name's plain run; "<" and the zero byte end a text run.
enum : unsigned char { ENDS_NAME = 1, ENDS_TEXT = 2, IS_SPACE = 4 };
struct BYTE_CLASSES {
    unsigned char of[256];
    // Built at compile time, so that it is ready before any other static object can read XML.
    constexpr BYTE_CLASSES() : of{} {
        const char spaces[] = {' ', '\t', '\n', '\v', '\f', '\r'};
        for (char c : spaces) of[static_cast<unsigned char>(c)] = ENDS_NAME | IS_SPACE;
        of[static_cast<unsigned char>('>')] = ENDS_NAME;
        of[static_cast<unsigned char>('<')] = ENDS_TEXT;
        of[0] = ENDS_NAME | ENDS_TEXT;
    }
};
constexpr BYTE_CLASSES BYTES;

inline bool has(char c, unsigned char bits) {
    return (BYTES.of[static_cast<unsigned char>(c)] & bits) != 0;
}

// The next byte; a zero byte counts as the end of input, like the end of the file.
inline int get_byte(TEXT_IO* io) {
    if (!io)
        return EOF;
    int c = io->read_byte();
    return c == 0 ? EOF : c;
}

// Where an item's bytes go: a caller's buffer of fixed length. `len` counts the terminator, so
// at most len - 1 bytes are stored.
struct FIXED_ITEM {
    char* buf;
    size_t len;
    size_t n = 0;

    FIXED_ITEM(char* b, size_t l) : buf(b), len(l) {}
    char* data() { return buf; }
    void reserve(size_t) {}  // room for up to len - 1 bytes is there
    void put(char c) { buf[n++] = c; }
    void put(const char* p, size_t k) {
        memcpy(buf + n, p, k);
        n += k;
    }
    void finish() { buf[n] = 0; }
};

// The same for read_string: a string that grows with what it holds, up to the same limit, so
// that an element of a few bytes costs a few bytes.
struct GROWING_ITEM {
    std::string& text;
    size_t len;
    size_t n = 0;

    GROWING_ITEM(std::string& t, size_t l) : text(t), len(l) { text.clear(); }
    char* data() { return &text[0]; }
    void reserve(size_t k) {
        if (n + k + 1 > text.size())
            text.resize(std::max(n + k + 1, 2 * text.size()));
    }
    void put(char c) {
        reserve(1);
        text[n++] = c;
    }
    void put(const char* p, size_t k) {
        reserve(k);
        memcpy(&text[n], p, k);
        n += k;
    }
    void finish() { text.resize(n); }
};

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

// Reads a CDATA section's content from the start of the item (at most len - 9 bytes stored, the
// rest read and dropped) and stops at the "]]>" that ends it. A section that does not fit never
// finds its end.
template <typename ITEM>
XML_ITEM read_cdata(TEXT_IO* io, ITEM& item) {
    size_t cap = item.len > CDATA_RESERVE ? item.len - CDATA_RESERVE : 0;
    item.n = 0;
    for (;;) {
        int c = get_byte(io);
        if (c == EOF) {
            item.finish();
            return XML_ITEM_END;
        }
        if (item.n >= cap)
            continue;
        item.put(static_cast<char>(c));
        const char* stored = item.data();
        size_t n = item.n;
        if (c == '>' && n >= 3 && stored[n - 2] == ']' && stored[n - 3] == ']') {
            item.n = n - 3;
            item.finish();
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

enum FAST_TAG { FAST_DONE, FAST_NOT_AT_HAND };

// read_tag for the common case, on the bytes at hand: a tag that is neither a comment nor a
// CDATA section. The name's plain run (every byte up to the first whitespace, slashes included)
// is copied at once; the attribute part, when there is one, byte by byte. FAST_NOT_AT_HAND when
// the tag is not whole at hand or holds a zero byte (nothing is consumed; the item and attr are
// left for the byte-by-byte reading to rewrite).
template <typename ITEM>
FAST_TAG read_tag_at_hand(TEXT_IO* io, ITEM& item, char* attr, size_t attr_len, TAG_KIND& kind) {
    const size_t available = io->fill();
    const char* p = io->buffered();
    if (available == 0 || p[0] == '!')
        return FAST_NOT_AT_HAND;
    size_t i = 0;
    while (i < available && !has(p[i], ENDS_NAME)) ++i;
    const size_t start = item.n;
    const size_t room = item.len - 1 - start;
    if (i > room) {  // the byte after the room is still a name byte
        item.reserve(room);
        memcpy(item.data() + start, p, room);
        item.n = start + room;
        item.finish();
        io->consume(room + 1);
        kind = TAG_OVERFLOW;
        return FAST_DONE;
    }
    if (i == available || p[i] == 0)
        return FAST_NOT_AT_HAND;
    item.reserve(i);
    char* name = item.data();
    memcpy(name + start, p, i);
    size_t n = start + i;
    size_t attr_n = 0;
    if (has(p[i], IS_SPACE)) {
        // The attribute part: slashes still join the name; the first whitespace is dropped.
        for (++i;; ++i) {
            if (i == available)
                return FAST_NOT_AT_HAND;
            char c = p[i];
            if (c == '>')
                break;
            if (c == 0)
                return FAST_NOT_AT_HAND;
            if (c == '/') {
                if (n >= item.len - 1) {
                    item.n = n;
                    item.finish();
                    io->consume(i + 1);
                    kind = TAG_OVERFLOW;
                    return FAST_DONE;
                }
                item.reserve(n + 1 - start);  // counted from item.n, which is still `start`
                name = item.data();
                name[n++] = c;
            } else if (attr && attr_n + 1 < attr_len) {
                attr[attr_n++] = c;
            }
        }
    }
    item.n = n;
    item.finish();
    if (attr && attr_len)
        attr[attr_n] = 0;
    io->consume(i + 1);
    kind = TAG_NAME;
    return FAST_DONE;
}

// Reads the rest of a tag whose "<" has been read: the name (with every slash inside the
// brackets) into the item, the attribute part into attr when given. Comments are consumed. A
// CDATA section is read into the item with KEEP_CDATA, or consumed with SKIP_CDATA.
enum CDATA { SKIP_CDATA, KEEP_CDATA };
template <typename ITEM>
TAG_KIND read_tag(TEXT_IO* io, ITEM& item, char* attr, size_t attr_len, CDATA cdata) {
    // Most tags lie whole in the bytes at hand; those that start a comment or a CDATA section,
    // cross the end of a block or hold a zero byte are read byte by byte.
    TAG_KIND kind;
    if (io && read_tag_at_hand(io, item, attr, attr_len, kind) == FAST_DONE)
        return kind;
    size_t attr_n = 0, bytes = 0;
    bool in_attributes = false;
    for (;;) {
        int c = get_byte(io);
        if (c == EOF) {
            item.finish();
            return TAG_END;
        }
        ++bytes;
        if (c == '>')
            break;
        if (c == '/' || (!in_attributes && !is_ascii_space(c))) {
            if (item.n + 1 >= item.len) {
                item.finish();
                return TAG_OVERFLOW;
            }
            item.put(static_cast<char>(c));
        } else if (!in_attributes) {
            in_attributes = true;
        } else if (attr && attr_n + 1 < attr_len) {
            attr[attr_n++] = static_cast<char>(c);
        }
        if (bytes == 3 && item.n == 3 && memcmp(item.data(), "!--", 3) == 0) {
            item.n = 0;
            item.finish();
            return skip_comment(io) ? TAG_COMMENT : TAG_END;
        }
        if (bytes == 8 && item.n == 8 && memcmp(item.data(), "![CDATA[", 8) == 0) {
            if (cdata == SKIP_CDATA) {
                item.n = 0;
                item.finish();
                return skip_cdata(io) ? TAG_CDATA : TAG_END;
            }
            return read_cdata(io, item) == XML_ITEM_CDATA ? TAG_CDATA : TAG_END;
        }
    }
    item.finish();
    if (attr && attr_len)
        attr[attr_n] = 0;
    return TAG_NAME;
}

// How many bytes of a text run are looked at one by one before the rest is searched in bulk.
constexpr size_t QUICK_TEXT = 64;

// The first '<' or zero byte among the `n` bytes at `p`, or nullptr.
const char* find_text_end(const char* p, size_t n) {
    if (n == 0)
        return nullptr;
    const char* lt = static_cast<const char*>(memchr(p, '<', n));
    size_t run = lt ? static_cast<size_t>(lt - p) : n;
    const char* zero = static_cast<const char*>(memchr(p, 0, run));
    return zero ? zero : lt;
}

// Reads the rest of a text item whose first byte is stored: every byte up to the next "<",
// which stays unread. A text item must be followed by a tag: the end of input (or a zero byte)
// before one gives XML_ITEM_END. When the item is full and another byte comes, that byte is
// taken and the result is XML_ITEM_OVERFLOW.
template <typename ITEM>
XML_ITEM read_text_run(TEXT_IO* io, ITEM& item) {
    for (;;) {
        size_t available = io ? io->fill() : 0;
        if (available == 0) {
            item.finish();
            return XML_ITEM_END;
        }
        const char* p = io->buffered();
        // Values are mostly short: a plain loop finds their end sooner than a library call.
        const size_t quick = std::min(available, QUICK_TEXT);
        size_t i = 0;
        while (i < quick && !has(p[i], ENDS_TEXT)) ++i;
        const char* stop = i < quick ? p + i : find_text_end(p + quick, available - quick);
        size_t run = stop ? static_cast<size_t>(stop - p) : available;
        size_t room = item.len - 1 - item.n;
        if (run > room) {
            item.put(p, room);
            io->consume(room + 1);
            item.finish();
            return XML_ITEM_OVERFLOW;
        }
        item.put(p, run);
        io->consume(run);
        if (!stop)
            continue;
        if (*stop == 0) {
            io->consume(1);
            item.finish();
            return XML_ITEM_END;
        }
        item.finish();
        return XML_ITEM_TEXT;
    }
}

// Consumes whitespace and returns the first other byte, taken, or EOF at end of input.
inline int skip_space(TEXT_IO* io) {
    while (io && io->fill() > 0) {
        const char* p = io->buffered();
        const char* end = p + io->fill();
        const char* q = p;
        while (q < end && is_ascii_space(static_cast<unsigned char>(*q))) ++q;
        io->consume(static_cast<size_t>(q - p));
        if (q < end)
            return get_byte(io);
    }
    return EOF;
}

// Removes whitespace at both ends of a text item (bytes 128 to 255 are never whitespace).
template <typename ITEM>
void trim_item(ITEM& item) {
    char* text = item.data();
    size_t n = item.n;
    while (n > 0 && is_ascii_space(static_cast<unsigned char>(text[n - 1]))) --n;
    size_t start = 0;
    while (start < n && is_ascii_space(static_cast<unsigned char>(text[start]))) ++start;
    if (start)
        memmove(text, text + start, n - start);
    item.n = n - start;
    item.finish();
}

// next_item on any kind of item buffer; the item is terminated and trimmed, item.n its length.
// `len` must be at least 2.
template <typename ITEM>
XML_ITEM scan_item(TEXT_IO* io, ITEM& item, bool& is_tag, char* attr, size_t attr_len) {
    is_tag = false;
    for (;;) {
        if (attr && attr_len)
            attr[0] = 0;
        item.n = 0;
        item.finish();
        int c = skip_space(io);
        if (c == EOF)
            return XML_ITEM_END;
        if (c != '<') {
            item.put(static_cast<char>(c));
            XML_ITEM kind = read_text_run(io, item);
            if (kind == XML_ITEM_TEXT)
                trim_item(item);
            return kind;
        }
        switch (read_tag(io, item, attr, attr_len, KEEP_CDATA)) {
            case TAG_NAME:  // a name holds no whitespace: nothing to trim
                is_tag = true;
                return XML_ITEM_TAG;
            case TAG_COMMENT:
                continue;
            case TAG_CDATA:
                trim_item(item);
                return XML_ITEM_CDATA;
            case TAG_END:
                return XML_ITEM_END;
            case TAG_OVERFLOW:
                return XML_ITEM_OVERFLOW;
        }
    }
}

bool is_end_tag_of(const char* item, const char* name) {
    return item[0] == '/' && strcmp(item + 1, name) == 0;
}

// The common forms of numbers are converted here, exactly as the library would convert them;
// everything else (other bases, exponents, long digit strings, words) goes to the library.

// A plain decimal integer: an optional sign, then digits without a leading zero (base 0 reads a
// leading zero as octal), at most 18 of them. False when the text is not of that form.
bool plain_integer(const char* text, bool& negative, uint64_t& magnitude) {
    const char* p = text;
    negative = *p == '-';
    if (*p == '-' || *p == '+')
        ++p;
    if (*p == '0' && p[1] == 0) {
        magnitude = 0;
        return true;
    }
    if (*p < '1' || *p > '9')
        return false;
    uint64_t m = 0;
    int digits = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        if (++digits > 18)
            return false;
        m = m * 10 + static_cast<uint64_t>(*p - '0');
    }
    if (*p)
        return false;
    magnitude = m;
    return true;
}

// A plain decimal fraction: an optional sign, digits with at most one point and at least one
// digit, no exponent. Its value is exact when the digits, less trailing zeros after the point,
// make at most 2^53 and at most 22 of them follow the point: the one division by a power of ten
// (exact itself) then rounds once, as a correct conversion does.
bool plain_fraction(const char* text, double& value) {
    static const double POWERS[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                    1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                    1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    const char* p = text;
    bool negative = *p == '-';
    if (*p == '-' || *p == '+')
        ++p;
    uint64_t m = 0;
    int digits = 0, after_point = 0;
    bool point = false;
    for (;; ++p) {
        if (*p >= '0' && *p <= '9') {
            if (++digits > 19)
                return false;
            m = m * 10 + static_cast<uint64_t>(*p - '0');
            if (point)
                ++after_point;
        } else if (*p == '.' && !point) {
            point = true;
        } else {
            break;
        }
    }
    if (*p || digits == 0)
        return false;
    while (after_point > 0 && m % 10 == 0) {
        m /= 10;
        --after_point;
    }
    if (m > (uint64_t(1) << 53) || after_point > 22)
        return false;
    double v = static_cast<double>(m) / POWERS[after_point];
    value = negative ? -v : v;
    return true;
}

// Converts the whole text; false when anything is left over or the value is out of range.
bool convert_int(const char* text, int32_t& value) {
    bool negative;
    uint64_t m;
    long long v;
    if (plain_integer(text, negative, m)) {
        v = negative ? -static_cast<long long>(m) : static_cast<long long>(m);
    } else {
        char* end;
        errno = 0;
        v = strtoll(text, &end, 0);
        if (*end || errno == ERANGE)
            return false;
    }
    if (v < INT32_MIN || v > INT32_MAX)
        return false;
    value = static_cast<int32_t>(v);
    return true;
}

bool convert_uint64(const char* text, uint64_t& value) {
    bool negative;
    uint64_t m;
    if (text[0] != '-' && plain_integer(text, negative, m)) {
        value = m;
        return true;
    }
    char* end;
    errno = 0;
    unsigned long long v = strtoull(text, &end, 0);
    if (*end || errno == ERANGE)
        return false;
    value = v;
    return true;
}

bool convert_double(const char* text, double& value) {
    if (plain_fraction(text, value))
        return true;
    char* end;
    errno = 0;
    double v = strtod(text, &end);
    if (*end || errno == ERANGE)
        return false;
    value = v;
    return true;
}

bool convert_bool(const char* text, bool& value) {
    bool negative;
    uint64_t m;
    if (plain_integer(text, negative, m)) {
        value = m != 0;
        return true;
    }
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
    FIXED_ITEM item(buf, len);
    return scan_item(source, item, is_tag, attr, attr_len);
}

bool XML_SCANNER::next_tag(char* attr, size_t attr_len) {
    bool is_tag;
    FIXED_ITEM item(last_item, sizeof(last_item));
    XML_ITEM kind = scan_item(source, item, is_tag, attr, attr_len);
    if (kind == XML_ITEM_END || kind == XML_ITEM_OVERFLOW)
        return true;
    item_is_tag = is_tag;
    if (item.n > XML_ITEM_CUT)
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
enum EMPTY_ELEMENT { EMPTY_IS_ZERO, EMPTY_IS_INVALID };
template <typename T, typename CONVERT>
bool read_value(XML_SCANNER& scanner, const char* name, T& value, EMPTY_ELEMENT empty,
                CONVERT convert) {
    char buf[SMALL_ITEM_SIZE];
    bool is_tag;
    XML_ITEM kind = scanner.next_item(buf, sizeof(buf), is_tag);
    if (kind == XML_ITEM_END || kind == XML_ITEM_OVERFLOW)
        return false;
    if (kind == XML_ITEM_TAG) {
        if (empty == EMPTY_IS_INVALID || !is_end_tag_of(buf, name))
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
    if (item[0] != name[0])
        return false;  // most names differ at once: no need to measure them
    size_t n = strlen(name);
    return strncmp(item, name, n) == 0 && item[n] == '/' && item[n + 1] == 0;
}

}  // namespace

bool XML_SCANNER::read_int(const char* name, int32_t& value) {
    if (!tag_is(name))
        return false;
    return read_value(*this, name, value, EMPTY_IS_ZERO, convert_int);
}

bool XML_SCANNER::read_uint64(const char* name, uint64_t& value) {
    if (!tag_is(name))
        return false;
    return read_value(*this, name, value, EMPTY_IS_ZERO, convert_uint64);
}

bool XML_SCANNER::read_double(const char* name, double& value) {
    if (!tag_is(name))
        return false;
    return read_value(*this, name, value, EMPTY_IS_ZERO, convert_double);
}

bool XML_SCANNER::read_bool(const char* name, bool& value) {
    if (is_self_closing(last_item, name)) {
        value = true;
        return true;
    }
    if (!tag_is(name))
        return false;
    return read_value(*this, name, value, EMPTY_IS_INVALID, convert_bool);
}

namespace {

// The text readers once the start tag has been recognised: reads the content into `item`, then
// the end tag.
template <typename ITEM>
bool read_text_content(TEXT_IO* io, const char* name, ITEM& item, bool& too_long) {
    bool is_tag;
    XML_ITEM kind = scan_item(io, item, is_tag, nullptr, 0);
    too_long = kind == XML_ITEM_OVERFLOW;
    if (kind == XML_ITEM_END || kind == XML_ITEM_OVERFLOW)
        return false;
    if (kind == XML_ITEM_TAG) {
        if (!is_end_tag_of(item.data(), name))
            return false;
        item.n = 0;
        item.finish();
        return true;
    }
    char end[SMALL_ITEM_SIZE];
    FIXED_ITEM end_item(end, sizeof(end));
    if (scan_item(io, end_item, is_tag, nullptr, 0) != XML_ITEM_TAG)
        return false;
    if (!is_end_tag_of(end, name))
        return false;
    if (kind == XML_ITEM_TEXT)
        xml_unescape(item.data());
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
    if (len < 2) {
        buf[0] = 0;
        text_too_long = true;
        return false;
    }
    FIXED_ITEM item(buf, len);
    return read_text_content(source, name, item, text_too_long);
}

bool XML_SCANNER::read_string(const char* name, std::string& value) {
    if (is_self_closing(last_item, name)) {
        value.clear();
        return true;
    }
    if (!tag_is(name))
        return false;
    std::string text;
    GROWING_ITEM item(text, STRING_ITEM_SIZE);
    if (!read_text_content(source, name, item, text_too_long))
        return false;
    text.resize(strlen(text.c_str()));  // trimming and decoding shorten it in place
    value.swap(text);
    return true;
}

void XML_SCANNER::skip_element(SKIP_REPORT report, const char* caller) {
    if (report == SKIP_REPORTED)
        fprintf(stderr, "Unrecognized XML tag '<%s>' in %s; skipping\n", last_item, caller);
    if (strchr(last_item, '/'))
        return;
    // The names of the elements still open, innermost last, each followed by a zero byte, so
    // that a nested element with the same name as an outer one is matched with its own end tag
    // first.
    std::string open_elements(last_item, strlen(last_item) + 1);
    size_t innermost = 0;  // where the innermost name starts
    char buf[SMALL_ITEM_SIZE];
    for (;;) {
        int c = get_byte(source);
        if (c == EOF)
            return;
        if (c != '<')
            continue;
        FIXED_ITEM item(buf, sizeof(buf));
        switch (read_tag(source, item, nullptr, 0, SKIP_CDATA)) {
            case TAG_END:
                return;
            case TAG_COMMENT:
            case TAG_CDATA:
            case TAG_OVERFLOW:  // the rest of an over-long name is passed over like text
                continue;
            case TAG_NAME:
                break;
        }
        if (is_end_tag_of(buf, open_elements.c_str() + innermost)) {
            if (innermost == 0)
                return;
            open_elements.resize(innermost);
            innermost = open_elements.rfind('\0', innermost - 2);
            innermost = innermost == std::string::npos ? 0 : innermost + 1;
        } else if (!strchr(buf, '/')) {
            innermost = open_elements.size();
            open_elements.append(buf, strlen(buf) + 1);
        }
    }
}
