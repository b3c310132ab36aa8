#include "floppy/floppy_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"

namespace {

// Two text areas and two control bytes fill the image exactly: 2 * 14335 + 2 = 28672. The host's
// text starts at 0, the guest's at 14335, and the control bytes follow at 28670 and 28671.
constexpr int IMAGE = 28672;
constexpr int AREA = 14335;
constexpr int HOST_CONTROL = 28670;   // host to guest
constexpr int GUEST_CONTROL = 28671;  // guest to host

// Reads the file afresh on each call, so a result is a snapshot that later writes don't change. A
// file that can't be opened gives an empty string.
std::string image_of(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Sets one byte of the image the way the peer on the other side would.
void poke(const std::string& path, int offset, char value) {
    // Neither O_CREAT nor O_TRUNC is given: the image must exist already, and the bytes around the
    // poked one stay as they are.
    int fd = open(path.c_str(), O_WRONLY);
    // ASSERT macros return from the function they stand in, which must therefore return void. A
    // failure here ends poke and is recorded, but the calling test goes on.
    ASSERT_GE(fd, 0);
    ASSERT_EQ(1, pwrite(fd, &value, 1, offset));
    close(fd);
}

// A clock whose every sleep also gives the peer a turn, so a synced wait can see the other
// side act without threads or real time.
struct PEER_CLOCK : FAKE_CLOCK {
    // Receives the number of sleeps recorded so far, the current one included, so the first poll
    // is 1. Clearing `sleeps` restarts the count.
    std::function<void(size_t polls)> peer;
    void sleep(double seconds) override {
        // The base records the sleep first; otherwise the peer would be told a count one too low.
        FAKE_CLOCK::sleep(seconds);
        if (peer)
            peer(sleeps.size());
    }
};

// Checks the half-open range [from, to), so an empty range passes. `to` must not exceed
// bytes.size(), which is why the callers assert the image's size first.
bool only_zeros(const std::string& bytes, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
        if (bytes[i] != 0)
            return false;
    }
    return true;
}

TEST(FloppyIO, NewImageIsZeroedAtFullSize) {
    TEMP_DIR dir("floppy");
    const std::string path = dir.file("floppy.img");
    // The old file is longer than an image and holds no zeros, so a missed truncation shows in the
    // size and a missed clearing in the bytes.
    ASSERT_TRUE(dir.write("floppy.img", std::string(40000, 'j')));  // truncated and zeroed
    FloppyIO floppy(path.c_str());
    ASSERT_TRUE(floppy.ready()) << floppy.error_text;
    const std::string image = image_of(path);
    ASSERT_EQ(static_cast<size_t>(IMAGE), image.size());
    EXPECT_TRUE(only_zeros(image, 0, IMAGE));
    EXPECT_EQ(IMAGE, floppy.image_size);
    EXPECT_EQ(5, floppy.timeout);
    EXPECT_FALSE(floppy.synchronized);
}

// The image carries the whole init_data.xml, credentials included: only its owner may read it,
// also when an earlier image was readable by all and is truncated for the new one.
TEST(FloppyIO, ImageIsReadableByItsOwnerOnly) {
    struct CASE {
        const char* what;
        bool existing;  // an image of mode 0644 is there before
        int flags;
        mode_t mode;
    };
    const CASE cases[] = {
        {"new image", false, 0, 0600},
        {"truncated image", true, 0, 0600},
        {"image created for F_NOCREATE", false, FloppyIO::F_NOCREATE, 0600},
        {"existing image opened with F_NOCREATE", true, FloppyIO::F_NOCREATE, 0644},
    };
    // With this umask a file created with the usual 0666 would end up as 0644, so a result of 0600
    // must come from the mode FloppyIO itself sets. The umask belongs to the whole process, hence
    // the restore after the loop.
    mode_t old_umask = umask(022);
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.what);
        TEMP_DIR dir("floppy");
        const std::string path = dir.file("floppy.img");
        if (c.existing) {
            ASSERT_TRUE(dir.write("floppy.img", std::string(IMAGE, 0)));
            ASSERT_EQ(0, chmod(path.c_str(), 0644));
        }
        // Only the last case opens an image without creating or truncating it, and there the mode
        // it already had stays.
        FloppyIO floppy(path.c_str(), c.flags);
        ASSERT_TRUE(floppy.ready()) << floppy.error_text;
        struct stat st;
        ASSERT_EQ(0, stat(path.c_str(), &st));
        // The mask drops the file type bits that st_mode also carries.
        EXPECT_EQ(c.mode, st.st_mode & 0777);
    }
    umask(old_umask);
}

