/*
 * Reads JSON text into a JSON_VALUE tree by recursive descent. parse_json starts a PARSER on the
 * whole text; value() looks at the next character, picks the kind of value and calls itself for
 * the members of objects and arrays. All steps share one position in the text and report malformed
 * input by returning false, which ends the whole parse. The caller's result is therefore assigned
 * only after the complete text has been accepted.
 */
#include "tests/client/json_value.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace {

// Holds a reference to the text, which must outlive the parser. The position i only moves forward;
// after a failure it may stand inside a token, so parsing cannot go on from there.
struct PARSER {
    const std::string& s;
    size_t i = 0;

    void blanks() {
        while (i < s.size() && strchr(" \t\r\n", s[i])) ++i;
    }
    // Moves on only when the whole word matches, so that value() can try one word after another
    // from the same place.
    bool literal(const char* word) {
        size_t n = strlen(word);
        if (s.compare(i, n, word) != 0)
            return false;
        i += n;
        return true;
    }
    // Appends one code point as UTF-8: the first byte carries the length mark and the top bits,
    // each later byte six more bits. For example 0x20ac gives e2 82 ac.
    static void put_utf8(std::string& out, unsigned cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xc0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xe0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        } else {
            out += static_cast<char>(0xf0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        }
    }
    // Reads exactly four hex digits of either case, adding four bits per digit: "00e9" gives 0xe9.
    bool hex4(unsigned& cp) {
        if (i + 4 > s.size())
            return false;
        cp = 0;
        for (int k = 0; k < 4; ++k) {
            char c = s[i++];
            cp <<= 4;
            if (c >= '0' && c <= '9')
                cp |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f')
                cp |= static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                cp |= static_cast<unsigned>(c - 'A' + 10);
            else
                return false;
        }
        return true;
    }
    // Reads a quoted string and resolves its escapes into out. On success the position is just
    // after the closing quote.
    bool string(std::string& out) {
        if (i >= s.size() || s[i] != '"')
            return false;
        ++i;
        out.clear();
        while (i < s.size()) {
            // Unsigned, because with a signed char the bytes of UTF-8 sequences would be negative
            // and fail the control character test below.
            unsigned char c = static_cast<unsigned char>(s[i++]);
            if (c == '"')
                return true;
            if (c < 0x20)
                return false;  // raw control characters are not allowed
            if (c != '\\') {
                out += static_cast<char>(c);
                continue;
            }
            if (i >= s.size())
                return false;
            char e = s[i++];
            switch (e) {
                case '"':
                    out += '"';
                    break;
                case '\\':
                    out += '\\';
                    break;
                case '/':
                    out += '/';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u': {
                    unsigned cp;
                    if (!hex4(cp))
                        return false;
                    put_utf8(out, cp);
                    break;
                }
                default:
                    return false;
            }
        }
        // The text ended before the closing quote.
        return false;
    }
    // After an item of an object or an array: a ',' sets `more`, `close` clears it; anything
    // else is an error.
    bool next_item(char close, bool& more) {
        blanks();
        if (i >= s.size() || (s[i] != ',' && s[i] != close))
            return false;
        // The separator is consumed in both cases, so after `close` the position is already behind
        // the object or array.
        more = s[i++] == ',';
        return true;
    }
    // Reads one value with any blanks before it. It expects a fresh v, since null and false rely
    // on the default members and set only what differs.
    bool value(JSON_VALUE& v) {
        blanks();
        if (i >= s.size())
            return false;
        char c = s[i];
        if (c == '{') {
            ++i;
            v.type = JSON_VALUE::OBJECT;
            blanks();
            if (i < s.size() && s[i] == '}')
                return ++i, true;
            // A comma demands another member: in {"a":1,} the next round finds '}' where a key
            // must start and fails.
            for (bool more = true; more;) {
                blanks();
                std::string key;
                if (!string(key))
                    return false;
                blanks();
                if (i >= s.size() || s[i++] != ':')
                    return false;
                JSON_VALUE item;
                if (!value(item))
                    return false;
                // When a key occurs twice, the later value replaces the earlier one.
                v.fields[key] = item;
                if (!next_item('}', more))
                    return false;
            }
            return true;
        }
        if (c == '[') {
            ++i;
            v.type = JSON_VALUE::ARRAY;
            blanks();
            if (i < s.size() && s[i] == ']')
                return ++i, true;
            // As with objects, [1,] fails, because ']' cannot start a value.
            for (bool more = true; more;) {
                JSON_VALUE item;
                if (!value(item))
                    return false;
                v.items.push_back(item);
                if (!next_item(']', more))
                    return false;
            }
            return true;
        }
        if (c == '"') {
            v.type = JSON_VALUE::STRING;
            return string(v.text);
        }
        if (literal("true")) {
            v.type = JSON_VALUE::BOOLEAN;
            v.boolean = true;
            return true;
        }
        if (literal("false")) {
            v.type = JSON_VALUE::BOOLEAN;
            return true;
        }
        if (literal("null"))
            return true;
        // A number: JSON's grammar, checked before converting.
        size_t start = i;
        // Whatever matched nothing above also ends up here, so a misspelt word such as "nul" is
        // refused for lack of a digit.
        if (s[i] == '-')
            ++i;
        if (i >= s.size() || !isdigit(static_cast<unsigned char>(s[i])))
            return false;
        // A leading zero stands alone. In "01" the number ends after the 0, and the 1 left over
        // makes the caller fail.
        if (s[i] == '0') {
            ++i;
        } else {
            while (i < s.size() && isdigit(static_cast<unsigned char>(s[i]))) ++i;
        }
        if (i < s.size() && s[i] == '.') {
            ++i;
            if (i >= s.size() || !isdigit(static_cast<unsigned char>(s[i])))
                return false;
            while (i < s.size() && isdigit(static_cast<unsigned char>(s[i]))) ++i;
        }
        if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
            ++i;
            if (i < s.size() && (s[i] == '+' || s[i] == '-'))
                ++i;
            if (i >= s.size() || !isdigit(static_cast<unsigned char>(s[i])))
                return false;
            while (i < s.size() && isdigit(static_cast<unsigned char>(s[i]))) ++i;
        }
        v.type = JSON_VALUE::NUMBER;
        // Only the checked characters are converted, so strtod cannot accept forms that JSON
        // lacks, such as hex numbers or "inf".
        v.number = strtod(s.substr(start, i - start).c_str(), nullptr);
        return true;
    }
};

}  // namespace

// Never adds a field. A missing key gives a shared null value that lives until the program ends,
// so lookups can be chained, and on a value without fields the result is null as well.
const JSON_VALUE& JSON_VALUE::operator[](const std::string& key) const {
    static const JSON_VALUE null_value;
    auto it = fields.find(key);
    return it == fields.end() ? null_value : it->second;
}

bool parse_json(const std::string& text, JSON_VALUE& out) {
    PARSER p{text};
    JSON_VALUE v;
    if (!p.value(v))
        return false;
    p.blanks();
    // Anything but blanks after the value is an error, so "1 2" is refused and out keeps its old
    // contents.
    if (p.i != text.size())
        return false;
    out = v;
    return true;
}
