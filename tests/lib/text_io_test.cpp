/*
 * Compares TEXT_IO with the C library's stream functions, reading from a FILE and from a text in
 * memory. Lines go into buffers of different sizes, bytes are read and pushed back, and formatted
 * output is read back through the stream. Each test that opens a FILE closes it itself once the
 * TEXT_IO over it has done its work.
 */
#include "lib/text_io.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/lib/lib_test_helpers.h"

TEST(TextIo, ReadsLinesLikeFgets) {
    FILE* f = file_holding("abcdefg\nxy");
    TEXT_IO io(f);
    char buf[5];
    std::vector<std::string> lines;
    while (io.read_line(buf, sizeof(buf))) lines.push_back(buf);
    // Five bytes hold four characters and the terminator, so the first line arrives in two pieces.
    EXPECT_EQ((std::vector<std::string>{"abcd", "efg\n", "xy"}), lines);
    fclose(f);
}

TEST(TextIo, ReadsAndPushesBackBytes) {
    FILE* f = file_holding("<\xff");
    TEXT_IO io(f);
    EXPECT_EQ('<', io.read_byte());
    io.unread_byte('<');
    EXPECT_EQ('<', io.read_byte());
    // The byte 0xff must come back as 255, which keeps it apart from the negative EOF.
    EXPECT_EQ(0xff, io.read_byte());
    EXPECT_EQ(EOF, io.read_byte());
    fclose(f);
}

TEST(TextIo, PrintsFormattedText) {
    FILE* f = tmpfile();
    TEXT_IO io(f);
    // The tag line counts 18 characters and the "x" makes 19; fgets below stops at the line feed,
    // so only this count covers the "x".
    EXPECT_EQ(19, io.print("<port>%d</port>\n%s", 8080, "x"));
    rewind(f);
    char buf[64] = "";
    ASSERT_NE(nullptr, fgets(buf, sizeof(buf), f));
    EXPECT_STREQ("<port>8080</port>\n", buf);
    fclose(f);
}

TEST(TextIo, ReadsATextInMemoryTheSameWay) {
    const std::string text = "ab\ncd";
    TEXT_IO io(text.data(), text.size());
    EXPECT_EQ('a', io.read_byte());
    io.unread_byte('a');
    char buf[8];
    ASSERT_NE(nullptr, io.read_line(buf, sizeof(buf)));
    EXPECT_STREQ("ab\n", buf);
    EXPECT_EQ('c', io.read_byte());
    io.unread_byte('x');  // a byte that was not there comes first, then the rest
    EXPECT_EQ('x', io.read_byte());
    EXPECT_EQ('d', io.read_byte());
    EXPECT_EQ(EOF, io.read_byte());
    EXPECT_EQ(nullptr, io.read_line(buf, sizeof(buf)));
}

// A file is read in blocks: lines that cross from one block into the next read as fgets reads
// them, and a byte pushed back at a block's start comes back.
TEST(TextIo, LinesCrossBlocksAsWithFgets) {
    std::string text;
    // Line lengths run from 0 to 599, so lines above 255 characters are handed out in pieces, and
    // 200000 bytes cross three block ends.
    for (int i = 0; text.size() < 200000; ++i) text += std::string(i % 600, 'a' + i % 26) + "\n";
    text += "no line feed at the end";
    FILE* ours = file_holding(text);
    FILE* theirs = file_holding(text);
    TEXT_IO io(ours);
    char a[256], b[256];
    size_t lines = 0;
    for (;;) {
        char* mine = io.read_line(a, sizeof(a));
        char* expected = fgets(b, sizeof(b), theirs);
        ASSERT_EQ(expected == nullptr, mine == nullptr) << "line " << lines;
        if (!expected)
            break;
        ASSERT_STREQ(b, a) << "line " << lines;
        ++lines;
    }
    EXPECT_GT(lines, 400u);
    fclose(ours);
    fclose(theirs);

    FILE* f = file_holding(std::string(65536, 'x') + "yz");
    TEXT_IO blocks(f);
    for (int i = 0; i < 65536; ++i) blocks.read_byte();
    EXPECT_EQ('y', blocks.read_byte());  // the first byte of the second block
    blocks.unread_byte('y');
    EXPECT_EQ('y', blocks.read_byte());
    EXPECT_EQ('z', blocks.read_byte());
    EXPECT_EQ(EOF, blocks.read_byte());
    fclose(f);
}
