/*
 * Checks what the application's calls put on the status and graphics channels and how checkpoints
 * open and close critical sections. The test plays the client with put() and take() on a segment
 * in its own memory, and ticks(n) plays the timer, ten ticks to a second. Status reports go out
 * within the call itself, whereas graphics texts wait for a tick and the checkpoint countdown
 * moves with the ticks. Each true answer of tavro_checkpoint_due() opens a section that one
 * tavro_checkpoint_done() closes.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ipc/app_init_data.h"
#include "lib/error_numbers.h"
#include "tests/api/api_fixture.h"

namespace {

using Status = API_FIXTURE;

// Times and the fraction are printed in exponent form and byte counts with six decimals. Zero
// means not given and drops the line; a pid of -1 is not zero and is therefore sent.
TEST_F(Status, MessageTextsLeaveOutZeroPidAndByteCounts) {
    const std::string head =
        "<current_cpu_time>1.250000e+02</current_cpu_time>\n"
        "<checkpoint_cpu_time>1.000000e+02</checkpoint_cpu_time>\n"
        "<fraction_done>5.000000e-01</fraction_done>\n";
    struct CASE {
        int other_pid;
        double sent, received;
        std::string tail;
    };
    const CASE cases[] = {
        {0, 0, 0, ""},
        {4242, 0, 0, "<other_pid>4242</other_pid>\n"},
        {0, 1536.5, 0, "<bytes_sent>1536.500000</bytes_sent>\n"},
        {0, 0, 7, "<bytes_received>7.000000</bytes_received>\n"},
        {-1, 2, 3,
         "<other_pid>-1</other_pid>\n<bytes_sent>2.000000</bytes_sent>\n"
         "<bytes_received>3.000000</bytes_received>\n"},
    };
    attach();
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.tail);
        EXPECT_EQ(0, tavro_report_status_ex(125, 100, 0.5, c.other_pid, c.sent, c.received));
        EXPECT_EQ(head + c.tail, take(SHM_STATUS));
    }
    EXPECT_EQ(0, tavro_report_status(125, 100, 0.5));
    EXPECT_EQ(head, take(SHM_STATUS));
}

// A report that finds the channel full is dropped, not queued. The text taken still says 0.1, the
// first report, and after that the same call succeeds.
TEST_F(Status, FullChannelGivesErrWriteAndKeepsTheWaitingMessage) {
    attach();
    EXPECT_EQ(0, tavro_report_status(1, 0, 0.1));
    EXPECT_EQ(ERR_WRITE, tavro_report_status(2, 0, 0.2));
    EXPECT_NE(std::string::npos, take(SHM_STATUS).find("<fraction_done>1.000000e-01"));
    EXPECT_EQ(0, tavro_report_status(2, 0, 0.2));
}

TEST_F(Status, HugeByteCountsArriveWhole) {
    attach();
    EXPECT_EQ(0, tavro_report_status_ex(1, 1, 1, 1, 1e300, 1e300));
    // Printed in full, 1e300 has 301 digits and six decimals, 308 characters. Two of them with the
    // other items stay under the 1022 a channel carries, so the last element must arrive with its
    // closing tag.
    char expected[512];
    snprintf(expected, sizeof(expected), "<bytes_received>%f</bytes_received>\n", 1e300);
    std::string text = take(SHM_STATUS);
    EXPECT_EQ(0u, text.find("<current_cpu_time>"));
    ASSERT_GT(text.size(), strlen(expected));
    EXPECT_EQ(expected, text.substr(text.size() - strlen(expected)));
}

TEST_F(Status, StandAloneSendsNothing) {
    go_standalone();
    api_state.segment = &segment;  // even a segment left behind is not used
    EXPECT_EQ(0, tavro_report_status(1, 2, 0.3));
    tavro_set_graphics_url("http://localhost:1");
    tavro_set_desktop_addr("localhost:2");
    ticks(100);
    for (int i = 0; i < SHM_CHANNEL_COUNT; ++i) EXPECT_EQ(0, segment.channel[i].full) << i;
    // Stand-alone the texts are not even kept as pending, so they cannot go out later.
    EXPECT_FALSE(api_state.web_graphics_url_pending);
    EXPECT_FALSE(api_state.remote_desktop_addr_pending);
}

TEST_F(Status, CheckpointDueOpensNestedSectionsUntilDone) {
    attach();
    api_init_data().checkpoint_period = 60;
    // One second is left, so the checkpoint is not due until ten ticks have passed.
    api_state.checkpoint_countdown = 1;
    EXPECT_FALSE(tavro_checkpoint_due());
    ticks(10);
    EXPECT_TRUE(tavro_checkpoint_due());
    EXPECT_TRUE(tavro_checkpoint_due());
    // Asking twice opened two sections and the single done call closes one, so depth 1 remains. An
    // application that ignores a true answer stays in a critical section.
    EXPECT_EQ(2, timer_state.critical_depth);
    EXPECT_EQ(0, tavro_checkpoint_done());
    EXPECT_FALSE(tavro_checkpoint_due());
    EXPECT_EQ(60, api_state.checkpoint_countdown);  // restarted at the interval
    EXPECT_EQ(1, timer_state.critical_depth);       // one section per true answer
}

TEST_F(Status, CheckpointIntervalIsTheWholePeriodOr300) {
    struct CASE {
        double period;
        int32_t interval;
    };
    // Fractions are cut off, so 3600.7 gives 3600; zero and negative periods give 300; a period
    // too large for 32 bits is held at the largest value.
    const CASE cases[] = {{3600.7, 3600}, {0, 300}, {-5, 300}, {1, 1}, {1e12, 2147483647}};
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.period);
        api_init_data().checkpoint_period = c.period;
        EXPECT_EQ(c.interval, checkpoint_interval());
    }
}

// The application must power off or remove its VM before the job ends, so a request that comes
// during the checkpoint is left in tavro_status; the job still ends if it never acts on it.
TEST_F(Status, RequestDuringACheckpointIsLeftToTheApplication) {
    struct CASE {
        const char* message;  // null: the client is lost instead
        int status;
        const char* marker;
    };
    const CASE cases[] = {
        {"<quit/>", 0, "86400\n"}, {"<abort/>", 194, ""}, {nullptr, 0, "86400\n"}};
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.message ? c.message : "lost client");
        for (const char* name : {"returned", TEMPORARY_EXIT_MARKER_NAME}) unlink(name);
        const int ended = run_in_child([&] {
            ASSERT_EQ(0, setup_diagnostics());  // the log lines go to stderr.txt
            attach();
            // Set by hand so that the checkpoint is due at once, without running the countdown.
            api_state.checkpoint_flag = true;
            ASSERT_TRUE(tavro_checkpoint_due());
            // Without a message the heartbeats stop: the deadline is long past.
            timer_state.heartbeat_deadline = c.message ? 2 * ENDING_GRACE_TICKS : 0;
            if (c.message) {
                put(SHM_CONTROL, c.message);
            }
            ticks(10);
            EXPECT_EQ(0, tavro_checkpoint_done());
            // The child ends later in each case, so its status cannot tell whether the done call
            // returned; this file can.
            if (FILE* f = fopen("returned", "w"))
                fclose(f);
            EXPECT_EQ(0, timer_state.critical_depth);
            EXPECT_FALSE(api_state.checkpoint_flag);
            EXPECT_EQ(0, tavro_status.heartbeat_lost);
            ticks(10);  // a lost client is noticed once the section is closed
            // Exactly one of the three flags is set, the one belonging to the case.
            EXPECT_EQ(1, tavro_status.quit_requested + tavro_status.abort_requested +
                             tavro_status.heartbeat_lost);
            // The 9000 ticks of grace start by tick 30 and are over by tick 9030. In the cases
            // with a message the heartbeat deadline of 18000 ticks lies beyond that, so a lost
            // client cannot be the cause of the end.
            ticks(ENDING_GRACE_TICKS + 10);  // the application never comes back
            _exit(254);
        });
        EXPECT_EQ(c.status, ended);
        EXPECT_TRUE(slot.exists("returned"));
        EXPECT_EQ(c.marker, slot.read(TEMPORARY_EXIT_MARKER_NAME));
    }
}

// The URL goes first although the address was set first. It is sent at tick 10, the channel is
// still full at tick 20, and the address follows at tick 30 once the URL has been taken. Nothing
// is sent twice.
TEST_F(Status, GraphicsUrlGoesFirstAndTheAddressOnceTheClientTookIt) {
    attach();
    tavro_set_desktop_addr("localhost:5901");
    tavro_set_graphics_url("http://localhost:8080/old");
    tavro_set_graphics_url("http://localhost:8080");  // replaces the unsent text
    ticks(9);
    EXPECT_FALSE(channel_full(&segment.channel[SHM_GRAPHICS_INFO]));  // only once a second
    ticks(1);
    ticks(10);  // the client has not taken the URL yet: the address waits
    EXPECT_EQ("<web_graphics_url>http://localhost:8080</web_graphics_url>",
              take(SHM_GRAPHICS_INFO));
    ticks(10);
    EXPECT_EQ("<remote_desktop_addr>localhost:5901</remote_desktop_addr>", take(SHM_GRAPHICS_INFO));
    ticks(10);
    EXPECT_EQ("", take(SHM_GRAPHICS_INFO));
}

TEST_F(Status, GraphicsTextsKeep255Characters) {
    attach();
    tavro_set_graphics_url(std::string(300, 'u').c_str());
    ticks(10);
    // The text is cut before it is wrapped, so the closing tag stays whole.
    EXPECT_EQ("<web_graphics_url>" + std::string(255, 'u') + "</web_graphics_url>",
              take(SHM_GRAPHICS_INFO));
}

}  // namespace
