#include "lib/parse_helpers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/error_numbers.h"
#include "lib/text_io.h"
#include "tests/lib/lib_test_helpers.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"

TEST(XmlUnescape, DecodesEntitiesAndNumericReferences) {
    struct CASE {
        std::string in, out;
    };
    const CASE cases[] = {
        {"&lt;&gt;&quot;&apos;&amp;", "<>\"'&"},
        {"a &amp;lt; b", "a &lt; b"},
        {"&#65;&#66;", "AB"},
        {"&#321;", "A"},  // only the low 8 bits count
        // Without its ";" right after the digits a reference is text, and swallows nothing.
        {"&#65 kept;rest", "&#65 kept;rest"},
        {"a&#65 b &lt; c;", "a&#65 b < c;"},
        {"x&#65", "x&#65"},
        {"a&#0;b", "a"},  // a reference to 0 cuts the text
        {"& x", "& x"},
        {"&#x41;", "&#x41;"},
        {"&#;", "&#;"},
        {"&lt", "&lt"},
        {"&ampx", "&ampx"},
        {"&nbsp;", "&nbsp;"},
        {"&&lt;", "&<"},
        {"", ""},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.in);
        std::string buf = c.in;
        xml_unescape(&buf[0]);
        EXPECT_EQ(c.out, std::string(buf.c_str()));
        std::string text = c.in;
        xml_unescape(text);
        EXPECT_EQ(c.out, text);
    }
}

TEST(TrimWhitespace, RemovesAsciiWhitespaceAtBothEnds) {
    struct CASE {
        std::string in, out;
    };
    // Blanks inside the text stay, and text made only of blanks becomes empty. The last case has
    // bytes above 127 at both ends, which count as text.
    const CASE cases[] = {
        {"  a b \t\r\n\v\f", "a b"}, {"\n\nx", "x"}, {"x", "x"}, {"   ", ""}, {"", ""},
        {"\xa0x\xa0", "\xa0x\xa0"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.in);
        std::string buf = c.in;
        trim_whitespace(&buf[0]);
        EXPECT_EQ(c.out, std::string(buf.c_str()));
        std::string text = c.in;
        trim_whitespace(text);
        EXPECT_EQ(c.out, text);
    }
}

TEST(FindTextInLine, TakesTextUpToTheNextTag) {
    struct CASE {
        const char* line;
        const char* tag;
        // The size told to the function, which may be smaller than the real buffer of 64 bytes.
        size_t len;
        bool found;
        const char* value;
    };
    // With a length of 4, three bytes of "  abcdef" are kept, "  a", and trimming leaves "a".
    // Cutting before trimming is what makes the result so short. Entities in the value are decoded
    // as well.
    const CASE cases[] = {
        {"<soft_link>../../projects/x/img.vdi</soft_link>\n", "<soft_link>", 64, true,
         "../../projects/x/img.vdi"},
        {"junk <a> v &amp; w </a>", "<a>", 64, true, "v & w"},
        {"<a></a>", "<a>", 64, true, ""},
        {"<a>  abcdef</a>", "<a>", 4, true, "a"},  // cut to len - 1 bytes, then trimmed
        {"<a>no end tag", "<a>", 64, false, "untouched"},
        {"<b>x</b>", "<a>", 64, false, "untouched"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.line);
        // Without both tags the buffer must keep this marker.
        char buf[64] = "untouched";
        EXPECT_EQ(c.found, find_text_in_line(c.line, c.tag, buf, c.len));
        EXPECT_STREQ(c.value, buf);
    }
}

TEST(FindTextInLine, StringFormKeepsAtMost1023Characters) {
    std::string value = "untouched";
    std::string line = "<p>" + std::string(2000, 'x') + "</p>";
    // The 977 characters that don't fit are dropped without an error; the call still reports the
    // tag as found.
    EXPECT_TRUE(find_text_in_line(line.c_str(), "<p>", value));
    EXPECT_EQ(std::string(1023, 'x'), value);
    value = "untouched";
    EXPECT_FALSE(find_text_in_line("<p>open", "<p>", value));
    EXPECT_EQ("untouched", value);
}