TEST(FloppyIO, SendWritesTheMessageAndRaisesTheControlByte) {
    struct CASE {
        size_t length;
        int result;
    };
    // The lengths lie around the limit of AREA - 1 = 14334: a text of 14334 fits whole, while
    // 14335 loses its last character so that offset 14334 can stay zero as the terminator. An
    // empty message is still a message and raises the control byte.
    const CASE cases[] = {{10, 10}, {0, 0}, {14334, 14334}, {14335, 14334}, {20000, 14334}};
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.length);
        TEMP_DIR dir("floppy");
        const std::string path = dir.file("floppy.img");
        std::string text;
        // The cycling alphabet makes a shifted or repeated piece of text differ from what is
        // expected, which a single repeated letter would hide.
        for (size_t i = 0; i < c.length; ++i) text += static_cast<char>('A' + i % 26);
        FloppyIO floppy(path.c_str());
        EXPECT_EQ(c.result, floppy.send(text));
        const std::string image = image_of(path);
        ASSERT_EQ(static_cast<size_t>(IMAGE), image.size());
        EXPECT_EQ(text.substr(0, c.result), image.substr(0, c.result));
        // At least one zero ends the message inside its area; the guest's half is untouched.
        EXPECT_TRUE(only_zeros(image, c.result, HOST_CONTROL));
        EXPECT_EQ(1, image[HOST_CONTROL]);
        EXPECT_EQ(0, image[GUEST_CONTROL]);
    }
}

TEST(FloppyIO, HostAndGuestTalkThroughTheirHalves) {
    TEMP_DIR dir("floppy");
    const std::string path = dir.file("floppy.img");
    FloppyIO host(path.c_str());
    // The guest attaches to the image the host has just created. F_NOCREATE opens the existing
    // file instead of truncating it, and F_NOCLEAR keeps the contents from being zeroed after
    // that.
    FloppyIO guest(path.c_str(), FloppyIO::F_GUEST | FloppyIO::F_NOCREATE | FloppyIO::F_NOCLEAR);
    ASSERT_TRUE(guest.ready()) << guest.error_text;
    // The guest reads where the host writes and writes where the host reads, so its offsets are
    // the host's swapped.
    EXPECT_EQ(0, guest.in_offset);
    EXPECT_EQ(AREA, guest.out_offset);
    EXPECT_EQ(HOST_CONTROL, guest.in_control);
    EXPECT_EQ(GUEST_CONTROL, guest.out_control);

    ASSERT_EQ(16, host.send("hello from host\n"));
    std::string received;
    EXPECT_EQ(16, guest.receive(received));
    EXPECT_EQ("hello from host\n", received);
    EXPECT_EQ(0, image_of(path)[HOST_CONTROL]);  // taken

    ASSERT_EQ(5, guest.send("reply"));
    std::string image = image_of(path);
    EXPECT_EQ("reply", image.substr(AREA, 5));
    EXPECT_EQ(0, image[AREA + 5]);
    EXPECT_EQ(1, image[GUEST_CONTROL]);
    EXPECT_EQ("hello from host\n", image.substr(0, 16));  // the guest wrote only its half

    // `received` is a fresh variable only for the guest's call. A result of exactly "reply" after
    // the host's call shows that receive replaces the old contents and doesn't append.
    EXPECT_EQ(5, host.receive(received));
    EXPECT_EQ("reply", received);
    EXPECT_EQ(0, image_of(path)[GUEST_CONTROL]);
}

TEST(FloppyIO, ReceiveTakesAFullAreaWithoutATerminator) {
    TEMP_DIR dir("floppy");
    const std::string path = dir.file("floppy.img");
    FloppyIO host(path.c_str());
    int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const std::string full(AREA, 'g');
    // The text runs from 14335 up to 28670, right against the host's control byte, with no zero in
    // between. The reader has to stop at the end of the area, not at a terminator. No control byte
    // is raised, because a receive without F_SYNCED doesn't wait for one.
    ASSERT_EQ(AREA, pwrite(fd, full.data(), AREA, AREA));
    close(fd);
    std::string received;
    EXPECT_EQ(AREA, host.receive(received));
    EXPECT_EQ(full, received);
}

