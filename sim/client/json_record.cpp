/*
 * Builds one-line JSON objects as text. The constructor opens the object in body, each add method
 * turns its value into JSON and ends up in add_raw, and text() supplies the closing brace. Strings
 * pass through json_quote, which copies well-formed UTF-8 and escapes stray bytes one at a time,
 * so arbitrary input still gives a readable literal. Fields appear in the order of the calls.
 */
#include "sim/client/json_record.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

// Length of the valid UTF-8 sequence starting at text[i], or 0 when the byte there does not start
// one.
size_t utf8_sequence_length(const std::string& text, size_t i) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char c = byte(i);
    size_t len;
    uint32_t cp;
    if (c < 0x80)
        return 1;
    // 0xc0 and 0xc1 are left out because they could only start overlong forms of ASCII; leads
    // above 0xf4 would pass U+10FFFF.
    if (c >= 0xc2 && c <= 0xdf) {
        len = 2;
        cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
        len = 3;
        cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        len = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    // This must come before the loop, which reads up to len - 1 bytes further.
    if (i + len > text.size())
        return 0;
    for (size_t k = 1; k < len; ++k) {
        unsigned char cc = byte(i + k);
        if ((cc & 0xc0) != 0x80)
            return 0;
        // Each continuation byte adds six bits: 0xc3 0xa9 starts with 3, and 3 << 6 | 0x29 gives
        // 0xe9.
        cp = (cp << 6) | (cc & 0x3f);
    }
    // Two-byte forms need no such test, since a lead of 0xc2 or more already gives at least 0x80.
    if (len == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff)))
        return 0;
    if (len == 4 && (cp < 0x10000 || cp > 0x10ffff))
        return 0;
    return len;
}

void append_u00(std::string& out, unsigned char c) {
    char buf[8];
    snprintf(buf, sizeof(buf), "\\u%04x", c);
    out += buf;
}

}  // namespace

std::string json_quote(const std::string& text) {
    std::string out = "\"";
    size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    append_u00(out, c);
                } else if (c < 0x80) {
                    out += static_cast<char>(c);
                } else {
                    size_t len = utf8_sequence_length(text, i);
                    if (len == 0) {
                        // Only this byte is replaced; the next one is examined afresh and may
                        // start a valid sequence.
                        append_u00(out, c);
                    } else {
                        out.append(text, i, len);
                        // i already stands behind the sequence, so continue skips the increment at
                        // the end of the loop.
                        i += len;
                        continue;
                    }
                }
        }
        ++i;
    }
    out += '"';
    return out;
}

std::string json_number(double value) {
    if (!std::isfinite(value))
        return "null";
    char buf[40];
    // The first precision that reads back equal wins: 0.1 stops at one digit, while 0.1 + 0.2
    // needs 17. Seventeen digits are enough for an IEEE double, so the last pass leaves a usable
    // text.
    for (int precision = 1; precision <= 17; ++precision) {
        snprintf(buf, sizeof(buf), "%.*g", precision, value);
        if (strtod(buf, nullptr) == value)
            break;
    }
    return buf;
}

JSON_RECORD::JSON_RECORD(const char* kind, double t) {
    char buf[48];
    snprintf(buf, sizeof(buf), "%.3f", t);
    body = "{\"kind\":" + json_quote(kind) + ",\"t\":" + buf;
}

// The comma can go first without a test because the constructor has already written two fields.
// Keys are not compared, so adding one twice writes it twice.
JSON_RECORD& JSON_RECORD::add_raw(const char* key, const std::string& json) {
    body += ",";
    body += json_quote(key);
    body += ":";
    body += json;
    return *this;
}

JSON_RECORD& JSON_RECORD::add(const char* key, const std::string& value) {
    return add_raw(key, json_quote(value));
}

// A std::string must not be built from a null pointer, so null is caught before the conversion.
JSON_RECORD& JSON_RECORD::add(const char* key, const char* value) {
    return value ? add(key, std::string(value)) : add_null(key);
}

JSON_RECORD& JSON_RECORD::add_number(const char* key, double value) {
    return add_raw(key, json_number(value));
}

JSON_RECORD& JSON_RECORD::add_int(const char* key, int64_t value) {
    return add_raw(key, std::to_string(value));
}

JSON_RECORD& JSON_RECORD::add_bool(const char* key, bool value) {
    return add_raw(key, value ? "true" : "false");
}

JSON_RECORD& JSON_RECORD::add_null(const char* key) {
    return add_raw(key, "null");
}

// An empty vector gives [], not null.
JSON_RECORD& JSON_RECORD::add_strings(const char* key, const std::vector<std::string>& values) {
    std::string list = "[";
    for (size_t i = 0; i < values.size(); ++i) {
        if (i)
            list += ",";
        list += json_quote(values[i]);
    }
    list += "]";
    return add_raw(key, list);
}