TEST(FindBoolInText, ReadsSelfClosingAndIntegerForms) {
    struct CASE {
        const char* text;
        bool found;
        bool value;
    };
    // Text that is no number is found with the value false, while a number outside the 32-bit
    // range counts as not found. 4294967296 is 2^32, whose low 32 bits are all zero, so merely
    // cutting it down would wrongly give false. The name must match as a whole tag:
    // "suspend_networks" and the bare word don't count.
    const CASE cases[] = {
        {"<heartbeat/><suspend_network/>", true, true},
        {"<suspend_network />", true, true},
        {"<suspend_network>1</suspend_network>", true, true},
        {"<suspend_network>0x10</suspend_network>", true, true},
        {"<suspend_network> 0</suspend_network>", true, false},
        {"<suspend_network>junk</suspend_network>", true, false},
        {"<suspend_network>99999999999999999999</suspend_network>", false, false},
        {"<suspend_network>4294967296</suspend_network>", false, false},  // past 32 bits
        {"<suspend_network>-2147483648</suspend_network>", true, true},
        {"<suspend_networks>1</suspend_networks>", false, false},
        {"<x>suspend_network</x>", false, false},
        {"<heartbeat/>", false, false},
    };
    for (const CASE& c : cases) {
        // Both starting values are needed: a found flag must overwrite either one, and a missing
        // flag must leave either one alone.
        for (bool before : {false, true}) {
            SCOPED_TRACE(c.text);
            bool value = before;
            EXPECT_EQ(c.found, find_bool_in_text(c.text, "suspend_network", value));
            EXPECT_EQ(c.found ? c.value : before, value);
        }
    }
}

TEST(FindQuotedValue, CopiesBetweenTheQuotesAfterTheName) {
    struct CASE {
        const char* text;
        size_t len;
        const char* value;
    };
    // A length of 3 leaves room for two characters and the closing zero, so "home" becomes "ho".
    const CASE cases[] = {
        {"<venue name=\"home\">", 64, "home"}, {"<venue name=\"\">", 64, ""},
        {"<venue name=\"home\">", 3, "ho"},    {"<venue other=\"x\">", 64, ""},
        {"<venue name=\"open>", 64, ""},       {"<venue name=home>", 64, ""},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.text);
        // Unlike find_text_in_line(), a miss doesn't keep the old content: the buffer has to come
        // back empty.
        char buf[64] = "junk";
        find_quoted_value(c.text, "name", buf, c.len);
        EXPECT_STREQ(c.value, buf);
    }
}

TEST(CopyRawElement, CopiesUpToTheEndTagLine) {
    struct CASE {
        std::string after_start_tag;
        int result;
        std::string copy;
        std::string rest;  // what the file still holds afterwards
    };
    // After 253 characters the first 255-byte piece has room for only the "</" of the end tag;
    // "prefs>" falls into the next one.
    const std::string long_line(253, 'x');
    // The input starts right behind the start tag, which the function puts back at the front of
    // the copy. Whatever shares a line with the end tag is dropped, on both sides of it: "<a>1</a>
    // tail" and "more" appear neither in the copy nor in the rest.
    const CASE cases[] = {
        {"text after\n  <a>1</a>\n</prefs>\nrest", 0, "<prefs>\ntext after\n  <a>1</a>\n</prefs>\n",
         "rest"},
        {"\n<a>1</a> tail </prefs> more\nrest", 0, "<prefs>\n\n</prefs>\n", "rest"},
        {"</prefs>\n", 0, "<prefs>\n</prefs>\n", ""},
        {"<a>1</a>\n", ERR_XML_SYNTAX, "untouched", ""},
        // The end tag straddles two 255-byte pieces of one line and is not seen.
        {long_line + "</prefs>\n", ERR_XML_SYNTAX, "untouched", ""},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.after_start_tag.substr(0, 30));
        FILE* f = file_holding(c.after_start_tag);
        ASSERT_NE(nullptr, f);
        std::string copy = "untouched";
        EXPECT_EQ(c.result, copy_raw_element(f, "prefs", copy));
        EXPECT_EQ(c.copy, copy);
        char rest[64] = "";
        // At the end of the file fgets() returns null and the rest counts as empty.
        if (!fgets(rest, sizeof(rest), f))
            rest[0] = 0;
        EXPECT_EQ(c.rest, std::string(rest));
        fclose(f);
    }
}

