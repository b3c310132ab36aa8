#include "tools/log_text.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// The length of the valid UTF-8 sequence at `at`, or 0 when there is none (overlong forms,
// surrogates and values past U+10FFFF are invalid).
size_t utf8_length(std::string_view s, size_t at) {
    unsigned char c = static_cast<unsigned char>(s[at]);
    size_t n;
    unsigned min;
    unsigned value;
    if (c < 0x80)
        return 1;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2, min = 0x80, value = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3, min = 0x800, value = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4, min = 0x10000, value = c & 0x07;
    } else {
        return 0;
    }
    if (at + n > s.size())
        return 0;
    for (size_t i = 1; i < n; ++i) {
        unsigned char k = static_cast<unsigned char>(s[at + i]);
        if ((k & 0xC0) != 0x80)
            return 0;
        value = value << 6 | (k & 0x3F);
    }
    if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return 0;
    return n;
}

}  // namespace

std::string shown_text(std::string_view text, size_t limit) {
    if (text.size() <= limit && std::all_of(text.begin(), text.end(), [](char c) {
            return (c >= 0x20 && c < 0x7F) || c == '\t';
        }))
        return std::string(text);
    std::string out;
    out.reserve(std::min(text.size(), limit) + 16);
    size_t i = 0;
    while (i < text.size()) {
        if (i >= limit) {
            out += "... (" + std::to_string(text.size()) + " bytes)";
            break;
        }
        unsigned char c = static_cast<unsigned char>(text[i]);
        size_t n = utf8_length(text, i);
        if (n == 0 || (c < 0x20 && c != '\t') || c == 0x7F) {
            char esc[8];
            snprintf(esc, sizeof esc, "\\x%02X", c);
            out += esc;
            ++i;
        } else {
            out.append(text.data() + i, n);
            i += n;
        }
    }
    return out;
}

std::string document_location(const std::string& doc, const std::string& docs_dir) {
    const std::string folder = "docs/";
    std::string file = doc.compare(0, folder.size(), folder) == 0 ? doc.substr(folder.size()) : doc;
    if (docs_dir.empty())
        return doc;
    return docs_dir + (docs_dir.back() == '/' ? "" : "/") + file;
}

namespace {

constexpr unsigned SLOT_BITS = 16;

size_t slot_of(const char* p) {
    uint32_t gram;
    memcpy(&gram, p, 4);
    gram *= 0x9E3779B1u;
    return (gram ^ (gram >> 15)) >> (32 - SLOT_BITS);
}

}  // namespace

TEXT_SET::TEXT_SET(std::vector<std::string_view> texts)
    : texts_(std::move(texts)), slots_(size_t{1} << SLOT_BITS) {
    for (std::string_view t : texts_) slots_[slot_of(t.data())] = 1;
}

bool TEXT_SET::may_hold(std::string_view s) const {
    for (size_t i = 0; i + 4 <= s.size(); ++i) {
        if (slots_[slot_of(s.data() + i)])
            return true;
    }
    return false;
}

bool TEXT_SET::holds(std::string_view s) const {
    if (!may_hold(s))
        return false;
    for (std::string_view t : texts_) {
        if (s.find(t) != std::string_view::npos)
            return true;
    }
    return false;
}

std::string html_escape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}
