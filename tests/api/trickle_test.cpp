#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "lib/error_numbers.h"
#include "tests/api/api_fixture.h"

namespace {

using Trickle = API_FIXTURE;

const char ANNOUNCEMENT[] = "<have_new_trickle_up/>\n";

// What the client does when it reads the announcement: it takes the message off the channel
// and moves trickle_up.xml out of the slot.
void client_takes_trickle(API_FIXTURE& f) {
    EXPECT_EQ(ANNOUNCEMENT, f.take(SHM_TRICKLE_UP));
    EXPECT_EQ(0, unlink(TRICKLE_UP_FILE_NAME));
}

TEST_F(Trickle, FileHoldsVarietyLineAndTextVerbatim) {
    attach();
    EXPECT_EQ(0, tavro_trickle_up("vbox", "<cpu>1</cpu>\nno newline"));
    EXPECT_EQ("<variety>vbox</variety>\n<cpu>1</cpu>\nno newline", slot.read("trickle_up.xml"));
    EXPECT_FALSE(slot.exists("trickle_up.xml.tmp"));
    ticks(10);
    EXPECT_EQ(ANNOUNCEMENT, take(SHM_TRICKLE_UP));
}

TEST_F(Trickle, NextMessageWaitsUntilTheClientHasTakenTheFile) {
    attach();
    EXPECT_TRUE(tavro_trickle_up_ready());
    EXPECT_EQ(0, tavro_trickle_up("a", "first"));
    EXPECT_FALSE(tavro_trickle_up_ready());  // not yet announced
    EXPECT_EQ(ERR_RETRY, tavro_trickle_up("b", "second"));
    ticks(10);
    EXPECT_FALSE(tavro_trickle_up_ready());  // announced, but the file is still in the slot
    EXPECT_EQ(ERR_RETRY, tavro_trickle_up("b", "second"));
    EXPECT_EQ("<variety>a</variety>\nfirst", slot.read("trickle_up.xml"));
    client_takes_trickle(*this);

    EXPECT_TRUE(tavro_trickle_up_ready());
    EXPECT_EQ(0, tavro_trickle_up("b", "second"));
    EXPECT_EQ("<variety>b</variety>\nsecond", slot.read("trickle_up.xml"));
    ticks(10);
    client_takes_trickle(*this);
    ticks(10);
    EXPECT_EQ("", take(SHM_TRICKLE_UP));  // one announcement per message
}

// Nothing promises that a client moves the file away at once; one that has read the
// announcement and left the file for TRICKLE_UP_TAKE_SECONDS will not take it, and the next
// message replaces it, with a line that says so. The client's reading leaves a mark beside it.
TEST_F(Trickle, AFileTheClientLeavesIsReplacedAfterTheBound) {
    attach();
    api_state.options.check_heartbeat = 0;
    EXPECT_EQ(0, tavro_trickle_up("a", "first"));
    ticks(10);
    EXPECT_FALSE(slot.exists(TRICKLE_UP_TAKEN_NAME));
    EXPECT_EQ(ANNOUNCEMENT, take(SHM_TRICKLE_UP));  // read, but the file stays
    ticks(10);
    EXPECT_TRUE(slot.exists(TRICKLE_UP_TAKEN_NAME));
    const int take_ticks = static_cast<int>(TRICKLE_UP_TAKE_SECONDS) * TICKS_PER_SECOND;
    ticks(take_ticks - 10);  // a second short of the bound
    EXPECT_FALSE(tavro_trickle_up_ready());
    EXPECT_EQ(ERR_RETRY, tavro_trickle_up("b", "second"));
    ticks(10);
    EXPECT_TRUE(tavro_trickle_up_ready());
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(0, tavro_trickle_up("b", "second"));
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos,
              log.find("): The previous trickle_up.xml was still in place " +
                       std::to_string(static_cast<int>(TRICKLE_UP_TAKE_SECONDS)) +
                       " s after the client read its announcement; replacing "
                       "it\n"))
        << log;
    EXPECT_EQ("<variety>b</variety>\nsecond", slot.read("trickle_up.xml"));
    EXPECT_FALSE(slot.exists(TRICKLE_UP_TAKEN_NAME));  // the new message is not yet read
    EXPECT_FALSE(tavro_trickle_up_ready());
    ticks(10);
    EXPECT_EQ(ANNOUNCEMENT, take(SHM_TRICKLE_UP));

