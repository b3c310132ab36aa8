#include "sim/client/client_run.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "tests/support/temp_dir.h"

namespace {

// What the job leaves in the slot is read whole, and odd files never make the client wait.
TEST(ReadSlotFile, ReadsRegularFilesAndRefusesOthersWithoutBlocking) {
    TEMP_DIR dir("client-run");
    ASSERT_TRUE(dir.write("plain", std::string("a\0b\n", 4)));
    ASSERT_TRUE(dir.write("empty", ""));
    ASSERT_EQ(0, mkfifo(dir.file("fifo").c_str(), 0600));
    ASSERT_EQ(0, mkdir(dir.file("dir").c_str(), 0700));
    struct CASE {
        const char* name;
        SLOT_FILE_RESULT result;
        std::string contents;  // what `out` holds afterwards
    };
    const CASE cases[] = {
        {"plain", SLOT_FILE_READ, std::string("a\0b\n", 4)},
        {"empty", SLOT_FILE_READ, ""},
        {"missing", SLOT_FILE_MISSING, "untouched"},
        {"fifo", SLOT_FILE_UNREADABLE, "untouched"},
        {"dir", SLOT_FILE_UNREADABLE, "untouched"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = "untouched";
        EXPECT_EQ(c.result, read_slot_file(dir.file(c.name), out));
        EXPECT_EQ(c.contents, out);
    }
}

}  // namespace