TEST(FloppyIO, SyncedSendTimesOutWhenTheGuestNeverAnswers) {
    FAKE_CLOCK clock;
    TEMP_DIR dir("floppy");
    const std::string path = dir.file("floppy.img");
    FloppyIO floppy(path.c_str(), FloppyIO::F_SYNCED);
    // The message and its control byte are written before the wait begins. Nothing lowers the byte
    // here, so the wait runs out and send returns -2 instead of the length.
    EXPECT_EQ(-2, floppy.send("ping"));
    EXPECT_EQ(-2, floppy.error_code);
    EXPECT_EQ("Timed-out while waiting for sync!", floppy.error_text);
    EXPECT_FALSE(floppy.ready());
    EXPECT_EQ(1, image_of(path)[HOST_CONTROL]);  // as the guest left it
    // Polled every quarter second for the time-out, counted in whole seconds.
    ASSERT_FALSE(clock.sleeps.empty());
    for (double s : clock.sleeps) EXPECT_DOUBLE_EQ(0.25, s);
    // Five seconds take at least 20 sleeps of 0.25. Since the time-out counts whole seconds, a
    // wait that starts within a second may run up to one second longer, so as many as 24 sleeps
    // are accepted.
    EXPECT_GE(clock.total_slept(), 5.0);
    EXPECT_LE(clock.total_slept(), 6.0);
}

TEST(FloppyIO, SyncedCallsWaitForThePeer) {
    PEER_CLOCK clock;
    TEMP_DIR dir("floppy");
    const std::string path = dir.file("floppy.img");
    FloppyIO floppy(path.c_str(), FloppyIO::F_SYNCED);

    // The guest takes the message at its third poll.
    clock.peer = [&](size_t polls) {
        if (polls == 3)
            poke(path, HOST_CONTROL, 0);
    };
    // The peer acts inside the third sleep and the check that follows sees the zero, so send
    // returns after three sleeps, not four.
    EXPECT_EQ(4, floppy.send("ping"));
    EXPECT_EQ(3u, clock.sleeps.size());

    // The guest answers at the second poll.
    clock.sleeps.clear();
    // The reply is written before its control byte is raised. In the other order a reader could
    // see the signal while the text is still incomplete.
    clock.peer = [&](size_t polls) {
        if (polls != 2)
            return;
        int fd = open(path.c_str(), O_WRONLY);
        ASSERT_EQ(4, pwrite(fd, "pong", 4, AREA));
        close(fd);
        poke(path, GUEST_CONTROL, 1);
    };
    std::string received;
    EXPECT_EQ(4, floppy.receive(received));
    EXPECT_EQ("pong", received);
    EXPECT_EQ(2u, clock.sleeps.size());
    EXPECT_EQ(0, image_of(path)[GUEST_CONTROL]);
}

TEST(FloppyIO, AnErrorStopsEveryOperationUntilCleared) {
    FAKE_CLOCK clock;
    TEMP_DIR dir("floppy");
    const std::string path = dir.file("floppy.img");
    FloppyIO floppy(path.c_str(), FloppyIO::F_SYNCED);
    // The time-out is provoked to put the object into its error state; the calls below depend on
    // it.
    ASSERT_EQ(-2, floppy.send("first"));
    // With the control byte back at 0, a refused send that still wrote something would show up
    // against the snapshot taken next.
    poke(path, HOST_CONTROL, 0);
    const std::string before = image_of(path);

    EXPECT_EQ(-4, floppy.send("second"));
    EXPECT_EQ(before, image_of(path));  // not touched
    std::string received = "kept";
    EXPECT_EQ(-4, floppy.receive(received));
    EXPECT_EQ("kept", received);
    EXPECT_EQ(-4, floppy.reset());
    EXPECT_EQ(-4, floppy.error_code);
    // Each error's text comes first, the earlier ones in parentheses.
    EXPECT_EQ(
        "Stream is not ready! (Stream is not ready! (Stream is not ready! (Timed-out while "
        "waiting for sync!)))",
        floppy.error_text);

    floppy.clear_error();
    EXPECT_TRUE(floppy.ready());
    EXPECT_EQ("", floppy.error_text);
    // Without this the send would wait for a guest again and end in another time-out, since
    // clear_error leaves the mode as it is.
    floppy.synchronized = false;
    EXPECT_EQ(5, floppy.send("third"));
    // The explicit length keeps the zero in the expected string; built from the literal alone it
    // would stop after "third".
    EXPECT_EQ(std::string("third\0", 6), image_of(path).substr(0, 6));
}

