#include "lib/file_helpers.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>

#include "lib/error_numbers.h"
#include "tests/lib/lib_test_helpers.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"

namespace {

// Gives an empty set for a directory that cannot be opened, which differs from any listing the
// tests expect.
std::set<std::string> names_in(const std::string& dir) {
    std::set<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (!d)
        return names;
    while (struct dirent* de = readdir(d)) {
        // strcmp is nonzero for different strings, so this keeps whatever is neither "." nor "..".
        if (strcmp(de->d_name, ".") && strcmp(de->d_name, ".."))
            names.insert(de->d_name);
    }
    closedir(d);
    return names;
}

// Follows links and drops the file type, keeping the permission, set-id and sticky bits. A path
// that cannot be examined gives 0.
mode_t mode_of(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// A byte pattern that shows misplaced blocks: every position holds a different-looking value.
std::string pattern(size_t n) {
    std::string s(n, 0);
    // Steps of 7 alone would repeat every 26 bytes; i / 251 moves the letters on by one after each
    // 251. Index 0 gives 'A' and 1 gives 'H'; index 251 gives (1757 + 1) % 26 = 16, 'Q', where it
    // would have been 'P'.
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('A' + (i * 7 + i / 251) % 26);
    return s;
}

// Runs `attempt` in a child whose files may not grow beyond 1000 bytes, so that its writes fall
// short; the child exits 0 when `attempt` returns true. `status` is the child's wait status.
void run_with_small_file_limit(const std::function<bool()>& attempt, int& status) {
    // The limit holds for a whole process and a lowered hard limit cannot be raised again without
    // privilege, so it is set in a child only.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // By default this signal ends the process at the limit; ignored, it lets the write fail
        // with an error that the helper can report.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {1000, 1000};
        setrlimit(RLIMIT_FSIZE, &limit);
        // _exit skips the exit handlers and does not flush the stdio buffers copied from the
        // parent.
        _exit(attempt() ? 0 : 1);
    }
    ASSERT_EQ(child, waitpid(child, &status, 0));
}

}  // namespace

TEST(PathTests, TellFilesDirectoriesAndLinksApart) {
    TEMP_DIR dir;
    ASSERT_TRUE(dir.write("file", "x"));
    ASSERT_EQ(0, symlink(dir.file("file").c_str(), dir.file("link").c_str()));
    ASSERT_EQ(0, symlink(dir.file("gone").c_str(), dir.file("dangling").c_str()));
    ASSERT_EQ(0, symlink(dir.path.c_str(), dir.file("dirlink").c_str()));
    struct CASE {
        std::string name;
        bool exists, is_dir, is_symlink;
    };
    // The empty name stands for the temporary directory itself. The dangling link shows the
    // difference between the tests: `path_exists` and `path_is_dir` follow links,
    // `path_is_symlink` looks at the link.
    const CASE cases[] = {
        {"file", true, false, false},     {"", true, true, false},
        {"link", true, false, true},      {"dirlink", true, true, true},
        {"dangling", false, false, true}, {"missing", false, false, false},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = c.name.empty() ? dir.path : dir.file(c.name);
        EXPECT_EQ(c.exists, path_exists(path.c_str()));
        EXPECT_EQ(c.is_dir, path_is_dir(path.c_str()));
        EXPECT_EQ(c.is_symlink, path_is_symlink(path.c_str()));
    }
}

TEST(PathSize, GivesBytesOrNotFound) {
    TEMP_DIR dir;
    ASSERT_TRUE(dir.write("ten", "0123456789"));
    double size = -1;
    EXPECT_EQ(0, path_size(dir.file("ten").c_str(), size));
    EXPECT_EQ(10, size);
    // A value no file can have, to show that a failed call leaves `size` alone.
    size = -1;
    EXPECT_EQ(ERR_NOT_FOUND, path_size(dir.file("missing").c_str(), size));
    EXPECT_EQ(-1, size);
}

