/*
 * Checks the writer of JSON report lines at three levels: quoted strings, numbers and whole
 * records. Some results are compared with exact text, others are read back with parse_json, which
 * shows that the output is valid JSON and that values survive the round trip.
 */
#include "sim/client/json_record.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/client/json_value.h"

TEST(JsonQuote, EscapesWhatJsonForbidsAndKeepsValidUtf8) {
    // The input is a std::string because one case holds a zero byte, which needs an explicit
    // length.
    struct CASE {
        std::string in;
        const char* out;
    };
    const CASE cases[] = {
        {"plain text", "\"plain text\""},
        {"a\"b\\c/d", "\"a\\\"b\\\\c/d\""},
        {"\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\""},
        {std::string("a\0b", 3), "\"a\\u0000b\""},
        {"\x01\x1f\x7f", "\"\\u0001\\u001f\\u007f\""},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
         "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
        {"\xff", "\"\\u00ff\""},
        {"x\xc3", "\"x\\u00c3\""},                                 // sequence cut by the end
        {"\xc3(", "\"\\u00c3(\""},                                 // continuation byte missing
        {"\x80", "\"\\u0080\""},                                   // stray continuation byte
        {"\xc0\xaf", "\"\\u00c0\\u00af\""},                        // overlong form of '/'
        {"\xe0\x80\xaf", "\"\\u00e0\\u0080\\u00af\""},             // overlong three-byte form
        {"\xed\xa0\x80", "\"\\u00ed\\u00a0\\u0080\""},             // surrogate half
        {"\xf4\x90\x80\x80", "\"\\u00f4\\u0090\\u0080\\u0080\""},  // above U+10FFFF
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.out);
        EXPECT_EQ(c.out, json_quote(c.in));
    }
}

TEST(JsonQuote, ValidTextReadsBackUnchanged) {
    // The length 21 counts the bytes after escapes are resolved; the two bytes of \xc3\xa9 count
    // separately.
    const std::string text = std::string("<status>\n\t\"q\" \\ \x01 \xc3\xa9\x7f", 21);
    JSON_VALUE v;
    ASSERT_TRUE(parse_json(json_quote(text), v));
    EXPECT_EQ(JSON_VALUE::STRING, v.type);
    EXPECT_EQ(text, v.text);
}

TEST(JsonNumber, ReadsBackExactlyAndWritesNullForNonFinite) {
    // Includes a fraction with no exact binary form, a very large value and the smallest positive
    // double, where too few digits would change the value.
    const double values[] = {0, 3, -0.5, 0.1, 1.0 / 3, 1e300, 4.9e-324, 1234567890123.0};
    for (double x : values) {
        SCOPED_TRACE(x);
        std::string text = json_number(x);
        JSON_VALUE v;
        ASSERT_TRUE(parse_json(text, v)) << text;
        ASSERT_EQ(JSON_VALUE::NUMBER, v.type);
        EXPECT_EQ(x, v.number);
    }
    EXPECT_EQ("3", json_number(3));
    // The text must also be short: 17 digits would read back exactly too, but would give
    // 0.10000000000000001.
    EXPECT_EQ("0.1", json_number(0.1));
    EXPECT_EQ("null", json_number(std::numeric_limits<double>::infinity()));
    EXPECT_EQ("null", json_number(-std::numeric_limits<double>::infinity()));
    EXPECT_EQ("null", json_number(std::nan("")));
}

TEST(JsonRecord, BuildsOneValidObjectWithKindAndTimeFirst) {
    // The time is rounded to three decimals, so 12.34567 is written as 12.346.
    JSON_RECORD r("exit", 12.34567);
    r.add("text", "a\"b\n")
        .add("none", static_cast<const char*>(nullptr))
        .add_int("status", -194)
        .add_number("cpu", 1.5)
        .add_number("bad", std::nan(""))
        .add_bool("core", true)
        .add_strings("command", {"probe", "say x"});
    // Fields appear in the order in which they were added; a null pointer and a NaN both become
    // null.
    EXPECT_EQ(
        "{\"kind\":\"exit\",\"t\":12.346,\"text\":\"a\\\"b\\n\",\"none\":null,\"status\":-194,"
        "\"cpu\":1.5,\"bad\":null,\"core\":true,\"command\":[\"probe\",\"say x\"]}",
        r.text());
    JSON_VALUE v;
    ASSERT_TRUE(parse_json(r.text(), v));
    EXPECT_EQ("a\"b\n", v["text"].text);
    ASSERT_EQ(2u, v["command"].items.size());
    EXPECT_EQ("say x", v["command"].items[1].text);
}
