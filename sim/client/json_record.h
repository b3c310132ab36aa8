#pragma once
// One line of the stand-in's report: a JSON object built field by field, with "kind" and "t"
// first. Main thread only.
#include <cstdint>
#include <string>
#include <vector>

// `text` as a JSON string literal, quotes included. The quote, the backslash and the control
// characters are escaped (\" \\ \n \r \t \b \f, others as \u00XX), DEL as \u007f; valid UTF-8
// passes through; every byte that is not part of a valid UTF-8 sequence (stray continuation
// bytes, truncated or overlong sequences, surrogates, code points above U+10FFFF) becomes
// \u00XX with the byte's value.
std::string json_quote(const std::string& text);
// A JSON number for `value`: shortest "%.17g"-style text that reads back as the same double;
// "null" for infinities and NaN.
std::string json_number(double value);

struct JSON_RECORD {
    // Starts {"kind":KIND,"t":T} with T in three decimals.
    JSON_RECORD(const char* kind, double t);
    JSON_RECORD& add(const char* key, const std::string& value);
    JSON_RECORD& add(const char* key, const char* value);  // null pointer gives null
    JSON_RECORD& add_number(const char* key, double value);
    JSON_RECORD& add_int(const char* key, int64_t value);
    JSON_RECORD& add_bool(const char* key, bool value);
    JSON_RECORD& add_null(const char* key);
    JSON_RECORD& add_strings(const char* key, const std::vector<std::string>& values);
    JSON_RECORD& add_raw(const char* key, const std::string& json);  // already JSON text
    // The finished object, without a line end.
    std::string text() const { return body + "}"; }

    std::string body;
};