TEST(CreateDir, MakesOneLevelWithFixedMode) {
    TEMP_DIR dir;
    // With this mask a plain mkdir with 0771 would give 0700, so the 0771 expected below shows
    // that the mode does not depend on the caller's mask.
    mode_t old_mask = umask(077);
    EXPECT_EQ(0, create_dir(dir.file("shared").c_str()));
    // The mask belongs to the whole process; put it back before other tests create files.
    umask(old_mask);
    EXPECT_TRUE(path_is_dir(dir.file("shared").c_str()));
    EXPECT_EQ(0771u, mode_of(dir.file("shared")));

    // A directory that is already there counts as success and keeps its own mode.
    ASSERT_EQ(0, mkdir(dir.file("mine").c_str(), 0700));
    EXPECT_EQ(0, create_dir(dir.file("mine").c_str()));
    EXPECT_EQ(0700u, mode_of(dir.file("mine")));

    // Missing parents are not created, and a plain file with the name does not pass for the
    // directory.
    EXPECT_EQ(ERR_MKDIR, create_dir(dir.file("no/parent").c_str()));
    ASSERT_TRUE(dir.write("plain", ""));
    EXPECT_EQ(ERR_MKDIR, create_dir(dir.file("plain").c_str()));
}

TEST(RemoveFileRetrying, DeletesOrReportsAfterFiveSeconds) {
    FAKE_CLOCK clock;
    FAKE_RANDOM random;
    random.values = {RANDOM_MAX};  // every wait is the longest, two seconds
    TEMP_DIR dir;
    EXPECT_EQ(0, remove_file_retrying(dir.file("missing").c_str()));
    ASSERT_TRUE(dir.write("file", "x"));
    EXPECT_EQ(0, remove_file_retrying(dir.file("file").c_str()));
    EXPECT_FALSE(dir.exists("file"));
    // A link goes itself, dangling or not; its target stays.
    ASSERT_TRUE(dir.write("target", "x"));
    ASSERT_EQ(0, symlink("missing", dir.file("dangling").c_str()));
    ASSERT_EQ(0, symlink("target", dir.file("link").c_str()));
    for (const char* link : {"dangling", "link"}) {
        SCOPED_TRACE(link);
        EXPECT_EQ(0, remove_file_retrying(dir.file(link).c_str()));
        EXPECT_FALSE(path_is_symlink(dir.file(link).c_str()));
    }
    EXPECT_TRUE(dir.exists("target"));
    // None of the deletions so far had to wait, the missing file included.
    EXPECT_TRUE(clock.sleeps.empty());

    // unlink never removes a directory, for root neither.
    std::string stubborn = dir.file("stubborn");
    ASSERT_EQ(0, mkdir(stubborn.c_str(), 0700));
    // Emptied first, so that the name found below must come from this call.
    tavro_failed_file[0] = 0;
    EXPECT_EQ(ERR_UNLINK, remove_file_retrying(stubborn.c_str()));
    // After 2 and 4 seconds there is time for another try; after the third wait 6 have passed and
    // it gives up.
    EXPECT_EQ((std::vector<double>{2, 2, 2}), clock.sleeps);  // until 5 s have passed
    EXPECT_STREQ(stubborn.c_str(), tavro_failed_file);
}

TEST(RemoveFileRetrying, SomeoneElseDeletingTheFileCountsAsSuccess) {
    // While we wait, another process removes what we failed to delete.
    struct CLEANING_CLOCK : FAKE_CLOCK {
        std::string path;
        void sleep(double seconds) override {
            // The base class records the wait and moves the time on, which the count of sleeps
            // below relies on.
            FAKE_CLOCK::sleep(seconds);
            rmdir(path.c_str());
        }
    } clock;
    FAKE_RANDOM random;
    random.values = {RANDOM_MAX};
    TEMP_DIR dir;
    clock.path = dir.file("taken");
    // A directory makes the first unlink fail; the clock's rmdir then removes it during the first
    // wait, so the next try finds nothing and succeeds.
    ASSERT_EQ(0, mkdir(clock.path.c_str(), 0700));
    EXPECT_EQ(0, remove_file_retrying(clock.path.c_str()));
    EXPECT_EQ(1u, clock.sleeps.size());
}

