#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "lib/error_numbers.h"
#include "tests/api/api_fixture.h"

namespace {

using Trickle = API_FIXTURE;

const char ANNOUNCEMENT[] = "<have_new_trickle_up/>\n";

TEST_F(Trickle, FileHoldsVarietyLineAndTextVerbatim) {
    attach();
    EXPECT_EQ(0, tavro_trickle_up("vbox", "<cpu>1</cpu>\nno newline"));
    EXPECT_EQ("<variety>vbox</variety>\n<cpu>1</cpu>\nno newline", slot.read("trickle_up.xml"));
    ticks(10);
    EXPECT_EQ(ANNOUNCEMENT, take(SHM_TRICKLE_UP));
}

TEST_F(Trickle, TwoWritesInOneSecondKeepTheSecondAndAnnounceOnce) {
    attach();
    EXPECT_EQ(0, tavro_trickle_up("a", "first"));
    EXPECT_EQ(0, tavro_trickle_up("b", "second"));
    ticks(10);
    EXPECT_EQ("<variety>b</variety>\nsecond", slot.read("trickle_up.xml"));
    EXPECT_EQ(ANNOUNCEMENT, take(SHM_TRICKLE_UP));
    ticks(10);
    EXPECT_EQ("", take(SHM_TRICKLE_UP));
}

TEST_F(Trickle, FullChannelDelaysTheAnnouncement) {
    attach();
    put(SHM_TRICKLE_UP, "unread");
    EXPECT_EQ(0, tavro_trickle_up("v", "t"));
    ticks(10);
    EXPECT_EQ("unread", take(SHM_TRICKLE_UP));
    ticks(10);
    EXPECT_EQ(ANNOUNCEMENT, take(SHM_TRICKLE_UP));
}

TEST_F(Trickle, EmptyTextIsAWriteErrorAndNothingIsAnnounced) {
    attach();
    EXPECT_EQ(ERR_WRITE, tavro_trickle_up("v", ""));
    EXPECT_EQ("<variety>v</variety>\n", slot.read("trickle_up.xml"));
    ticks(20);
    EXPECT_EQ("", take(SHM_TRICKLE_UP));
}

TEST_F(Trickle, UnwritableFileIsAnOpenError) {
    attach();
    ASSERT_EQ(0, mkdir(slot.file("trickle_up.xml").c_str(), 0755));
    EXPECT_EQ(ERR_FOPEN, tavro_trickle_up("v", "t"));
    EXPECT_FALSE(api_state.trickle_up_pending);
}

TEST_F(Trickle, StandAloneWritesTheFileButAnnouncesNothing) {
    go_standalone();
    EXPECT_EQ(0, tavro_trickle_up("v", "t"));
    EXPECT_EQ("<variety>v</variety>\nt", slot.read("trickle_up.xml"));
    api_state.segment = &segment;  // even a segment left behind is not used
    ticks(20);
    EXPECT_EQ("", take(SHM_TRICKLE_UP));
}

}  // namespace