// The scanner's form: the same copies, and its reader goes on right after the end tag's line.
TEST(CopyRawElement, ScannerFormCopiesTheSameAndReadsOnAfterIt) {
    std::string big;
    // Builds at least 1 MB of numbered elements, so a block that is lost or copied twice shows up
    // as a difference.
    for (int i = 0; big.size() < (1 << 20); ++i) big += "<s>" + std::to_string(i) + "</s>\n";
    // The text with a zero byte in it needs its length spelled out, because building a string from
    // a plain literal would stop at that byte.
    const std::string inputs[] = {
        "text after\n  <a>1</a>\n</prefs>\nrest\n",
        "\n<a>1</a> tail </prefs> more\nrest\n",
        "</prefs>\n",
        "<a>1</a>\n",
        std::string(253, 'x') + "</prefs>\n",
        std::string(600, 'y') + "\n" + std::string("a\0b</prefs>\n", 13) + "</prefs>\nrest\n",
        big + "</prefs>\nrest\n",
    };
    for (const std::string& input : inputs) {
        SCOPED_TRACE(input.substr(0, 30));
        FILE* f = file_holding(input);
        ASSERT_NE(nullptr, f);
        std::string expected;
        // No results are written out here: the FILE form sets the expected code, copy and next
        // line, and the scanner's form has to match all three.
        int expected_result = copy_raw_element(f, "prefs", expected);
        char expected_rest[64] = "";
        if (!fgets(expected_rest, sizeof(expected_rest), f))
            expected_rest[0] = 0;
        fclose(f);

        // Reads from the memory of `input`, which outlives it.
        TEXT_IO io(input.data(), input.size());
        char* copy = nullptr;
        EXPECT_EQ(expected_result, copy_raw_element(io, "prefs", copy));
        if (expected_result == 0) {
            ASSERT_NE(nullptr, copy);
            EXPECT_EQ(expected, std::string(copy));
        } else {
            EXPECT_EQ(nullptr, copy);  // untouched
        }
        // The copy comes from malloc(), so it goes back through free(), which accepts the null
        // left by a failed call.
        free(copy);
        char rest[64] = "";
        if (!io.read_line(rest, sizeof(rest)))
            rest[0] = 0;
        EXPECT_STREQ(expected_rest, rest);
    }
}

TEST(CopyRawElement, AnElementThatIsTheEarlierCopyIsNotCopiedAgain) {
    std::string big;
    for (int i = 0; big.size() < 100000; ++i) big += "<s>" + std::to_string(i) + "</s>\n";
    const std::string earlier = "<prefs>\n" + big + "</prefs>\n";
    struct CASE {
        const char* name;
        std::string input;  // after the start tag
        const char* previous;
        bool same;
    };
    const CASE cases[] = {
        {"the same", big + "</prefs>\nrest\n", earlier.c_str(), true},
        {"one byte changed", "<s>9</s>\n" + big.substr(9) + "</prefs>\n", earlier.c_str(), false},
        {"shorter", big.substr(0, 5000) + "</prefs>\n", earlier.c_str(), false},
        {"longer", big + "<t/>\n</prefs>\n", earlier.c_str(), false},
        {"none before", big + "</prefs>\n", nullptr, false},
        {"empty before", big + "</prefs>\n", "", false},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        TEXT_IO expected_io(c.input.data(), c.input.size());
        char* expected = nullptr;
        ASSERT_EQ(0, copy_raw_element(expected_io, "prefs", expected));

        TEXT_IO io(c.input.data(), c.input.size());
        char* copy = nullptr;
        bool same = !c.same;
        ASSERT_EQ(0, copy_raw_element(io, "prefs", copy, c.previous, same));
        EXPECT_EQ(c.same, same);
        if (c.same) {
            EXPECT_EQ(nullptr, copy);  // untouched: the earlier copy is the text
            EXPECT_STREQ(expected, c.previous);
        } else {
            ASSERT_NE(nullptr, copy);
            EXPECT_STREQ(expected, copy);
        }
        free(copy);
        free(expected);
    }
    // An element without its end tag is a syntax error, same or not.
    TEXT_IO io(big.data(), big.size());
    char* copy = nullptr;
    bool same = false;
    EXPECT_EQ(ERR_XML_SYNTAX, copy_raw_element(io, "prefs", copy, earlier.c_str(), same));
    EXPECT_EQ(nullptr, copy);
}

