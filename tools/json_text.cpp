#include "tools/json_text.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// The length of the well-formed UTF-8 sequence that starts at text[at] (2 to 4), or 0.
size_t utf8_sequence(const std::string& text, size_t at) {
    unsigned char lead = static_cast<unsigned char>(text[at]);
    size_t length;
    unsigned char low = 0x80, high = 0xBF;  // the bounds of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;  // no overlong forms
        if (lead == 0xED)
            high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        if (lead == 0xF4)
            high = 0x8F;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    if (text.size() - at < length)
        return 0;
    for (size_t i = 1; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(text[at + i]);
        if (c < (i == 1 ? low : 0x80) || c > (i == 1 ? high : 0xBF))
            return 0;
    }
    return length;
}

// The bytes that are not passed as they are: '"', '\\', the control characters and every byte
// from 0x7f on (the zero byte ends the set, and strcspn stops at it as at any other).
struct SPECIAL_BYTES {
    char bytes[2 + 0x1f + 0x81 + 1] = {};
    constexpr SPECIAL_BYTES() {
        size_t n = 0;
        bytes[n++] = '"';
        bytes[n++] = '\\';
        for (int c = 1; c < 0x20; ++c) bytes[n++] = static_cast<char>(c);
        for (int c = 0x7f; c < 0x100; ++c) bytes[n++] = static_cast<char>(c);
    }
};
constexpr SPECIAL_BYTES SPECIAL;

}  // namespace

void append_json_string(std::string& out, const std::string& text) {
    out += '"';
    for (size_t at = 0; at < text.size();) {
        // A run of printable ASCII that needs no escape is copied whole.
        size_t plain = std::min(strcspn(text.c_str() + at, SPECIAL.bytes), text.size() - at);
        if (plain) {
            out.append(text, at, plain);
            at += plain;
            continue;
        }
        char c = text[at];
        unsigned char u = static_cast<unsigned char>(c);
        if (u >= 0x80) {
            size_t length = utf8_sequence(text, at);
            if (length) {
                out.append(text, at, length);
                at += length;
                continue;
            }
        }
        ++at;
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            char esc[8];
            snprintf(esc, sizeof esc, "\\u%04x", u);
            out += esc;
        }
    }
    out += '"';
}

std::string json_string(const std::string& text) {
    std::string out;
    out.reserve(text.size() + 2);
    append_json_string(out, text);
    return out;
}
