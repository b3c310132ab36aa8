#include "lib/text_io.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/lib/lib_test_helpers.h"

TEST(TextIo, ReadsLinesLikeFgets) {
    FILE* f = file_holding("abcdefg\nxy");
    TEXT_IO io(f);
    char buf[5];
    std::vector<std::string> lines;
    while (io.read_line(buf, sizeof(buf))) lines.push_back(buf);
    EXPECT_EQ((std::vector<std::string>{"abcd", "efg\n", "xy"}), lines);
    fclose(f);
}

TEST(TextIo, ReadsAndPushesBackBytes) {
    FILE* f = file_holding("<\xff");
    TEXT_IO io(f);
    EXPECT_EQ('<', io.read_byte());
    io.unread_byte('<');
    EXPECT_EQ('<', io.read_byte());
    EXPECT_EQ(0xff, io.read_byte());
    EXPECT_EQ(EOF, io.read_byte());
    fclose(f);
}

TEST(TextIo, PrintsFormattedText) {
    FILE* f = tmpfile();
    TEXT_IO io(f);
    EXPECT_EQ(19, io.print("<port>%d</port>\n%s", 8080, "x"));
    rewind(f);
    char buf[64] = "";
    ASSERT_NE(nullptr, fgets(buf, sizeof(buf), f));
    EXPECT_STREQ("<port>8080</port>\n", buf);
    fclose(f);
}
