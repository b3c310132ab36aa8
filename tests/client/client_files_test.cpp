#include "sim/client/client_files.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "sim/client/client_result.h"
#include "tests/support/temp_dir.h"

namespace {

// What the job leaves in the slot is read whole, and odd files never make the client wait.
TEST(ReadSlotFile, ReadsRegularFilesAndRefusesOthersWithoutBlocking) {
    TEMP_DIR dir("client-files");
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

// A taken trickle_up.xml leaves the slot whatever it is, so that the job can write the next one;
// only a directory in its place stays.
TEST(TakeSlotFile, ReadsAndRemovesWhatIsThere) {
    TEMP_DIR dir("client-files");
    ASSERT_TRUE(dir.write("plain", "<variety>v</variety>\nm"));
    ASSERT_EQ(0, mkfifo(dir.file("fifo").c_str(), 0600));
    ASSERT_EQ(0, mkdir(dir.file("dir").c_str(), 0700));
    struct CASE {
        const char* name;
        SLOT_FILE_RESULT read;
        std::string contents;
        bool removed;
    };
    const CASE cases[] = {
        {"plain", SLOT_FILE_READ, "<variety>v</variety>\nm", true},
        {"missing", SLOT_FILE_MISSING, "", false},
        {"fifo", SLOT_FILE_UNREADABLE, "", true},
        {"dir", SLOT_FILE_UNREADABLE, "", false},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        TAKEN_FILE taken = take_slot_file(dir.file(c.name));
        EXPECT_EQ(c.read, taken.read);
        EXPECT_EQ(c.contents, taken.contents);
        EXPECT_EQ(c.removed, taken.removed);
        EXPECT_EQ(c.name == std::string("dir"), dir.exists(c.name));
    }
}

TEST(ReplaceSlotFile, ReplacesTheFileWholeForItsOwnerOnly) {
    TEMP_DIR dir("client-files");
    ASSERT_TRUE(dir.write("init_data.xml", "old contents, longer than the new ones"));
    ASSERT_EQ(0, chmod(dir.file("init_data.xml").c_str(), 0644));
    ASSERT_EQ(0, replace_slot_file(dir.file("init_data.xml"), "new"));
    EXPECT_EQ("new", dir.read("init_data.xml"));
    struct stat st;
    ASSERT_EQ(0, stat(dir.file("init_data.xml").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    EXPECT_FALSE(dir.exists("init_data.xml.tmp"));

    EXPECT_EQ(CLIENT_SETUP_FAILED, replace_slot_file(dir.file("no_such_dir/init_data.xml"), "x"));
    EXPECT_EQ(ENOENT, errno);
    // A directory in the way of the rename stays as it was, and no temporary is left behind.
    ASSERT_EQ(0, mkdir(dir.file("blocked").c_str(), 0700));
    ASSERT_TRUE(dir.write("blocked/x", "x"));
    EXPECT_EQ(CLIENT_SETUP_FAILED, replace_slot_file(dir.file("blocked"), "x"));
    EXPECT_FALSE(dir.exists("blocked.tmp"));
    EXPECT_EQ("x", dir.read("blocked/x"));
}

}  // namespace