TEST(FloppyIO, ReportsAnImageThatCannotBeCreated) {
    struct CASE {
        int flags;
        std::string text;
    };
    const CASE cases[] = {
        {0, "Error while creating floppy I/O file: " + std::string(strerror(ENOENT))},
        {FloppyIO::F_NOCREATE,
         "Error while creating floppy I/O file, because it wasn't found even though F_NOCREATE "
         "was specified!"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.flags);
        TEMP_DIR dir("floppy");
        const std::string path = dir.file("missing_dir/floppy.img");
        FloppyIO floppy(path.c_str(), c.flags);
        EXPECT_FALSE(floppy.ready());
        EXPECT_EQ(-3, floppy.error_code);
        EXPECT_EQ(c.text, floppy.error_text);
        EXPECT_EQ(-4, floppy.send("x"));
        std::string received;
        EXPECT_EQ(-4, floppy.receive(received));
        EXPECT_EQ(-1, floppy.wait_for_sync(0, 0, 1));
    }
}

TEST(FloppyIO, NoCreateKeepsAnExistingImageAndZeroesANewOne) {
    TEMP_DIR dir("floppy");
    const std::string path = dir.file("floppy.img");
    std::string old(IMAGE, 0);
    old.replace(0, 3, "old");
    ASSERT_TRUE(dir.write("floppy.img", old));
    struct CASE {
        int flags;
        bool kept;
    };
    const CASE cases[] = {
        {FloppyIO::F_NOCREATE | FloppyIO::F_NOCLEAR, true},
        {FloppyIO::F_NOCREATE, false},  // opened, then zeroed
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.flags);
        // Written anew for each case, because the object opened without F_NOCLEAR zeroes the file.
        ASSERT_TRUE(dir.write("floppy.img", old));
        FloppyIO floppy(path.c_str(), c.flags);
        ASSERT_TRUE(floppy.ready());
        EXPECT_EQ(c.kept ? old : std::string(IMAGE, 0), image_of(path));
    }
    // Missing: created and zeroed even with F_NOCLEAR.
    const std::string fresh = dir.file("fresh.img");
    FloppyIO floppy(fresh.c_str(), FloppyIO::F_NOCREATE | FloppyIO::F_NOCLEAR);
    ASSERT_TRUE(floppy.ready());
    EXPECT_EQ(std::string(IMAGE, 0), image_of(fresh));
}

TEST(FloppyIO, ThrowsWhenAskedTo) {
    FAKE_CLOCK clock;
    TEMP_DIR dir("floppy");
    const std::string missing = dir.file("missing_dir/floppy.img");
    try {
        FloppyIO floppy(missing.c_str(), FloppyIO::F_THROWS);
        ADD_FAILURE() << "no exception";
    } catch (const FloppyIOException& e) {
        EXPECT_EQ(-3, e.code);
        EXPECT_EQ("Error while creating floppy I/O file: " + std::string(strerror(ENOENT)),
                  e.message);
    }

    const std::string path = dir.file("floppy.img");
    FloppyIO floppy(path.c_str(), FloppyIO::F_THROWS | FloppyIO::F_SYNCED);
    try {
        floppy.send("ping");
        ADD_FAILURE() << "no exception";
    } catch (const FloppyIOException& e) {
        EXPECT_EQ(-2, e.code);
        const char* first = e.what();
        EXPECT_STREQ("Timed-out while waiting for sync!. Error code = -2", first);
        EXPECT_EQ(first, e.what());  // the same text on every call
    }
    // The exception holds this error's text; the object accumulates them.
    try {
        floppy.send("again");
        ADD_FAILURE() << "no exception";
    } catch (const FloppyIOException& e) {
        EXPECT_EQ(-4, e.code);
        EXPECT_EQ("Stream is not ready!", e.message);
    }
    EXPECT_EQ("Stream is not ready! (Timed-out while waiting for sync!)", floppy.error_text);
}

TEST(FloppyIO, ImageIsNotInheritedByChildProcesses) {
    TEMP_DIR dir("floppy");
    const std::string path = dir.file("floppy.img");
    FloppyIO floppy(path.c_str());
    ASSERT_TRUE(floppy.ready());
    int found = 0;
    // Looks through the process's own descriptors for the one whose link in /proc leads to the
    // image, since the test doesn't take it from the object. Numbers that aren't open make
    // readlink fail and are skipped.
    for (int fd = 0; fd < 1024; ++fd) {
        char link[64], target[4096];
        snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
        // readlink doesn't terminate its result; the byte held back here takes the zero set below.
        ssize_t n = readlink(link, target, sizeof(target) - 1);
        if (n <= 0)
            continue;
        target[n] = 0;
        if (path != target)
            continue;
        ++found;
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    }
    // Without this count the test would pass even if no descriptor had matched and the flag had
    // never been looked at.
    EXPECT_EQ(1, found);
}

}  // namespace
