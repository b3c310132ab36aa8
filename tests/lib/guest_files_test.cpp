#include "lib/guest_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "lib/error_numbers.h"
#include "tests/support/temp_dir.h"

namespace {

// Two files are made around this limit: "exact" with 65536 bytes must still be read, "over" with
// 65537 must be refused.
constexpr size_t BOUND = 64 * 1024;

// A slot whose "shared" folder holds what a hostile guest can make of it, next to a secret of
// the slot's own.
struct GUEST_FOLDER {
    // Has to stay ahead of `shared`: members are initialised in the order they are declared, and
    // the path of `shared` is taken from `slot`.
    TEMP_DIR slot{"guest-files"};
    std::string shared = slot.file("shared");

    // Uses the EXPECT forms because gtest's ASSERT forms can't stand in a constructor; a failed
    // step is reported and the set-up goes on. Folders are made before the files that go into
    // them.
    GUEST_FOLDER() {
        EXPECT_TRUE(slot.write("init_data.xml", "<authenticator>SECRET</authenticator>"));
        EXPECT_EQ(0, mkdir(shared.c_str(), 0700));
        EXPECT_EQ(0, mkdir((shared + "/sub").c_str(), 0700));
        EXPECT_EQ(0, mkdir((shared + "/sub/inner").c_str(), 0700));
        EXPECT_TRUE(slot.write("shared/trigger.txt", "<result>42</result>"));
        EXPECT_TRUE(slot.write("shared/sub/file.txt", "in sub"));
        EXPECT_TRUE(slot.write("shared/exact", std::string(BOUND, 'x')));
        EXPECT_TRUE(slot.write("shared/over", std::string(BOUND + 1, 'x')));
        EXPECT_EQ(0, mkfifo((shared + "/fifo").c_str(), 0600));
        // A 10 GB file that takes no room on disk.
        int fd = open((shared + "/sparse").c_str(), O_WRONLY | O_CREAT, 0600);
        // Setting the length writes no data. The size is past 32 bits, so it also tests that the
        // bound holds for lengths an int can't carry.
        EXPECT_EQ(0, ftruncate(fd, 10000000000LL));
        close(fd);
        link_to("..", "up");
        // Goes down one level and up one, so it ends at the shared folder itself: ".." in a target
        // is fine as long as it doesn't climb out.
        link_to("sub/..", "here");
        link_to("sub/../..", "escape");
        // Two levels down and three up end one level above the shared folder, where the secret
        // lies.
        link_to("sub/inner/../../../init_data.xml", "sneak");
        link_to(slot.file("init_data.xml"), "absolute");
        link_to(shared + "/trigger.txt", "absolute_inside");
        link_to("sub/file.txt", "inside");
        link_to("sub", "sub_link");
        link_to("../init_data.xml", "victim");
        link_to("nothing", "dangling");
        link_to("loop", "loop");
        link_to("fifo", "fifo_link");
    }
    // symlink() stores the target as plain text without looking it up, so dangling and looping
    // links can be made. Relative targets count from the shared folder, where the link lies.
    void link_to(const std::string& target, const std::string& name) {
        EXPECT_EQ(0, symlink(target.c_str(), (shared + "/" + name).c_str())) << name;
    }
};

}  // namespace