TEST(CopyFileKeepingOwner, CopiesContentsOwnerAndMode) {
    TEMP_DIR dir;
    const std::string big = pattern(200000);  // several copy blocks and a partial one
    ASSERT_TRUE(dir.write("big", big));
    ASSERT_TRUE(dir.write("empty", ""));
    ASSERT_TRUE(dir.write("old", "previous contents that are longer"));
    ASSERT_EQ(0, chmod(dir.file("big").c_str(), 0640));
    ASSERT_EQ(0, chmod(dir.file("old").c_str(), 0666));
    // Only with another owner on the source does the comparison of uid and gid below say much;
    // otherwise both files belong to the user running the test.
    if (geteuid() == 0) {
        ASSERT_EQ(0, chown(dir.file("big").c_str(), 1234, 2345));  // root can give a copy away
    }

    // The destination is longer-lived and has mode 0666, yet must end with the source's contents
    // and its mode 0640.
    EXPECT_EQ(0, copy_file_keeping_owner(dir.file("big").c_str(), dir.file("old").c_str()));
    EXPECT_EQ(big, dir.read("old"));
    EXPECT_EQ(0640u, mode_of(dir.file("old")));
    struct stat src, dst;
    ASSERT_EQ(0, stat(dir.file("big").c_str(), &src));
    ASSERT_EQ(0, stat(dir.file("old").c_str(), &dst));
    EXPECT_EQ(src.st_uid, dst.st_uid);
    EXPECT_EQ(src.st_gid, dst.st_gid);

    EXPECT_EQ(0, copy_file_keeping_owner(dir.file("empty").c_str(), dir.file("new").c_str()));
    EXPECT_TRUE(dir.exists("new"));
    EXPECT_EQ("", dir.read("new"));
    EXPECT_EQ((std::set<std::string>{"big", "empty", "old", "new"}), names_in(dir.path));
}

TEST(CopyFileKeepingOwner, FailsToOpenWithoutTouchingTheDestination) {
    FAKE_CLOCK clock;
    FAKE_RANDOM random;
    TEMP_DIR dir;
    ASSERT_TRUE(dir.write("src", "data"));
    ASSERT_TRUE(dir.write("dst", "kept"));
    EXPECT_EQ(ERR_FOPEN,
              copy_file_keeping_owner(dir.file("missing").c_str(), dir.file("dst").c_str()));
    EXPECT_EQ("kept", dir.read("dst"));
    EXPECT_EQ(ERR_FOPEN,
              copy_file_keeping_owner(dir.file("src").c_str(), dir.file("no/dst").c_str()));
    EXPECT_EQ((std::set<std::string>{"src", "dst"}), names_in(dir.path));
}

TEST(CopyFileKeepingOwner, FailedWriteOrRenameLeavesTheOldCopy) {
    TEMP_DIR dir;
    // 100000 bytes against a limit of 1000, so the copy cannot be completed.
    ASSERT_TRUE(dir.write("src", pattern(100000)));
    ASSERT_TRUE(dir.write("dst", "old copy"));
    int status = 0;
    // A fatal failure inside the helper only returns from it; this wrapper makes it end the test
    // as well, before `status` is used.
    ASSERT_NO_FATAL_FAILURE(run_with_small_file_limit(
        [&] {
            return copy_file_keeping_owner(dir.file("src").c_str(), dir.file("dst").c_str()) ==
                   ERR_FWRITE;
        },
        status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the copy did not fail";
    EXPECT_EQ("old copy", dir.read("dst"));

    // A file cannot be renamed over a directory, so this copy gets as far as its last step and
    // fails there. The listing below shows that the finished temporary copy was removed.
    ASSERT_EQ(0, mkdir(dir.file("in_the_way").c_str(), 0700));
    ASSERT_TRUE(dir.write("in_the_way/file", ""));
    EXPECT_EQ(ERR_RENAME,
              copy_file_keeping_owner(dir.file("src").c_str(), dir.file("in_the_way").c_str()));
    EXPECT_EQ((std::set<std::string>{"src", "dst", "in_the_way"}), names_in(dir.path));
}

TEST(ReadWholeFile, ReadsHeadTailOrAll) {
    TEMP_DIR dir;
    const std::string log = pattern(10000);
    ASSERT_TRUE(dir.write("log", log));
    struct CASE {
        size_t limit;
        READ_PART part;
        std::string expected;
    };
    const CASE cases[] = {
        {4096, READ_TAIL, log.substr(10000 - 4096)},
        {4096, READ_HEAD, log.substr(0, 4096)},
        {0, READ_HEAD, log},
        {0, READ_TAIL, log},
        {10000, READ_TAIL, log},
        {20000, READ_TAIL, log},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(std::to_string(c.limit) + (c.part == READ_TAIL ? " tail" : " head"));
        std::string text = "junk";
        EXPECT_EQ(0, read_whole_file(dir.file("log").c_str(), text, c.limit, c.part));
        EXPECT_EQ(c.expected, text);
        char* buf = nullptr;
        ASSERT_EQ(0, read_whole_file(dir.file("log").c_str(), buf, c.limit, c.part));
        EXPECT_EQ(c.expected, std::string(buf));
        free(buf);
    }
}

TEST(ReadWholeFile, StringStopsAtAZeroByteAndErrorsEmptyIt) {
    TEMP_DIR dir;
    // The length is given because the literal has a zero byte inside: 6 + 1 + 5 = 12.
    ASSERT_TRUE(dir.write("zero", std::string("before\0after", 12)));
    std::string text;
    EXPECT_EQ(0, read_whole_file(dir.file("zero").c_str(), text));
    EXPECT_EQ("before", text);
    char* buf = nullptr;
    ASSERT_EQ(0, read_whole_file(dir.file("zero").c_str(), buf));
    // The buffer form keeps what follows the zero byte; the 13th byte compared is the terminator
    // added after the contents.
    EXPECT_EQ(0, memcmp(buf, "before\0after", 13));
    free(buf);

    text = "junk";
    EXPECT_EQ(ERR_NOT_FOUND, read_whole_file(dir.file("missing").c_str(), text));
    EXPECT_EQ("", text);
    buf = nullptr;
    EXPECT_EQ(ERR_NOT_FOUND, read_whole_file(dir.file("missing").c_str(), buf));
    EXPECT_EQ(nullptr, buf);
}

TEST(ReadWholeFile, UnreadableFileIsAnOpenFailure) {
    TEMP_DIR dir;
    // A socket is there but cannot be opened, for root neither.
    const std::string socket_path = dir.file("socket");
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // sun_path is a small fixed array, so the length is checked before strcpy fills it.
    ASSERT_LT(socket_path.size(), sizeof(address.sun_path));
    strcpy(address.sun_path, socket_path.c_str());
    // bind is what creates the socket's entry in the directory.
    ASSERT_EQ(0, bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)));
    std::string text = "junk";
    EXPECT_EQ(ERR_FOPEN, read_whole_file(socket_path.c_str(), text));
    EXPECT_EQ("", text);
    close(fd);

    if (geteuid() != 0) {  // permission checks do not fail for root
        ASSERT_TRUE(dir.write("secret", "x"));
        ASSERT_EQ(0, chmod(dir.file("secret").c_str(), 0));
        EXPECT_EQ(ERR_FOPEN, read_whole_file(dir.file("secret").c_str(), text));
    }
}

