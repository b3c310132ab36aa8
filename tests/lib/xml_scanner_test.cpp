#include "lib/xml_scanner.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A scanner reading `xml` from a temporary file.
struct SCAN {
    // Opened by the constructor and closed by the destructor, so io and scanner can read only
    // while this SCAN lives.
    FILE* file;
    TEXT_IO io;
    XML_SCANNER scanner;

    explicit SCAN(const std::string& xml) : file(tmpfile()) {
        // Writing by size lets a zero byte inside the text reach the file; the rewind then puts
        // reading back at the start before io takes the file.
        fwrite(xml.data(), 1, xml.size(), file);
        rewind(file);
        io.init(file);
        scanner.attach(io);
    }
    ~SCAN() { fclose(file); }

    // The items next_tag hands out until it fails: tags as "<name>", text as the text itself.
    std::vector<std::string> items() {
        std::vector<std::string> out;
        // False means that an item was read, so the list ends at the first failure, be it the end
        // of the input or an item that is too long.
        while (!scanner.next_tag()) {
            out.push_back(scanner.item_is_tag ? "<" + std::string(scanner.last_item) + ">"
                                              : std::string(scanner.last_item));
        }
        return out;
    }
    // The first item, which the test expects to be a tag; the scanner then sits on it.
    bool first_tag() { return !scanner.next_tag() && scanner.item_is_tag; }
};

using ITEMS = std::vector<std::string>;

}  // namespace

TEST(XmlScanner, SplitsInputIntoItems) {
    struct CASE {
        std::string xml;
        ITEMS items;
    };
    // Whitespace around a text is trimmed while the spaces inside it stay, and "<a />" gets the
    // name "a/". The length 12 in the zero byte row counts 8 bytes for "<a>x</a>", the zero itself
    // and 3 for "<b>"; without it the string would stop at the zero.
    const CASE cases[] = {
        {"<a>text</a>", {"<a>", "text", "</a>"}},
        {"  <a>\n\t  two words \r\n</a>  ", {"<a>", "two words", "</a>"}},
        {"<a/><a /><a\t/>", {"<a/>", "<a/>", "<a/>"}},
        {"<a b=\"c\">", {"<a>"}},
        {"<a href=\"x/y\">", {"<a/>"}},  // every slash inside the brackets joins the name
        {"<?xml version=\"1.0\"?><r>", {"<?xml>", "<r>"}},
        {"<!-- note --><a><!--x-->v<!-- <b> --></a>", {"<a>", "v", "</a>"}},
        {"<a><!---->b</a>", {"<a>", "b", "</a>"}},
        {"<a><![CDATA[ <b> &amp; ]]></a>", {"<a>", "<b> &amp;", "</a>"}},
        {"<a>&lt;x&gt;</a>", {"<a>", "&lt;x&gt;", "</a>"}},  // no decoding
        {"<a>\xa0x\xa0</a>", {"<a>", "\xa0x\xa0", "</a>"}},  // high bytes are not whitespace
        {"<a>tail text", {"<a>"}},  // a text item must be followed by a tag
        {"<a><b", {"<a>"}},         // input ending inside a tag
        {std::string("<a>x</a>\0<b>", 12), {"<a>", "x", "</a>"}},  // a zero byte ends the input
        {"<a><!-- never closed <b>", {"<a>"}},
        {"", {}},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.xml);
        SCAN scan(c.xml);
        EXPECT_EQ(c.items, scan.items());
    }
}