TEST(ReadGuestFile, ReadsOnlyRegularFilesInsideTheFolderWithinTheBound) {
    GUEST_FOLDER folder;
    struct CASE {
        const char* name;
        int result;
        std::string text;
    };
    const CASE cases[] = {
        {"trigger.txt", 0, "<result>42</result>"},
        {"./sub/../trigger.txt", 0, "<result>42</result>"},
        {"sub//file.txt", 0, "in sub"},
        {"inside", 0, "in sub"},             // a link that stays inside is followed
        {"sub_link/file.txt", 0, "in sub"},  // also on the way
        {"here/trigger.txt", 0, "<result>42</result>"},
        {"exact", 0, std::string(BOUND, 'x')},
        {"", ERR_BAD_FILENAME, ""},
        {"/etc/passwd", ERR_BAD_FILENAME, ""},
        {"../init_data.xml", ERR_BAD_FILENAME, ""},
        {"sub/../../init_data.xml", ERR_BAD_FILENAME, ""},
        {"up/init_data.xml", ERR_BAD_FILENAME, ""},
        {"escape/init_data.xml", ERR_BAD_FILENAME, ""},
        {"sneak", ERR_BAD_FILENAME, ""},
        {"victim", ERR_BAD_FILENAME, ""},
        {"absolute", ERR_BAD_FILENAME, ""},
        {"absolute_inside", ERR_BAD_FILENAME, ""},  // absolute targets are refused, too
        {"loop", ERR_BAD_FILENAME, ""},
        {"missing.txt", ERR_FILE_MISSING, ""},
        {"nodir/file.txt", ERR_FILE_MISSING, ""},
        {"trigger.txt/file.txt", ERR_FILE_MISSING, ""},
        {"dangling", ERR_FILE_MISSING, ""},
        {"fifo", ERR_BAD_FILE_FORMAT, ""},  // no writer: opening it would block
        {"fifo_link", ERR_BAD_FILE_FORMAT, ""},
        {"sub", ERR_BAD_FILE_FORMAT, ""},
        {"sub/..", ERR_BAD_FILE_FORMAT, ""},
        {".", ERR_BAD_FILE_FORMAT, ""},
        {"over", ERR_FILE_TOO_BIG, ""},
        {"sparse", ERR_FILE_TOO_BIG, ""},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = "untouched";
        EXPECT_EQ(c.result, read_guest_file(folder.shared, c.name, BOUND, out));
        EXPECT_EQ(c.result == 0 ? c.text : "untouched", out);
    }
    std::string out;
    // A folder that doesn't exist gives the same result as a missing file.
    EXPECT_EQ(ERR_FILE_MISSING,
              read_guest_file(folder.slot.file("none"), "trigger.txt", BOUND, out));
}

TEST(OpenGuestFile, GivesACloseOnExecDescriptorOfTheFile) {
    GUEST_FOLDER folder;
    int fd = -1;
    ASSERT_EQ(0, open_guest_file(folder.shared, "sub_link/file.txt", 100, fd));
    char buf[16];
    // "in sub" has six bytes, so the descriptor stands at the start of the file.
    EXPECT_EQ(6, read(fd, buf, sizeof(buf)));
    EXPECT_EQ(FD_CLOEXEC, fcntl(fd, F_GETFD) & FD_CLOEXEC);
    close(fd);
    fd = -1;
    // The file holds 19 bytes, well over the limit of 5 given here.
    EXPECT_EQ(ERR_FILE_TOO_BIG, open_guest_file(folder.shared, "trigger.txt", 5, fd));
    EXPECT_EQ(ERR_BAD_FILE_FORMAT, open_guest_file(folder.shared, "fifo", 5, fd));
    // Neither of the two refused calls may store a descriptor.
    EXPECT_EQ(-1, fd);
}

TEST(ResolveGuestPath, GivesThePathInsideTheFolderOrRefuses) {
    GUEST_FOLDER folder;
    struct CASE {
        const char* name;
        int result;
        std::string path;  // after the folder
    };
    // In the fifth case "here" leads back to the folder, "sub" goes down, "." stays, "inner" goes
    // down and ".." comes back up, which leaves "/sub".
    const CASE cases[] = {
        {"trigger.txt", 0, "/trigger.txt"},
        {"inside", 0, "/sub/file.txt"},
        {"sub_link/new.txt", 0, "/sub/new.txt"},  // the last one need not exist
        {"dangling", 0, "/nothing"},
        {"here/sub/./inner/..", 0, "/sub"},
        {"up/init_data.xml", ERR_BAD_FILENAME, ""},
        {"../x", ERR_BAD_FILENAME, ""},
        {"/tmp/x", ERR_BAD_FILENAME, ""},
        {"nodir/new.txt", ERR_FILE_MISSING, ""},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = "untouched";
        EXPECT_EQ(c.result, resolve_guest_path(folder.shared, c.name, path));
        EXPECT_EQ(c.result == 0 ? folder.shared + c.path : "untouched", path);
    }
}