    // A file the client has not read the announcement of is never replaced, however long.
    api_reset_state();
    attach();
    api_state.options.check_heartbeat = 0;
    EXPECT_EQ(0, unlink(TRICKLE_UP_FILE_NAME));
    put(SHM_TRICKLE_UP, "unread");
    EXPECT_EQ(0, tavro_trickle_up("c", "third"));
    ticks(10 * take_ticks);
    EXPECT_FALSE(tavro_trickle_up_ready());
}

TEST_F(Trickle, FullChannelDelaysTheAnnouncement) {
    attach();
    put(SHM_TRICKLE_UP, "unread");
    EXPECT_EQ(0, tavro_trickle_up("v", "t"));
    ticks(10);
    EXPECT_EQ("unread", take(SHM_TRICKLE_UP));
    EXPECT_FALSE(tavro_trickle_up_ready());
    ticks(10);
    EXPECT_EQ(ANNOUNCEMENT, take(SHM_TRICKLE_UP));
}

TEST_F(Trickle, EmptyTextIsAWriteErrorAndLeavesNothingBehind) {
    attach();
    EXPECT_EQ(ERR_WRITE, tavro_trickle_up("v", ""));
    EXPECT_FALSE(slot.exists("trickle_up.xml"));  // it would never be announced nor taken
    EXPECT_TRUE(tavro_trickle_up_ready());
    ticks(20);
    EXPECT_EQ("", take(SHM_TRICKLE_UP));
}

// A write that fails leaves the previous message whole, no temporary file and the flag as it was.
TEST_F(Trickle, FailedWriteKeepsThePreviousFileAndTheFlag) {
    struct CASE {
        const char* name;
        const char* directory;  // made a directory, so that it cannot be written
        bool disk_full;         // the file-size limit stops the write at its flush
        int result;
    };
    const CASE cases[] = {
        {"temporary file cannot be created", "trickle_up.xml.tmp", false, ERR_FOPEN},
        {"cannot be renamed into place", "trickle_up.xml", false, ERR_WRITE},
        {"disk full", nullptr, true, ERR_WRITE},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* name : {"trickle_up.xml", "trickle_up.xml.tmp"}) {
            unlink(name);
            rmdir(name);
        }
        if (c.directory) {
            ASSERT_EQ(0, mkdir(c.directory, 0755));
        } else {
            ASSERT_TRUE(slot.write("trickle_up.xml", "<variety>old</variety>\nmessage"));
        }
        const int ended = run_in_child([&] {
            // Stand-alone: a new message may replace the last at any time.
            go_standalone();
            api_state.trickle_up_pending = true;
            if (c.disk_full) {
                signal(SIGXFSZ, SIG_IGN);
                struct rlimit limit = {8, 8};
                ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &limit));
            }
            EXPECT_EQ(c.result, tavro_trickle_up("new", "a message longer than the limit"));
            EXPECT_TRUE(api_state.trickle_up_pending);
        });
        EXPECT_EQ(0, ended);
        if (!c.directory) {
            EXPECT_EQ("<variety>old</variety>\nmessage", slot.read("trickle_up.xml"));
            EXPECT_FALSE(slot.exists("trickle_up.xml.tmp"));
        }
    }
    // Attached, a failed write announces nothing.
    unlink("trickle_up.xml");
    rmdir("trickle_up.xml.tmp");
    ASSERT_EQ(0, mkdir("trickle_up.xml.tmp", 0755));
    attach();
    api_state.options.check_heartbeat = 0;
    EXPECT_EQ(ERR_FOPEN, tavro_trickle_up("v", "t"));
    EXPECT_FALSE(api_state.trickle_up_pending);
    ticks(10);
    EXPECT_EQ("", take(SHM_TRICKLE_UP));
}

TEST_F(Trickle, StandAloneWritesTheFileButAnnouncesNothing) {
    go_standalone();
    EXPECT_EQ(0, tavro_trickle_up("v", "t"));
    EXPECT_EQ("<variety>v</variety>\nt", slot.read("trickle_up.xml"));
    EXPECT_TRUE(tavro_trickle_up_ready());  // nobody takes the file: each message replaces it
    EXPECT_EQ(0, tavro_trickle_up("w", "u"));
    EXPECT_EQ("<variety>w</variety>\nu", slot.read("trickle_up.xml"));
    api_state.segment = &segment;  // even a segment left behind is not used
    ticks(20);
    EXPECT_EQ("", take(SHM_TRICKLE_UP));
}

}  // namespace