TEST(XmlScanner, CutsLongItemsAndFailsOnOverflow) {
    struct CASE {
        std::string xml;
        ITEMS items;
    };
    // Names and texts of up to 4095 characters are accepted and cut to their first 246; with 4096
    // next_tag fails, and the items after that are not reached.
    const std::string cut(246, 'n');
    const CASE cases[] = {
        {"<" + std::string(300, 'n') + ">", {"<" + cut + ">"}},
        {"<" + std::string(4095, 'n') + ">", {"<" + cut + ">"}},
        {"<" + std::string(4096, 'n') + ">", {}},
        {"<" + std::string(5000, 'n') + "><b>", {}},
        {"<a>" + std::string(4095, 't') + "</a>", {"<a>", std::string(246, 't'), "</a>"}},
        {"<a>" + std::string(4096, 't') + "</a>", {"<a>"}},
        {"<a>" + std::string(247, 't') + "</a>", {"<a>", std::string(246, 't'), "</a>"}},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.xml.substr(0, 20) + "... of " + std::to_string(c.xml.size()));
        SCAN scan(c.xml);
        EXPECT_EQ(c.items, scan.items());
    }
}

// A file is read in 64 KiB blocks: every kind of item must read the same wherever a block ends
// inside it.
TEST(XmlScanner, ItemsReadTheSameWhereverABlockEnds) {
    const std::string content =
        "<alpha beta=\"x/y\">one two</alpha>\n<![CDATA[ <c> ]]>\n<!-- a comment -->\n"
        "<delta />\n  spaced words \n<epsilon>";
    // The "<c>" comes from the CDATA section and is a text item; in this list it looks the same as
    // a tag.
    const ITEMS expected = {"<r>", "<alpha/>", "one two",      "</alpha>",
                            "<c>", "<delta/>", "spaced words", "<epsilon>"};
    const size_t block = 65536;
    // The root tag takes 3 bytes and the comment marks 7, so for a shift of 10 there are 65516
    // filler bytes and the content starts at offset 65526. From shift 0 to the full length, the
    // block end thus moves from just before the content to just after it.
    for (size_t shift = 0; shift <= content.size(); ++shift) {
        SCOPED_TRACE(shift);
        // A comment fills the first block up to `shift` bytes before its end.
        std::string padding = "<!--" + std::string(block - shift - 3 - 7, 'p') + "-->";
        SCAN scan("<r>" + padding + content);
        ITEMS items;
        char attributes[64] = "";
        while (!scan.scanner.next_tag(attributes, sizeof(attributes))) {
            const XML_SCANNER& s = scan.scanner;
            items.push_back(s.item_is_tag ? "<" + std::string(s.last_item) + ">" : s.last_item);
            // The slash of "x/y" goes to the name and drops out of the attribute text, wherever
            // the block ends.
            if (s.tag_is("alpha/")) {
                EXPECT_STREQ("beta=\"xy\"", attributes);
            }
        }
        EXPECT_EQ(expected, items);
    }
}

TEST(XmlScanner, NextItemReportsKinds) {
    struct CASE {
        std::string xml;
        size_t len;
        XML_ITEM kind;
        std::string text;
    };
    // A length of 4 leaves room for three characters and the terminator: "abc" fits, while "abcd"
    // is reported as an overflow with "abc" stored. In the last two rows, 8 characters and "]]>"
    // make 11 bytes, exactly 20 - 9; a ninth character gives XML_ITEM_END and not an overflow.
    const CASE cases[] = {
        {"<tag attr='1'>", 256, XML_ITEM_TAG, "tag"},
        {" text <", 256, XML_ITEM_TEXT, "text"},
        {"<![CDATA[ c ]]>", 256, XML_ITEM_CDATA, "c"},
        {"<!-- c --> <![CDATA[c]]>", 256, XML_ITEM_CDATA, "c"},
        {"", 256, XML_ITEM_END, ""},
        {"  \n ", 256, XML_ITEM_END, ""},
        {"<abcd>", 4, XML_ITEM_OVERFLOW, "abc"},
        {"<abc>", 4, XML_ITEM_TAG, "abc"},
        {"abcd<", 4, XML_ITEM_OVERFLOW, "abc"},
        {"abc<", 4, XML_ITEM_TEXT, "abc"},
        // CDATA content is stored with its "]]>" in at most len - 9 bytes.
        {"<![CDATA[12345678]]>", 20, XML_ITEM_CDATA, "12345678"},
        {"<![CDATA[123456789]]><a>", 20, XML_ITEM_END, ""},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.xml);
        SCAN scan(c.xml);
        std::vector<char> buf(c.len, 'z');
        bool is_tag = false;
        EXPECT_EQ(c.kind, scan.scanner.next_item(buf.data(), buf.size(), is_tag));
        EXPECT_EQ(c.kind == XML_ITEM_TAG, is_tag);
        // The text is compared after an overflow too, but nothing is asked of the buffer once the
        // input has ended.
        if (c.kind != XML_ITEM_END) {
            EXPECT_EQ(c.text, std::string(buf.data()));
        }
    }
}

