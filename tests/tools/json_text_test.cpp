#include "tools/json_text.h"

#include <gtest/gtest.h>

#include <string>

TEST(JsonString, EscapesControlsAndPassesWellFormedUtf8) {
    struct CASE {
        std::string text;
        const char* json;
    };
    const CASE cases[] = {
        {"plain", "\"plain\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"l1\nl2\tx\x01\x7f", "\"l1\\nl2\\tx\\u0001\\u007f\""},
        {std::string("nul\0after", 9), "\"nul\\u0000after\""},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
         "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
        {"\xef\xbf\xbf \xf4\x8f\xbf\xbf", "\"\xef\xbf\xbf \xf4\x8f\xbf\xbf\""},  // U+FFFF, U+10FFFF
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(c.json, json_string(c.text));
    }
}

// Bytes that are not well-formed UTF-8 come out as the Latin-1 character of their value, so
// that the output is UTF-8 a strict parser takes, and the well-formed parts around them stay.
TEST(JsonString, WritesEachStrayByteAsItsLatin1Character) {
    struct CASE {
        std::string text;
        const char* json;
    };
    const CASE cases[] = {
        {"caf\xe9", "\"caf\\u00e9\""},                             // Latin-1
        {"\x80\xbf", "\"\\u0080\\u00bf\""},                        // lone continuations
        {"\xc3", "\"\\u00c3\""},                                   // cut at the end
        {"\xc3(", "\"\\u00c3(\""},                                 // cut before ASCII
        {"\xe2\x82", "\"\\u00e2\\u0082\""},                        // cut three-byte
        {"\xc0\xaf", "\"\\u00c0\\u00af\""},                        // overlong '/'
        {"\xe0\x80\xaf", "\"\\u00e0\\u0080\\u00af\""},             // overlong, three bytes
        {"\xed\xa0\x80", "\"\\u00ed\\u00a0\\u0080\""},             // a surrogate
        {"\xf4\x90\x80\x80", "\"\\u00f4\\u0090\\u0080\\u0080\""},  // above U+10FFFF
        {"\xff\xfe", "\"\\u00ff\\u00fe\""},                        // never in UTF-8
        {"\xc3\xa9\xe9\xc3\xa9", "\"\xc3\xa9\\u00e9\xc3\xa9\""},   // between good ones
        {"\xf0\x9f\x98", "\"\\u00f0\\u009f\\u0098\""},             // cut four-byte
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(c.json, json_string(c.text));
    }
}
