/*
 * Checks the shared memory through which a client and a job exchange messages: one-message
 * channels, and the two ways to map a segment of them, by file or by System V key. The channel
 * tests use a plain SHM_CHANNEL in local memory, since sending and receiving need no mapping. The
 * mapping tests create the segment as the client and attach it as the job in the same process,
 * then send through one address and receive through the other. A failed file attach must null the
 * caller's pointer, while a failed key attach must leave it alone.
 */
#include "api/shmem.h"

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <thread>

#include "lib/error_numbers.h"
#include "tests/support/temp_dir.h"

namespace {

// The expected offsets are written out as numbers, so a changed field order, padding or channel
// size fails here even if it still compiles. Channel i must start at i * 1024.
TEST(ShmSegment, LayoutMatchesTheClient) {
    EXPECT_EQ(0u, offsetof(SHM_CHANNEL, full));
    EXPECT_EQ(1u, offsetof(SHM_CHANNEL, text));
    SHM_SEGMENT segment;
    const char* base = reinterpret_cast<const char*>(&segment);
    const size_t offsets[] = {0, 1024, 2048, 3072, 4096, 5120, 6144, 7168};
    for (int i = 0; i < SHM_CHANNEL_COUNT; ++i) {
        EXPECT_EQ(offsets[i],
                  static_cast<size_t>(reinterpret_cast<const char*>(&segment.channel[i]) - base));
    }
    // Pins the channel numbers as well as the spacing: 4096 / 1024 makes the heartbeat channel 4,
    // and 5120 / 1024 makes the status channel 5.
    EXPECT_EQ(4096u, static_cast<size_t>(
                         reinterpret_cast<const char*>(&segment.channel[SHM_HEARTBEAT]) - base));
    EXPECT_EQ(5120u, static_cast<size_t>(
                         reinterpret_cast<const char*>(&segment.channel[SHM_STATUS]) - base));
}

// The full flag decides both ways: a send is refused while it is 1, and the receive that copies
// the text out sets it back to 0, which lets the next send through.
TEST(Channel, SendNeverOverwritesAWaitingMessage) {
    SHM_CHANNEL channel{};
    EXPECT_TRUE(channel_send(&channel, "first"));
    EXPECT_EQ(1, channel.full);
    EXPECT_FALSE(channel_send(&channel, "second"));
    EXPECT_STREQ("first", channel.text);
    char buffer[SHM_TEXT_SIZE];
    EXPECT_TRUE(channel_receive(&channel, buffer));
    EXPECT_STREQ("first", buffer);
    EXPECT_EQ(0, channel.full);
    EXPECT_TRUE(channel_send(&channel, "second"));
}

// Old text with a clear flag is not a message; the receiver must go by the flag and not by the
// text.
TEST(Channel, ReceiveOnEmptyLeavesBufferUntouched) {
    SHM_CHANNEL channel{};
    strcpy(channel.text, "stale");
    char buffer[SHM_TEXT_SIZE] = "mine";
    EXPECT_FALSE(channel_receive(&channel, buffer));
    EXPECT_STREQ("mine", buffer);
}

TEST(Channel, LongTextsArriveCutTo1022Characters) {
    // The lengths lie around the limit: 1021 and 1022 arrive whole, 1023 loses one character and
    // 5000 loses the rest. The send still reports success for a cut text.
    const size_t lengths[] = {1021, 1022, 1023, 5000};
    for (size_t length : lengths) {
        SCOPED_TRACE(length);
        SHM_CHANNEL channel{};
        std::string text(length, 'x');
        text[0] = 'a';
        ASSERT_TRUE(channel_send(&channel, text.c_str()));
        char buffer[SHM_TEXT_SIZE];
        // The filler makes a missing terminator visible as trailing # characters, where a zeroed
        // buffer would hide it.
        memset(buffer, '#', sizeof(buffer));
        ASSERT_TRUE(channel_receive(&channel, buffer));
        EXPECT_EQ(text.substr(0, 1022), std::string(buffer));
    }
}

// The peer may fill the whole text field without a terminator, so the receiver has to stop by
// itself and end the copy after 1022 characters.
TEST(Channel, UnterminatedTextFromThePeerIsCut) {
    SHM_CHANNEL channel;
    memset(channel.text, 'y', sizeof(channel.text));
    channel.full = 1;
    char buffer[SHM_TEXT_SIZE];
    ASSERT_TRUE(channel_receive(&channel, buffer));
    EXPECT_EQ(std::string(1022, 'y'), std::string(buffer));
}

// A writer and a reader on two threads: every message arrives whole and in order. Run under
// ThreadSanitizer, this also shows that the flag publishes the text.
TEST(Channel, HandsMessagesBetweenThreadsWhole) {
    SHM_CHANNEL channel{};
    const int count = 2000;
    std::thread writer([&] {
        char text[64];
        for (int i = 0; i < count; ++i) {
            // The number appears twice, the second time padded to 40 digits, so a text mixed from
            // two messages does not match. The longest, for 1999, is 11 + 40 characters and fits
            // the 64 bytes.
            snprintf(text, sizeof(text), "<n>%d</n>%0*d", i, 40, i);
            while (!channel_send(&channel, text)) std::this_thread::yield();
        }
    });
    int next = 0;
    bool intact = true;
    char buffer[SHM_TEXT_SIZE];
    char expected[64];
    while (next < count) {
        if (!channel_receive(&channel, buffer)) {
            std::this_thread::yield();
            continue;
        }
        snprintf(expected, sizeof(expected), "<n>%d</n>%0*d", next, 40, next);
        // A mismatch is noted and the loop goes on. Returning early would destroy a std::thread
        // that is still joinable, which terminates the process, and the writer needs a reader to
        // finish.
        if (strcmp(buffer, expected) != 0)
            intact = false;
        ++next;
    }
    writer.join();
    EXPECT_TRUE(intact);
}

struct MappedFile : ::testing::Test {
    TEMP_DIR dir{"shmem"};
    std::string path = dir.file("tavro_mmap_file");
    SHM_SEGMENT* segment = reinterpret_cast<SHM_SEGMENT*>(&dir);  // any non-null value
};

TEST_F(MappedFile, AttachRejectsMissingEmptyAndShortFiles) {
    EXPECT_EQ(ERR_SHMGET, attach_mmap_file(path.c_str(), &segment));
    EXPECT_EQ(nullptr, segment);
    EXPECT_FALSE(dir.exists("tavro_mmap_file"));  // not created
    const size_t sizes[] = {0, 100, 8191};
    for (size_t size : sizes) {
        SCOPED_TRACE(size);
        ASSERT_TRUE(dir.write("tavro_mmap_file", std::string(size, '\0')));
        // The previous failure nulled the pointer, so it is made non-null again; otherwise the
        // check below would prove nothing. The largest size, 8191, is one byte short of a segment.
        segment = reinterpret_cast<SHM_SEGMENT*>(&dir);
        EXPECT_EQ(ERR_SHMGET, attach_mmap_file(path.c_str(), &segment));
        EXPECT_EQ(nullptr, segment);
    }
}

TEST_F(MappedFile, ClientAndJobShareTheFile) {
    SHM_SEGMENT* client = nullptr;
    ASSERT_EQ(0, create_mmap_file(path.c_str(), sizeof(SHM_SEGMENT), &client));
    ASSERT_EQ(0, attach_mmap_file(path.c_str(), &segment));
    // Two mappings at different addresses show that the message passes through the file and not
    // through one shared pointer.
    ASSERT_NE(client, segment);
    EXPECT_TRUE(channel_send(&client->channel[SHM_CONTROL], "<quit/>"));
    char buffer[SHM_TEXT_SIZE];
    EXPECT_TRUE(channel_receive(&segment->channel[SHM_CONTROL], buffer));
    EXPECT_STREQ("<quit/>", buffer);
    EXPECT_FALSE(channel_full(&client->channel[SHM_CONTROL]));
    EXPECT_TRUE(channel_send(&segment->channel[SHM_STATUS], "<fraction_done>"));
    EXPECT_TRUE(channel_full(&client->channel[SHM_STATUS]));
    munmap(client, sizeof(SHM_SEGMENT));
    munmap(segment, sizeof(SHM_SEGMENT));
}

TEST_F(MappedFile, CreateLengthensShortFilesOnly) {
    struct CASE {
        size_t before;  // 0: no file
        size_t after;
    };
    const CASE cases[] = {{0, 8192}, {100, 8192}, {20000, 20000}};
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.before);
        unlink(path.c_str());
        if (c.before) {
            ASSERT_TRUE(dir.write("tavro_mmap_file", std::string(c.before, 'z')));
        }
        SHM_SEGMENT* client = nullptr;
        ASSERT_EQ(0, create_mmap_file(path.c_str(), sizeof(SHM_SEGMENT), &client));
        struct stat st;
        ASSERT_EQ(0, stat(path.c_str(), &st));
        EXPECT_EQ(c.after, static_cast<size_t>(st.st_size));
        if (c.before) {
            // The last old byte must survive. For the 20000-byte file this reads byte 19999, far
            // past the 8192 bytes asked for, so the mapping has to cover the whole file.
            EXPECT_EQ('z', reinterpret_cast<char*>(client)[c.before - 1]);
        }
        munmap(client, c.after);
    }
}