TEST(XmlScanner, CollectsAttributesIntoTheirBuffer) {
    struct CASE {
        std::string xml;
        size_t attr_len;
        std::string name, attributes;
    };
    // One whitespace character after the name is dropped and the rest is kept as written, spaces
    // and quotes included. A buffer of 5 keeps "name" and its terminator, and the tag itself is
    // still read.
    const CASE cases[] = {
        {"<venue name=\"home\">", 64, "venue", "name=\"home\""},
        {"<a  b = \"c d\" >", 64, "a", " b = \"c d\" "},
        {"<a href=\"x/y\">", 64, "a/", "href=\"xy\""},
        {"<venue name=\"home\">", 5, "venue", "name"},
        {"<a>", 64, "a", ""},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.xml);
        SCAN scan(c.xml);
        // The filler holds no terminator, so a tag without attributes has to write an empty string
        // over it.
        std::vector<char> attributes(c.attr_len, 'z');
        ASSERT_FALSE(scan.scanner.next_tag(attributes.data(), attributes.size()));
        EXPECT_STREQ(c.name.c_str(), scan.scanner.last_item);
        EXPECT_EQ(c.attributes, std::string(attributes.data()));
    }
}

TEST(XmlScanner, ExpectRootSkipsTheDeclarationOnly) {
    struct CASE {
        std::string xml;
        bool found;
    };
    // Comments before the root do no harm, but only one declaration is passed over: a second one,
    // another tag or a text in front makes the search fail.
    const CASE cases[] = {
        {"<job>", true},
        {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<job>", true},
        {"<!-- made by hand -->\n<job>", true},
        {"<?xml version=\"1.0\"?><?xml?><job>", false},
        {"<other><job>", false},
        {"text<job>", false},
        {"<?xml version=\"1.0\"?>", false},
        {"", false},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.xml);
        SCAN scan(c.xml);
        // expect_root has to leave last_item alone whether or not it finds the root, so a marker
        // is put there first.
        snprintf(scan.scanner.last_item, sizeof(scan.scanner.last_item), "before");
        EXPECT_EQ(c.found, scan.scanner.expect_root("job"));
        EXPECT_STREQ("before", scan.scanner.last_item);
    }
}

TEST(ReadInt, TakesWholeNumbersInRangeOnly) {
    struct CASE {
        std::string xml;
        bool taken;
        int32_t value;
    };
    // The prefix chooses the base: "0x1A" is 26, "010" is 8, and "08" is rejected since 8 is no
    // octal digit. An empty element counts as 0, yet the self-closing "<n/>" is not taken. The
    // element must also close with its own name and hold no other tag.
    const CASE cases[] = {
        {"<n>42</n>", true, 42},
        {"<n>  42\n</n>", true, 42},
        {"<n>0x1A</n>", true, 26},
        {"<n>010</n>", true, 8},
        {"<n>-7</n>", true, -7},
        {"<n>+5</n>", true, 5},
        {"<n>2147483647</n>", true, 2147483647},
        {"<n>-2147483648</n>", true, -2147483647 - 1},
        {"<n></n>", true, 0},
        {"<n><!-- c -->42<!-- d --></n>", true, 42},
        {"<n><![CDATA[ 12 ]]></n>", true, 12},
        {"<n>08</n>", false, 0},
        {"<n>4 2</n>", false, 0},
        {"<n>42x</n>", false, 0},
        {"<n>x</n>", false, 0},
        {"<n>1.5</n>", false, 0},
        {"<n>2147483648</n>", false, 0},
        {"<n>-2147483649</n>", false, 0},
        {"<n>99999999999999999999</n>", false, 0},
        {"<n>42</m>", false, 0},
        {"<n>42<m/></n>", false, 0},
        {"<n><m>1</m></n>", false, 0},
        {"<n>42", false, 0},
        {"<n>" + std::string(256, '1') + "</n>", false, 0},
        {"<n/>", false, 0},
        {"<N>42</N>", false, 0},
    };
    for (const CASE& c : cases) {
        SCAN scan(c.xml);
        SCOPED_TRACE(c.xml);
        ASSERT_TRUE(scan.first_tag());
        // None of the accepted values is -1, so a write in spite of a rejection is noticed.
        int32_t value = -1;
        EXPECT_EQ(c.taken, scan.scanner.read_int("n", value));
        EXPECT_EQ(c.taken ? c.value : -1, value);
    }
}