TEST(RemoveGuestFile, RemovesTheNameInsideTheFolderNeverALinksTarget) {
    GUEST_FOLDER folder;
    struct CASE {
        const char* name;
        int result;
        const char* gone;  // inside the slot; nullptr: nothing to check
    };
    // The cases share one folder, so their order matters: "sub_link/file.txt" needs the link that
    // the next case removes. A name that is already missing counts as removed and gives 0.
    const CASE cases[] = {
        {"trigger.txt", 0, "shared/trigger.txt"},
        {"victim", 0, "shared/victim"},  // the link, not the slot's init_data.xml
        {"dangling", 0, "shared/dangling"},
        {"fifo", 0, "shared/fifo"},
        {"sub_link/file.txt", 0, "shared/sub/file.txt"},
        {"sub_link", 0, "shared/sub_link"},
        {"missing.txt", 0, nullptr},
        {"nodir/file.txt", 0, nullptr},
        {"../init_data.xml", ERR_BAD_FILENAME, nullptr},
        {"up/init_data.xml", ERR_BAD_FILENAME, nullptr},
        {"/etc/passwd", ERR_BAD_FILENAME, nullptr},
        {"sub", ERR_UNLINK, nullptr},
        {"sub/inner/..", ERR_UNLINK, nullptr},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.result, remove_guest_file(folder.shared, c.name));
        if (c.gone) {
            // lstat() looks at the name itself. stat() would follow it and fail for a dangling
            // link even if the link were still there.
            struct stat st;
            EXPECT_NE(0, lstat(folder.slot.file(c.gone).c_str(), &st));
        }
    }
    EXPECT_EQ("<authenticator>SECRET</authenticator>", folder.slot.read("init_data.xml"));
    EXPECT_TRUE(folder.slot.exists("shared/sub/inner"));
    // Unlike a missing name, a missing folder is an error.
    EXPECT_EQ(ERR_FILE_MISSING, remove_guest_file(folder.slot.file("none"), "x"));
}

TEST(GuestFileExists, SeesWhatIsInsideTheFolderOnly) {
    GUEST_FOLDER folder;
    struct CASE {
        const char* name;
        bool there;
    };
    const CASE cases[] = {
        {"trigger.txt", true},
        {"sub", true},
        {"fifo", true},
        {"inside", true},
        {"sub_link/file.txt", true},
        {"missing", false},
        {"dangling", false},
        {"sneak", false},  // the slot's own file, through a link that leaves the folder
        {"victim", false},
        {"absolute", false},
        {"../init_data.xml", false},
        {"loop", false},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.there, guest_file_exists(folder.shared, c.name));
    }
}

TEST(ReadGuestFileTail, ReadsTheLastBytesOfARegularFileInsideTheFolder) {
    GUEST_FOLDER folder;
    struct CASE {
        const char* name;
        int result;
        std::string text;  // what `out` holds after the call; "kept" when untouched
    };
    const CASE cases[] = {
        {"trigger.txt", 0, ">42</result>"},  // the last 12 bytes
        {"sub/file.txt", 0, "in sub"},       // shorter than the tail: all of it
        {"sparse", 0, std::string(12, '\0')}, {"fifo", ERR_BAD_FILE_FORMAT, "kept"},
        {"sneak", ERR_BAD_FILENAME, "kept"},  {"missing", ERR_FILE_MISSING, "kept"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = "kept";
        EXPECT_EQ(c.result, read_guest_file_tail(folder.shared, c.name, 12, out));
        EXPECT_EQ(c.text, out);
    }
}

TEST(GuestFileHasStamp, MatchesOnlyTheVeryFileReadAndUnchanged) {
    GUEST_FOLDER folder;
    std::string out;
    GUEST_FILE_STAMP stamp;
    ASSERT_EQ(0, read_guest_file_tail(folder.shared, "trigger.txt", 12, out, &stamp));
    EXPECT_TRUE(guest_file_has_stamp(folder.shared, "trigger.txt", stamp));
    EXPECT_FALSE(guest_file_has_stamp(folder.shared, "trigger.txt", GUEST_FILE_STAMP()));
    // Other names: another file, nothing, not a regular file, a name that is not one.
    for (const char* name : {"sub/file.txt", "missing", "fifo", "sneak", "", "/trigger.txt"}) {
        EXPECT_FALSE(guest_file_has_stamp(folder.shared, name, stamp)) << name;
    }
    // Changed in place, then replaced by a file of the same contents.
    ASSERT_TRUE(folder.slot.write("shared/trigger.txt", "<result>43</result>!"));
    EXPECT_FALSE(guest_file_has_stamp(folder.shared, "trigger.txt", stamp));
    ASSERT_EQ(0, read_guest_file_tail(folder.shared, "trigger.txt", 12, out, &stamp));
    ASSERT_TRUE(folder.slot.write("shared/copy.txt", "<result>43</result>!"));
    ASSERT_EQ(
        0, rename((folder.shared + "/copy.txt").c_str(), (folder.shared + "/trigger.txt").c_str()));
    EXPECT_FALSE(guest_file_has_stamp(folder.shared, "trigger.txt", stamp));
}