TEST(CopyRawElement, HeapFormHandsOverAMallocedString) {
    // The 600 characters are longer than one 255-byte piece, so the line must be put together from
    // several pieces without a break inside it.
    FILE* f = file_holding(std::string(600, 'y') + "\n</p>\n");
    char* copy = nullptr;
    ASSERT_EQ(0, copy_raw_element(f, "p", copy));
    ASSERT_NE(nullptr, copy);
    EXPECT_EQ("<p>\n" + std::string(600, 'y') + "\n</p>\n", std::string(copy));
    free(copy);
    fclose(f);
}

TEST(AppendToHeapString, GrowsFromNothing) {
    // A null pointer counts as an empty string. The function updates the pointer itself, since
    // growing the block may move it, so no copy of the old pointer may be kept across a call.
    char* str = nullptr;
    ASSERT_EQ(0, append_to_heap_string(str, "abc"));
    ASSERT_EQ(0, append_to_heap_string(str, ""));
    ASSERT_EQ(0, append_to_heap_string(str, std::string(1000, 'd').c_str()));
    EXPECT_EQ("abc" + std::string(1000, 'd'), std::string(str));
    free(str);
}

TEST(OpenFileRetrying, MissingFileForReadingFailsWithoutWaiting) {
    FAKE_CLOCK clock;
    FAKE_RANDOM random;
    // The highest random value would make a wait as long as it can get, so the empty list of
    // sleeps below can't come from a very short one.
    random.values = {RANDOM_MAX};
    TEMP_DIR dir;
    EXPECT_EQ(nullptr, open_file_retrying(dir.file("missing").c_str(), "r"));
    EXPECT_EQ(nullptr, open_file_retrying(dir.file("missing").c_str(), "rb"));
    EXPECT_TRUE(clock.sleeps.empty());
}

TEST(OpenFileRetrying, OpensCloseOnExec) {
    FAKE_CLOCK clock;
    TEMP_DIR dir;
    ASSERT_TRUE(dir.write("data", "abc"));
    // Both a newly created file and one that already exists are checked for the close-on-exec
    // flag.
    FILE* created = open_file_retrying(dir.file("new").c_str(), "w");
    ASSERT_NE(nullptr, created);
    EXPECT_TRUE(dir.exists("new"));
    FILE* read = open_file_retrying(dir.file("data").c_str(), "r");
    ASSERT_NE(nullptr, read);
    EXPECT_EQ('a', fgetc(read));
    EXPECT_FALSE(child_inherits(fileno(created)));
    EXPECT_FALSE(child_inherits(fileno(read)));
    EXPECT_TRUE(child_inherits(STDERR_FILENO));  // the check itself can see an open descriptor
    fclose(created);
    fclose(read);
    EXPECT_TRUE(clock.sleeps.empty());
}

TEST(OpenFileRetrying, FailedOpenWaitsOnceThenGivesUp) {
    TEMP_DIR dir;
    std::string locked = dir.file("locked");
    // Mode 0500 lets the owner list and enter the directory but not create files in it.
    ASSERT_EQ(0, mkdir(locked.c_str(), 0500));
    // A missing directory fails for everyone; a read-only one only when we are not root.
    std::vector<std::string> paths = {dir.file("missing/out")};
    if (geteuid() != 0)
        paths.push_back(locked + "/out");
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        // Made anew for each path, so the count of sleeps starts at zero.
        FAKE_CLOCK clock;
        FAKE_RANDOM random;
        random.values = {RANDOM_MAX / 4};
        EXPECT_EQ(nullptr, open_file_retrying(path.c_str(), "w"));
        ASSERT_EQ(1u, clock.sleeps.size());
        // The wait is the random value as a fraction of RANDOM_MAX, in seconds: a quarter gives
        // 0.25. The tolerance takes up the rounding of the integer division.
        EXPECT_NEAR(0.25, clock.sleeps[0], 1e-6);
    }
    chmod(locked.c_str(), 0700);
}