// Plain numbers are converted without the library; every result must be the library's, to the bit.
TEST(ReadDouble, GivesTheLibrarysValueToTheBit) {
    // Doubles hold every whole number up to 9007199254740992 (2 to the 53rd); the next one, ending
    // in 993, lies halfway between two doubles and has to round to the even one. The list also has
    // texts that strtod reads only in part or not at all, such as "1.2.3" and ".".
    std::vector<std::string> texts = {
        "0.1",
        "1832.500000",
        "-0.000000",
        "123456.789000",
        "1.",
        ".5",
        "+.5",
        "-7",
        "007.25",
        "9007199254740992",
        "9007199254740993",
        "18014398509481985",
        "0.3",
        "2.2250738585072014",
        "4503599627370497.5",
        "1e5",
        "12345678901234567890.5",
        "0.0000000000000000000001",
        "0.00000000000000000000001",
        "99999999999999999999",
        ".",
        "-",
        "1.2.3",
        "0x1p3",
        "inf",
        "nan",
    };
    uint64_t state = 88172645463325252ull;  // a fixed sequence: the test is repeatable
    // This is a 64-bit xorshift generator. Its state must not be zero, because zero would yield
    // nothing but zeros.
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    char text[64];
    for (int i = 0; i < 5000; ++i) {
        // Each text gets 0 to 11 decimals and a value from 0 up to 10 to the 16th, so it needs at
        // most 30 characters and fits in the buffer.
        int decimals = static_cast<int>(next() % 12);
        double magnitude = std::pow(10.0, static_cast<double>(next() % 17));
        double value = static_cast<double>(next() % 1000000007) / 1000000007.0 * magnitude;
        snprintf(text, sizeof(text), "%s%.*f", next() % 2 ? "-" : "", decimals, value);
        texts.push_back(text);
    }
    for (const std::string& t : texts) {
        SCOPED_TRACE(t);
        char* end;
        // strtod sets errno on a range error but does not clear it on success, so an old value
        // would look like a failure.
        errno = 0;
        double expected = strtod(t.c_str(), &end);
        // The reader has to agree with strtod on rejection too: a text counts as taken only if all
        // of it was used, it was not empty and there was no range error.
        bool taken = *end == 0 && end != t.c_str() && errno != ERANGE;
        const std::string xml = "<d>" + t + "</d>";
        TEXT_IO io(xml.data(), xml.size());
        XML_SCANNER scanner(&io);
        ASSERT_FALSE(scanner.next_tag());
        double value = -99;
        ASSERT_EQ(taken, scanner.read_double("d", value));
        // The bits of a NaN are not fixed by its text, so for "nan" only the acceptance is
        // compared.
        if (taken && !std::isnan(expected)) {
            // Comparing bytes tells -0.0 from 0.0, which == would call equal; the text "-0.000000"
            // depends on it.
            EXPECT_EQ(0, memcmp(&expected, &value, sizeof(double))) << value << " " << expected;
        }
    }
}