TEST(ReplaceFileContents, RenamesACompleteCopyIntoPlace) {
    TEMP_DIR dir;
    ASSERT_TRUE(dir.write("state.txt", "old state that was longer"));
    EXPECT_EQ(0, replace_file_contents(dir.file("state.txt").c_str(), "new"));
    EXPECT_EQ("new", dir.read("state.txt"));
    // A missing file is created, also when there is nothing to write.
    EXPECT_EQ(0, replace_file_contents(dir.file("fresh.txt").c_str(), ""));
    EXPECT_TRUE(dir.exists("fresh.txt"));
    EXPECT_EQ((std::set<std::string>{"state.txt", "fresh.txt"}), names_in(dir.path));

    EXPECT_EQ(ERR_FOPEN, replace_file_contents(dir.file("no/state.txt").c_str(), "x"));
    ASSERT_EQ(0, mkdir(dir.file("busy").c_str(), 0700));
    ASSERT_TRUE(dir.write("busy/inside", ""));
    // The directory in the way lets the temporary file be written but not renamed; the check after
    // it shows that busy.tmp is gone.
    EXPECT_EQ(ERR_RENAME, replace_file_contents(dir.file("busy").c_str(), "x"));
    EXPECT_FALSE(dir.exists("busy.tmp"));
}

