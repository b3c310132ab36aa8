/*
 * Builds a JSON string literal from raw bytes in a single pass, escaping only where needed.
 */
#include "tools/json_text.h"

#include <cstdio>

std::string json_string(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        // Without the cast, bytes from 0x80 up could be negative and pass for control characters.
        unsigned char u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (u < 0x20 || u == 0x7f) {
            char esc[8];
            snprintf(esc, sizeof esc, "\\u%04x", u);
            out += esc;
        } else {
            out += c;
        }
    }
    return out + "\"";
}