TEST(ReadUint64, TakesTheFullUnsignedRange) {
    struct CASE {
        const char* xml;
        bool taken;
        uint64_t value;
    };
    // The first row is the largest 64-bit value, and one more is rejected instead of wrapping to
    // 0. Bases follow the prefix as in read_int, so "017" is 15. The starting value 7 is in no
    // accepted row and must survive each rejection.
    const CASE cases[] = {
        {"<u>18446744073709551615</u>", true, 18446744073709551615ull},
        {"<u>0xffffffffffffffff</u>", true, 18446744073709551615ull},
        {"<u>4294967296</u>", true, 4294967296ull},
        {"<u>017</u>", true, 15},
        {"<u></u>", true, 0},
        {"<u>18446744073709551616</u>", false, 0},
        {"<u>1.5</u>", false, 0},
        {"<u>12 34</u>", false, 0},
        {"<u/>", false, 0},
    };
    for (const CASE& c : cases) {
        SCAN scan(c.xml);
        SCOPED_TRACE(c.xml);
        ASSERT_TRUE(scan.first_tag());
        uint64_t value = 7;
        EXPECT_EQ(c.taken, scan.scanner.read_uint64("u", value));
        EXPECT_EQ(c.taken ? c.value : 7u, value);
    }
}

TEST(ReadDouble, RejectsRangeErrorsAndTrailingText) {
    struct CASE {
        const char* xml;
        bool taken;
        double value;
    };
    // Too large (1e400) and too small (1e-400) are both rejected, so a tiny number does not
    // quietly turn into 0. An empty element still gives 0, and a comma is trailing text, not a
    // decimal point.
    const CASE cases[] = {
        {"<d>1.5</d>", true, 1.5},
        {"<d> -2.5e3 </d>", true, -2500},
        {"<d>1e308</d>", true, 1e308},
        {"<d>0x10</d>", true, 16},
        {"<d>7</d>", true, 7},
        {"<d></d>", true, 0},
        {"<d>1e400</d>", false, 0},
        {"<d>1e-400</d>", false, 0},
        {"<d>1.5x</d>", false, 0},
        {"<d>1,5</d>", false, 0},
        {"<d/>", false, 0},
    };
    for (const CASE& c : cases) {
        SCAN scan(c.xml);
        SCOPED_TRACE(c.xml);
        ASSERT_TRUE(scan.first_tag());
        double value = -99;
        EXPECT_EQ(c.taken, scan.scanner.read_double("d", value));
        EXPECT_EQ(c.taken ? c.value : -99, value);
    }
}

TEST(ReadBool, TakesSelfClosingAndNumbersOnly) {
    struct CASE {
        const char* xml;
        bool taken;
        bool value;
    };
    // A self-closing tag means true here, while the empty "<b></b>" is rejected, just the reverse
    // of read_int. Any number other than zero is true, whatever its sign or base.
    const CASE cases[] = {
        {"<b/>", true, true},
        {"<b />", true, true},
        {"<b>1</b>", true, true},
        {"<b> 2 </b>", true, true},
        {"<b>0x10</b>", true, true},
        {"<b>-1</b>", true, true},
        {"<b>0</b>", true, false},
        {"<b>000</b>", true, false},
        {"<b>99999999999999999999</b>", true, true},  // range errors do not matter here
        {"<b>true</b>", false, false},
        {"<b></b>", false, false},
        {"<b>1 0</b>", false, false},
        {"<b>1</c>", false, false},
        {"<bb/>", false, false},
    };
    for (const CASE& c : cases) {
        // Both starting values are needed: with only one, a rejected tag that wrote that same
        // value would go unnoticed.
        for (bool before : {false, true}) {
            SCAN scan(c.xml);
            SCOPED_TRACE(std::string(c.xml) + (before ? " (was true)" : " (was false)"));
            ASSERT_TRUE(scan.first_tag());
            bool value = before;
            EXPECT_EQ(c.taken, scan.scanner.read_bool("b", value));
            EXPECT_EQ(c.taken ? c.value : before, value);
        }
    }
}