TEST(ReplaceFileContents, WriteFailureKeepsTheOldFile) {
    TEMP_DIR dir;
    ASSERT_TRUE(dir.write("state.txt", "old"));
    int status = 0;
    ASSERT_NO_FATAL_FAILURE(run_with_small_file_limit(
        [&] {
            int result = replace_file_contents(dir.file("state.txt").c_str(), pattern(100000));
            // With buffered output the error may show up while writing or only at the flush, so
            // either is accepted.
            return result == ERR_FWRITE || result == ERR_FFLUSH;
        },
        status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the write did not fail";
    EXPECT_EQ("old", dir.read("state.txt"));
    EXPECT_EQ((std::set<std::string>{"state.txt"}), names_in(dir.path));

    if (geteuid() != 0) {  // permission checks do not fail for root
        // Without write permission on the directory no temporary file can be created, although
        // state.txt itself could still be written. The failure thus shows that the helper does not
        // fall back to writing in place.
        ASSERT_EQ(0, chmod(dir.path.c_str(), 0500));
        EXPECT_EQ(ERR_FOPEN, replace_file_contents(dir.file("state.txt").c_str(), "new"));
        // Restored so that entries in the directory can be removed again.
        chmod(dir.path.c_str(), 0700);
        EXPECT_EQ("old", dir.read("state.txt"));
    }
}

namespace {

// One byte through a pipe, to step two processes through a sequence.
void send_byte(int fd, char c) {
    ASSERT_EQ(1, write(fd, &c, 1));
}
// Gives 0 at end of file or on an error, which matches none of the letters the tests expect, so a
// child that ended early shows up as a failed comparison.
char receive_byte(int fd) {
    char c = 0;
    return read(fd, &c, 1) == 1 ? c : 0;
}

}  // namespace

// The order is: we lock, the child is refused ('b'), we release, the child locks ('g'), we are
// refused, the child exits, we lock. Each step waits for a byte from the other side, so no timing
// is involved.
TEST(ExclusiveFileLock, ExcludesAnotherProcessUntilReleased) {
    TEMP_DIR dir;
    const std::string path = dir.file("tavro_lockfile");
    EXCLUSIVE_FILE_LOCK lock;
    ASSERT_EQ(0, lock.acquire(path.c_str()));
    EXPECT_TRUE(lock.held);
    EXPECT_TRUE(dir.exists("tavro_lockfile"));
    EXPECT_FALSE(child_inherits(lock.handle));

    int to_child[2], to_parent[2];
    ASSERT_EQ(0, pipe(to_child));
    ASSERT_EQ(0, pipe(to_parent));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child reports each result as one byte: 'b' busy, 'g' got it, 'x' anything else.
        EXCLUSIVE_FILE_LOCK other;
        int first = other.acquire(path.c_str());
        char r = first == ERR_FCNTL ? 'b' : first == 0 ? 'g' : 'x';
        if (write(to_parent[1], &r, 1) != 1)
            _exit(1);
        // Blocks until the parent sends 'r', which it does only after its release.
        if (read(to_child[0], &r, 1) != 1)
            _exit(1);  // the parent has released
        int second = other.acquire(path.c_str());
        r = second == ERR_FCNTL ? 'b' : second == 0 ? 'g' : 'x';
        if (write(to_parent[1], &r, 1) != 1)
            _exit(1);
        if (read(to_child[0], &r, 1) != 1)
            _exit(1);  // hold until the parent has checked
        // The lock is not released explicitly: the end of the process has to drop it, and the file
        // stays in place.
        _exit(0);
    }
    EXPECT_EQ('b', receive_byte(to_parent[0]));
    EXPECT_EQ(0, lock.release(path.c_str()));
    EXPECT_FALSE(lock.held);
    EXPECT_EQ(-1, lock.handle);
    // Releasing also deletes the file, so the child's second attempt has to create it anew.
    EXPECT_FALSE(dir.exists("tavro_lockfile"));
    send_byte(to_child[1], 'r');
    EXPECT_EQ('g', receive_byte(to_parent[0]));
    // The child now holds the lock on the file that the path names, so we are kept out.
    EXPECT_TRUE(dir.exists("tavro_lockfile"));
    EXCLUSIVE_FILE_LOCK again;
    EXPECT_EQ(ERR_FCNTL, again.acquire(path.c_str()));
    EXPECT_FALSE(again.held);
    send_byte(to_child[1], 'q');
    int status = 0;
    // Waiting for the exit makes sure that the child's lock is gone before the next attempt.
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The child's exit dropped its lock; our descriptor still names the file and retries on it.
    EXPECT_EQ(0, again.acquire(path.c_str()));
    EXPECT_TRUE(again.held);
    for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]}) close(fd);
}

TEST(ExclusiveFileLock, DestructionClosesButKeepsTheFile) {
    TEMP_DIR dir;
    const std::string path = dir.file("lock");
    int fd;
    {
        EXCLUSIVE_FILE_LOCK lock;
        ASSERT_EQ(0, lock.acquire(path.c_str()));
        // The number is copied out because the object is gone when it is checked.
        fd = lock.handle;
        ASSERT_GE(fd, 0);
    }
    // F_GETFD fails on a descriptor that is not open, which shows that the destructor closed it.
    EXPECT_EQ(-1, fcntl(fd, F_GETFD));
    EXPECT_TRUE(dir.exists("lock"));
    EXCLUSIVE_FILE_LOCK lock;
    // When the file cannot even be opened there is no descriptor to keep, unlike after a refused
    // lock.
    EXPECT_EQ(ERR_OPEN, lock.acquire(dir.file("no/lock").c_str()));
    EXPECT_EQ(-1, lock.handle);
    EXPECT_FALSE(lock.held);
}
