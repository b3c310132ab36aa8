#pragma once
// JSON output of the admin tools. Pure functions, any thread.
#include <string>

// `text` as a JSON string literal, quotes included, and valid UTF-8 whatever bytes it holds: '"',
// '\' and control characters are escaped, well-formed UTF-8 sequences are passed through, and
// each byte that is not part of one (a stray continuation byte, a cut, overlong or surrogate
// sequence, a Latin-1 letter) is written as the character of its value, "\u00XX", as if the
// text were Latin-1.
std::string json_string(const std::string& text);
// The same appended to `out`, without a string of its own.
void append_json_string(std::string& out, const std::string& text);