TEST(ReadText, DecodesTextAndKeepsCdata) {
    struct CASE {
        std::string xml;
        size_t len;
        bool taken;
        std::string value;  // on rejection: what the buffer holds afterwards
    };
    // Entities are decoded once, so "&amp;lt;" becomes "&lt;" and not "<", and CDATA content is
    // not decoded at all. A rejected read can leave its mark in the buffer: the beginning of a
    // text that is too long, or the name "u" of a nested tag.
    const CASE cases[] = {
        {"<t>hello</t>", 64, true, "hello"},
        {"<t>  two  words \n</t>", 64, true, "two  words"},
        {"<t>&amp;lt;</t>", 64, true, "&lt;"},
        {"<t>&#65;&#66; &amp; x</t>", 64, true, "AB & x"},
        {"<t></t>", 64, true, ""},
        {"<t/>", 64, true, ""},
        {"<t />", 64, true, ""},
        {"<t><![CDATA[ x < y &amp; ]]></t>", 64, true, "x < y &amp;"},
        {"<t>x<!-- c --></t>", 64, true, "x"},
        {"<t>abc</t>", 4, true, "abc"},
        {"<t>abcd</t>", 4, false, "abc"},
        {"<t><![CDATA[12345678]]></t>", 20, true, "12345678"},
        {"<t>abc<u>1</u></t>", 64, false, "abc"},
        {"<t><u>1</u></t>", 64, false, "u"},
        {"<t>abc</u>", 64, false, "abc"},
        {"<t>abc", 64, false, "abc"},
    };
    for (const CASE& c : cases) {
        SCAN scan(c.xml);
        SCOPED_TRACE(c.xml);
        ASSERT_TRUE(scan.first_tag());
        std::vector<char> buf(c.len, 'z');
        // The terminator in the last byte keeps the comparison below inside the buffer even if the
        // reader stores none.
        buf.back() = 0;
        EXPECT_EQ(c.taken, scan.scanner.read_text("t", buf.data(), buf.size()));
        EXPECT_EQ(c.value, std::string(buf.data()));
    }
}

TEST(ReadText, OverlongContentLeavesTheRestOfTheElement) {
    SCAN scan("<t>abcdef</t><next>");
    ASSERT_TRUE(scan.first_tag());
    char buf[4];
    EXPECT_FALSE(scan.scanner.read_text("t", buf));
    EXPECT_STREQ("abc", buf);
    scan.scanner.skip_element(SKIP_SILENTLY, "test");
    EXPECT_EQ((ITEMS{"<next>"}), scan.items());
}

TEST(ReadString, AssignsOnlyOnSuccess) {
    struct CASE {
        std::string xml;
        bool taken;
        std::string value;
    };
    // The longest accepted content is 262143 characters; one more and the string keeps "previous".
    // A nested tag or a missing end tag also leaves it alone, even though "abc" had been read by
    // then.
    const CASE cases[] = {
        {"<s> a &lt; b </s>", true, "a < b"},
        {"<s></s>", true, ""},
        {"<s/>", true, ""},
        {"<s><![CDATA[<x/>]]></s>", true, "<x/>"},
        {"<s>" + std::string(262143, 'x') + "</s>", true, std::string(262143, 'x')},
        {"<s>" + std::string(262144, 'x') + "</s>", false, ""},
        {"<s>abc<u/></s>", false, ""},
        {"<s>abc", false, ""},
        {"<S>abc</S>", false, ""},
    };
    for (const CASE& c : cases) {
        SCAN scan(c.xml);
        SCOPED_TRACE(c.xml.substr(0, 40));
        ASSERT_TRUE(scan.first_tag());
        std::string value = "previous";
        EXPECT_EQ(c.taken, scan.scanner.read_string("s", value));
        EXPECT_EQ(c.taken ? c.value : "previous", value);
    }
}