// System V segments: a fresh key per run, removed at the end.
struct SysVSegment : ::testing::Test {
    int key = 0;
    SHM_SEGMENT* client = nullptr;
    void SetUp() override {
        // Keys that are taken are skipped, up to 50 tries. Process 1000 starts at 50000, which is
        // 0xc350, and so tries 0x5641c350 first; the next process id starts 50 keys further on.
        for (int attempt = 0; attempt < 50 && !client; ++attempt) {
            key = 0x56410000 + ((getpid() * 50 + attempt) & 0xffff);
            if (create_shmem(key, sizeof(SHM_SEGMENT), &client) != 0)
                client = nullptr;
        }
        if (!client)
            GTEST_SKIP() << "System V shared memory is not available here";
    }
    void TearDown() override {
        // A null client means there is nothing to remove, either because the set-up was skipped or
        // because a test destroyed the segment itself and cleared the pointer.
        if (client) {
            EXPECT_EQ(0, destroy_shmem(key, client));
        }
    }
};

TEST_F(SysVSegment, AttachSharesTheClientsSegment) {
    SHM_SEGMENT* job = nullptr;
    ASSERT_EQ(0, attach_shmem(key, &job));
    ASSERT_NE(client, job);
    EXPECT_TRUE(channel_send(&client->channel[SHM_HEARTBEAT], "<heartbeat/>"));
    char buffer[SHM_TEXT_SIZE];
    EXPECT_TRUE(channel_receive(&job->channel[SHM_HEARTBEAT], buffer));
    EXPECT_STREQ("<heartbeat/>", buffer);
    // TearDown releases only the client's attachment, so the job's is detached here.
    shmdt(job);
    EXPECT_EQ(ERR_SHMGET, create_shmem(key, sizeof(SHM_SEGMENT), &job));  // key taken
}

TEST_F(SysVSegment, AttachFailsWithoutASegmentOfFullSize) {
    SHM_SEGMENT* job = reinterpret_cast<SHM_SEGMENT*>(this);
    SHM_SEGMENT* const untouched = job;
    EXPECT_EQ(0, destroy_shmem(key, client));
    client = nullptr;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ERR_SHMGET, attach_shmem(key, &job));
    // Key 0 is IPC_PRIVATE on Linux and names no existing segment.
    EXPECT_EQ(ERR_SHMGET, attach_shmem(0, &job));  // a client that gave no key
    std::string missing = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, missing.find("shmget in attach_shmem: "));

    // Half of the 8192 bytes: the key is found now, but the segment is too small, which is
    // reported as ERR_SHMAT and not as ERR_SHMGET.
    ASSERT_EQ(0, create_shmem(key, 4096, &client));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ERR_SHMAT, attach_shmem(key, &job));
    EXPECT_NE(std::string::npos, ::testing::internal::GetCapturedStderr().find("shmat: "));
    EXPECT_EQ(untouched, job);
}

}  // namespace
