/*
 * Checks the shared memory through which client and job exchange messages, both as a mapped file
 * and as a System V segment. The memory is a row of equal channels, each with a flag byte followed
 * by its text. The tests write and read these bytes directly, so they pin the layout and the flag
 * protocol as well as the results of send and receive: a set flag blocks a second send, and
 * receive clears it.
 */
#include "sim/client/client_segment.h"

#include <sys/shm.h>
#include <sys/stat.h>

#include <cerrno>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/support/temp_dir.h"

namespace {

// Gives each test its own mapped file in a temporary directory. The segment is declared after the
// directory and so is destroyed first, while the directory object still exists.
class ClientSegmentTest : public ::testing::Test {
  protected:
    TEMP_DIR dir{"client-segment"};
    CLIENT_SEGMENT segment;

    void SetUp() override { ASSERT_EQ(0, segment.create_mmap(dir.file("tavro_mmap_file"))); }

    // Address of the channel's flag byte; its text starts one byte further.
    unsigned char* box(CHANNEL_INDEX channel) { return segment.base + channel * CHANNEL_SIZE; }
};

TEST_F(ClientSegmentTest, MappedFileIsClearedOwnerOnlyAndKeepsALongerLength) {
    struct stat st;
    ASSERT_EQ(0, stat(dir.file("tavro_mmap_file").c_str(), &st));
    EXPECT_EQ(static_cast<off_t>(SEGMENT_SIZE), st.st_size);
    EXPECT_EQ(0600u, st.st_mode & 0777);
    EXPECT_EQ(-1, segment.key);

    // A file three segments long and full of 'z' shows that old contents are cleared from the
    // mapped part and that the file is not shortened.
    ASSERT_TRUE(dir.write("long", std::string(3 * SEGMENT_SIZE, 'z')));
    CLIENT_SEGMENT other;
    ASSERT_EQ(0, other.create_mmap(dir.file("long")));
    ASSERT_EQ(0, stat(dir.file("long").c_str(), &st));
    EXPECT_EQ(static_cast<off_t>(3 * SEGMENT_SIZE), st.st_size);
    for (size_t i = 0; i < SEGMENT_SIZE; ++i) ASSERT_EQ(0, other.base[i]) << i;
}

TEST(ClientSegment, SystemVSegmentIsOwnerOnlyOf8192BytesAndGoesAway) {
    CLIENT_SEGMENT segment;
    ASSERT_EQ(0, segment.create_sysv());
    ASSERT_TRUE(segment.attached());
    EXPECT_GT(segment.key, 0);  // neither private nor the mapped-file marker
    // Size 0 and no flags look up an existing segment without creating one.
    int id = shmget(segment.key, 0, 0);
    ASSERT_GE(id, 0);
    struct shmid_ds ds;
    ASSERT_EQ(0, shmctl(id, IPC_STAT, &ds));
    EXPECT_EQ(SEGMENT_SIZE, ds.shm_segsz);
    EXPECT_EQ(0600u, ds.shm_perm.mode & 0777);
    for (size_t i = 0; i < SEGMENT_SIZE; ++i) ASSERT_EQ(0, segment.base[i]) << i;

    // Copied first, so that the lookup below does not depend on what remove() leaves in the
    // object.
    int32_t key = segment.key;
    segment.remove();
    EXPECT_FALSE(segment.attached());
    EXPECT_LT(shmget(key, 0, 0), 0);
    EXPECT_EQ(ENOENT, errno);
    segment.remove();  // a second time is harmless
}

TEST_F(ClientSegmentTest, SendNeverOverwritesAndCutsTo1022Characters) {
    EXPECT_TRUE(segment.send(CONTROL_CHANNEL, std::string(2000, 'a')));
    EXPECT_FALSE(segment.send(CONTROL_CHANNEL, "<quit/>"));
    EXPECT_EQ(1, box(CONTROL_CHANNEL)[0]);
    // A channel of 1024 bytes holds the flag, 1022 characters and the closing zero, so 978 of the
    // 2000 characters are cut.
    EXPECT_EQ(CHANNEL_TEXT_MAX, strlen(reinterpret_cast<char*>(box(CONTROL_CHANNEL) + 1)));
    // The neighbouring channel is not touched.
    EXPECT_EQ(0, box(static_cast<CHANNEL_INDEX>(1))[0]);
}

TEST_F(ClientSegmentTest, ReceiveTellsAnUnterminatedTextApart) {
    struct CASE {
        const char* name;
        size_t length;  // bytes written before the zero; 1023 leaves no zero at all
        bool terminated;
        size_t received;
    };
    const CASE cases[] = {
        {"short", 5, true, 5},
        {"longest", CHANNEL_TEXT_MAX, true, CHANNEL_TEXT_MAX},
        {"no terminator", CHANNEL_SIZE - 1, false, CHANNEL_TEXT_MAX},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        unsigned char* b = box(STATUS_CHANNEL);
        memset(b + 1, 'x', c.length);
        if (c.length < CHANNEL_SIZE - 1)
            b[1 + c.length] = 0;
        // The flag is set last, once the text is in place, as a sender would do it.
        b[0] = 1;
        std::string text;
        // Starts as the opposite of the expected value, so the check fails unless receive really
        // sets it.
        bool terminated = !c.terminated;
        ASSERT_TRUE(segment.receive(STATUS_CHANNEL, text, &terminated));
        EXPECT_EQ(c.terminated, terminated);
        EXPECT_EQ(c.received, text.size());
        EXPECT_EQ(0, b[0]);
    }
    // The last receive emptied the channel, so this one must return false and leave both outputs
    // as they were.
    std::string text = "untouched";
    bool terminated = false;
    EXPECT_FALSE(segment.receive(STATUS_CHANNEL, text, &terminated));
    EXPECT_EQ("untouched", text);
    EXPECT_FALSE(terminated);
}

}  // namespace