// A nested tag met where read_string expects text, with slashes in its attributes (found by
// the scanner's fuzz target): its name outgrew the room made for it. AddressSanitizer sees it.
TEST(ReadString, RefusesANestedTagWithSlashesInItsAttributes) {
    SCAN scan("<s><b x=\"" + std::string(64, '/') + "\">text</b></s><t>after</t>");
    ASSERT_TRUE(scan.first_tag());
    std::string value = "previous";
    EXPECT_FALSE(scan.scanner.read_string("s", value));
    EXPECT_EQ("previous", value);
    scan.scanner.skip_element(SKIP_SILENTLY, "test");
    ASSERT_TRUE(scan.first_tag());
    EXPECT_TRUE(scan.scanner.tag_is("t"));
}

TEST(TypedReaders, OtherNamesReadNothing) {
    SCAN scan("<other>5</other>");
    ASSERT_TRUE(scan.first_tag());
    XML_SCANNER& s = scan.scanner;
    int32_t i = 1;
    uint64_t u = 1;
    double d = 1;
    bool b = false;
    char text[16] = "keep";
    std::string str = "keep";
    // The || goes on to the next reader only while each one returns false, so all six are tried on
    // the same tag.
    EXPECT_FALSE(s.read_int("n", i) || s.read_uint64("n", u) || s.read_double("n", d) ||
                 s.read_bool("n", b) || s.read_text("n", text) || s.read_string("n", str));
    EXPECT_EQ(1, i);
    EXPECT_EQ(1u, u);
    EXPECT_EQ(1.0, d);
    EXPECT_FALSE(b);
    EXPECT_STREQ("keep", text);
    EXPECT_EQ("keep", str);
    // The content is still there, which shows that a reader consumes no input when the name is not
    // its own.
    EXPECT_EQ((ITEMS{"5", "</other>"}), scan.items());
}

TEST(TypedReaders, RecordLoopRecoversFromARejectedValue) {
    // The loop every record reader runs: offer each tag to the readers, skip what nobody takes.
    SCAN scan("<r>\n<n>4 2</n>\n<m>5</m>\n<unknown><n>9</n></unknown>\n<flag/>\n</r>");
    XML_SCANNER& s = scan.scanner;
    ASSERT_TRUE(s.expect_root("r"));
    int32_t n = -1, m = -1;
    bool flag = false;
    bool ended = false;
    while (!s.next_tag()) {
        if (!s.item_is_tag)
            continue;
        if (s.tag_is("/r")) {
            ended = true;
            break;
        }
        if (s.read_int("n", n) || s.read_int("m", m) || s.read_bool("flag", flag))
            continue;
        s.skip_element(SKIP_SILENTLY, "test");
    }
    EXPECT_TRUE(ended);
    EXPECT_EQ(-1, n);
    EXPECT_EQ(5, m);
    EXPECT_TRUE(flag);
}

namespace {

// The defaults of -1 and false stand for fields that no rule has filled, and taken_by names the
// last of the two hand-written rules to run.
struct RECORD {
    int32_t n = -1;
    int32_t dup = -1;
    bool flag = false;
    std::string taken_by;
};

bool first_rule(XML_SCANNER& s, RECORD& r) {
    // Set before the read, so the rule leaves its name even when read_int rejects the value.
    r.taken_by = "first";
    return s.read_int("dup", r.dup);
}

bool second_rule(XML_SCANNER& s, RECORD& r) {
    r.taken_by = "second";
    return s.read_int("dup", r.dup);
}

// XML_FIELD_RULE uses the field's name as the tag name and the given reader to fill it; the other
// two rules share the name "dup" on purpose.
const XML_RULE<RECORD> RULES[] = {
    XML_FIELD_RULE(RECORD, read_int, n),
    XML_FIELD_RULE(RECORD, read_bool, flag),
    {"dup", first_rule},
    {"dup", second_rule},
};

}  // namespace