TEST(ReadSoftLinkedFile, ReadsWhatTheLogicalNameStandsFor) {
    FAKE_CLOCK clock;
    TEMP_DIR dir;
    // The soft links name their targets relative to the current directory, so the test has to run
    // inside the slot.
    SCOPED_CHDIR in_slot(dir.path);
    ASSERT_TRUE(dir.write("job.xml", "<vbox_job>\n</vbox_job>\n"));
    ASSERT_TRUE(dir.write("link", "<soft_link>job.xml</soft_link>\n"));
    ASSERT_TRUE(dir.write("dangling", "<soft_link>gone.xml</soft_link>\n"));
    ASSERT_TRUE(dir.write("big", std::string(5000, 'b')));
    ASSERT_TRUE(dir.write("empty", ""));
    ASSERT_EQ(0, symlink("link", "symbolic"));
    struct CASE {
        const char* name;
        int result;
        const char* path;
        std::string content;  // "untouched" on failure
    };
    // The path names the file that was tried last, also on failure: "dangling" reports "gone.xml",
    // the target that could not be opened, rather than the link. The content is only replaced on
    // success.
    const CASE cases[] = {
        {"job.xml", 0, "job.xml", "<vbox_job>\n</vbox_job>\n"},
        {"link", 0, "job.xml", "<vbox_job>\n</vbox_job>\n"},
        // A symbolic link is read as it is, even when it leads to a soft-link file.
        {"symbolic", 0, "symbolic", "<soft_link>job.xml</soft_link>\n"},
        {"empty", 0, "empty", ""},
        {"missing", ERR_FOPEN, "missing", "untouched"},
        {"dangling", ERR_FOPEN, "gone.xml", "untouched"},
        {"big", ERR_FILE_TOO_BIG, "big", "untouched"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = "junk", content = "untouched";
        EXPECT_EQ(c.result, read_soft_linked_file(c.name, path, content, 4096));
        EXPECT_EQ(c.path, path);
        EXPECT_EQ(c.content, content);
    }
    std::string path, content;
    EXPECT_EQ(0, read_soft_linked_file("big", path, content, 5000));  // exactly the limit
    EXPECT_EQ(std::string(5000, 'b'), content);
    EXPECT_EQ(ERR_NULL_POINTER, read_soft_linked_file(nullptr, path, content, 10));
    EXPECT_TRUE(clock.sleeps.empty());  // missing files are given up at once
}

TEST(ResolveSoftLink, FollowsSoftLinkFilesOnly) {
    TEMP_DIR dir;
    SCOPED_CHDIR in_slot(dir.path);
    ASSERT_TRUE(dir.write("link", "<soft_link>../../projects/p/disk.vdi</soft_link>\nmore\n"));
    ASSERT_TRUE(dir.write("spaced", "<soft_link>  a&amp;b.vdi </soft_link>\n"));
    ASSERT_TRUE(dir.write("data", "<vbox_job>\n<soft_link>x</soft_link>\n"));
    ASSERT_TRUE(dir.write("open", "<soft_link>../x.vdi\n</soft_link>\n"));
    // A soft-link file in its own right: if the symbolic link to it were followed, "symbolic"
    // would resolve to "elsewhere".
    ASSERT_TRUE(dir.write("target", "<soft_link>elsewhere</soft_link>\n"));
    ASSERT_EQ(0, symlink("target", "symbolic"));
    struct CASE {
        const char* name;
        const char* resolved;
    };
    // Only the first line decides, so the tag on the second line of "data" doesn't make it a link.
    // A name that is no link, or doesn't exist, resolves to itself with result 0.
    const CASE cases[] = {
        {"link", "../../projects/p/disk.vdi"},
        {"data", "data"},
        {"missing", "missing"},
        {"spaced", "a&b.vdi"},
        {"open", "open"},  // the end tag is not on the first line
        {"symbolic", "symbolic"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        char out[256] = "junk";
        EXPECT_EQ(0, resolve_soft_link(c.name, out, sizeof(out)));
        EXPECT_STREQ(c.resolved, out);
        std::string string_out;
        EXPECT_EQ(0, resolve_soft_link(c.name, string_out));
        EXPECT_EQ(string_out, std::string(out));
    }
    // Room for seven characters and the closing zero: the longer target is cut to "../../p", and
    // the call still returns 0.
    char out[8];
    EXPECT_EQ(0, resolve_soft_link("link", out, sizeof(out)));
    EXPECT_STREQ("../../p", out);
    EXPECT_EQ(ERR_NULL_POINTER, resolve_soft_link(nullptr, out, sizeof(out)));
    std::string s;
    EXPECT_EQ(ERR_NULL_POINTER, resolve_soft_link(nullptr, s));
}