TEST(XmlRuleIndex, FindsEachTagsRuleByItsName) {
    const XML_RULE_INDEX<RECORD> index(RULES);
    struct CASE {
        const char* item;
        const char* rule;  // nullptr: none
    };
    // One slash at the end is ignored, so "flag/" finds "flag", but a slash in front marks an end
    // tag and finds nothing. The name must match in full: neither "fla" nor "flags" will do.
    const CASE cases[] = {
        {"n", "n"},    {"flag", "flag"}, {"flag/", "flag"},  // a self-closing tag
        {"n/", "n"},   {"/n", nullptr},  {"fla", nullptr},  {"flags", nullptr},
        {"", nullptr}, {"/", nullptr},   {"dup", "dup"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.item);
        const XML_RULE<RECORD>* rule = index.find(c.item);
        if (!c.rule) {
            EXPECT_EQ(nullptr, rule);
        } else {
            ASSERT_NE(nullptr, rule);
            EXPECT_STREQ(c.rule, rule->name);
        }
    }

    // The rules read as the typed readers do; of two with one name, the first in the table.
    SCAN scan("<r><n>5</n><flag/><dup>7</dup><other>1</other></r>");
    ASSERT_TRUE(scan.scanner.expect_root("r"));
    RECORD record;
    std::vector<std::string> passed_over;
    while (!scan.scanner.next_tag() && !scan.scanner.tag_is("/r")) {
        // An item without a rule is left where it is, and this loop does not call skip_element, so
        // the text and the end tag of "<other>" turn up here as items of their own.
        if (!index.read(scan.scanner, record))
            passed_over.push_back(scan.scanner.last_item);
    }
    EXPECT_EQ(5, record.n);
    EXPECT_EQ(7, record.dup);
    EXPECT_TRUE(record.flag);
    EXPECT_EQ("first", record.taken_by);
    EXPECT_EQ((std::vector<std::string>{"other", "1", "/other"}), passed_over);
}

TEST(SkipElement, ConsumesTheWholeElement) {
    struct CASE {
        std::string xml;
        ITEMS rest;
    };
    const CASE cases[] = {
        {"<a><b>1</b><c/>text</a><next>", {"<next>"}},
        {"<a><a>x</a>y</a><next>", {"<next>"}},
        {"<a x=\"1\"><b y=\"2\">1</b></a><next>", {"<next>"}},
        {"<a></b></a><next>", {"<next>"}},
        {"<a><!-- </a> --></a><next>", {"<next>"}},
        {"<a><![CDATA[</a>]]></a><next>", {"<next>"}},
        {"<a><![CDATA[" + std::string(300, 'x') + "</a>]]></a><next>", {"<next>"}},
        {"<a><" + std::string(300, 'x') + "></a><next>", {"<next>"}},
        {"<a/><next>", {"<next>"}},
        {"<a href=\"x/y\"><b>1</b></a>", {"<b>", "1", "</b>", "</a>"}},
        {"</a><next>", {"<next>"}},
        {"<a><b>", {}},
    };
    for (const CASE& c : cases) {
        SCAN scan(c.xml);
        SCOPED_TRACE(c.xml.substr(0, 60));
        ASSERT_TRUE(scan.first_tag());
        scan.scanner.skip_element(SKIP_SILENTLY, "test");
        EXPECT_EQ(c.rest, scan.items());
    }
}

TEST(SkipElement, ReportsOnlyWhenAsked) {
    for (SKIP_REPORT report : {SKIP_SILENTLY, SKIP_REPORTED}) {
        SCAN scan("<mystery>1</mystery>");
        ASSERT_TRUE(scan.first_tag());
        testing::internal::CaptureStderr();
        scan.scanner.skip_element(report, "GLOBAL_PREFS::parse");
        EXPECT_EQ(report == SKIP_REPORTED
                      ? "Unrecognized XML tag '<mystery>' in GLOBAL_PREFS::parse; skipping\n"
                      : "",
                  testing::internal::GetCapturedStderr());
    }
}
