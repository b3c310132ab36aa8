#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "api/api_state.h"
#include "tests/api/api_fixture.h"

namespace {

using Timer = API_FIXTURE;

TEST_F(Timer, ControlMessagesSetTheFlags) {
    struct CASE {
        const char* message;
        int suspended_before;
        int suspended, quit, abort, reread;
    };
    // Items are found anywhere in a message and other text is passed over. A flag that the message
    // does not name keeps its value: a quit leaves suspended at 1, and the malformed item in the
    // last case changes nothing.
    const CASE cases[] = {
        {"<suspend/>", 0, 1, 0, 0, 0},
        {"<resume/>", 1, 0, 0, 0, 0},
        {"<suspend/><resume/>", 0, 0, 0, 0, 0},  // both in one message: not suspended
        {"<quit/>", 1, 1, 1, 0, 0},
        {"<abort/>", 0, 0, 0, 1, 0},
        {"<reread_app_info/>", 1, 1, 0, 0, 1},
        {"x<suspend/>y<abort/>z<quit/>", 0, 1, 1, 1, 0},
        {"<suspend>", 0, 0, 0, 0, 0},  // not the item
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.message);
        // Quit and abort requests are not cleared by later messages, so without a reset they would
        // carry over into the next case.
        api_reset_state();
        attach();
        tavro_status.suspended = c.suspended_before;
        put(SHM_CONTROL, c.message);
        ticks(1);
        EXPECT_EQ("", take(SHM_CONTROL));  // taken off the channel
        EXPECT_EQ(c.suspended, tavro_status.suspended);
        EXPECT_EQ(c.quit, tavro_status.quit_requested);
        EXPECT_EQ(c.abort, tavro_status.abort_requested);
        EXPECT_EQ(c.reread, tavro_status.reread_init_data);
    }
}

// The second message names neither request, and a resume must not take them back.
TEST_F(Timer, QuitAndAbortStaySetAcrossLaterMessages) {
    attach();
    put(SHM_CONTROL, "<quit/><abort/>");
    ticks(1);
    put(SHM_CONTROL, "<resume/>");
    ticks(1);
    EXPECT_EQ(1, tavro_status.quit_requested);
    EXPECT_EQ(1, tavro_status.abort_requested);
}

TEST_F(Timer, ChannelsAreReadOnlyWhenAttachedAndSwitchedOn) {
    struct CASE {
        const char* name;
        bool standalone;
        int32_t check_heartbeat, handle_control;
        bool control_read, heartbeat_read;
    };
    const CASE cases[] = {
        {"both on", false, 1, 1, true, true},
        {"control off", false, 1, 0, false, true},
        {"heartbeat off", false, 0, 1, true, false},
        {"stand-alone", true, 1, 1, false, false},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        api_reset_state();
        // A channel that was not read stays full, so the message of the last case would still be
        // waiting here.
        segment = SHM_SEGMENT{};
        attach();
        // Set while the segment is still attached, so the flag itself must keep the channels from
        // being read, not a missing segment.
        api_state.standalone = c.standalone;
        api_state.options.check_heartbeat = c.check_heartbeat;
        api_state.options.handle_control = c.handle_control;
        put(SHM_CONTROL, "<suspend/>");
        put(SHM_HEARTBEAT, "<heartbeat/><wss>5</wss>");
        ticks(1);
        // An unread channel stays full, which tells a message that was left alone from one that
        // was read and ignored.
        EXPECT_EQ(c.control_read, !channel_full(&segment.channel[SHM_CONTROL]));
        EXPECT_EQ(c.control_read ? 1 : 0, tavro_status.suspended);
        EXPECT_EQ(c.heartbeat_read, !channel_full(&segment.channel[SHM_HEARTBEAT]));
        EXPECT_EQ(c.heartbeat_read ? 5.0 : 0.0, tavro_status.working_set_size);
    }
}

// The two numbers are judged separately, so a message with one of them changes that one alone.
// Text that is no number, infinities, NaN and values too large for a double keep the old value; a
// negative number is taken.
TEST_F(Timer, HeartbeatNumbersAreTakenOnlyWhenTheyConvert) {
    struct CASE {
        const char* message;
        double wss, max_wss;  // 1 = kept from before
    };
    const CASE cases[] = {
        {"<heartbeat/><wss>2.5e9</wss><max_wss>4096</max_wss>", 2.5e9, 4096},
        {"<max_wss>7</max_wss>", 1, 7},
        {"<wss>abc</wss>", 1, 1},
        {"<wss>inf</wss><max_wss>nan</max_wss>", 1, 1},
        {"<wss>1e999</wss>", 1, 1},  // out of range
        {"<wss> 12</wss>", 12, 1},   // leading blanks are part of a decimal number
        {"<wss>-3</wss>", -3, 1},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.message);
        // 1 occurs in no message, so finding it afterwards means that the old value was kept.
        tavro_status.working_set_size = 1;
        tavro_status.max_working_set_size = 1;
        read_heartbeat_channel(c.message);
        EXPECT_EQ(c.wss, tavro_status.working_set_size);
        EXPECT_EQ(c.max_wss, tavro_status.max_working_set_size);
    }
}

TEST_F(Timer, EveryHeartbeatRestatesTheNetworkSuspension) {
    struct CASE {
        const char* message;
        int suspended;
    };
    const CASE cases[] = {
        {"<heartbeat/><suspend_network/>", 1},
        {"<heartbeat/><suspend_network>1</suspend_network>", 1},
        {"<heartbeat/><suspend_network>0</suspend_network>", 0},
        {"<heartbeat/>", 0},  // no element: not suspended
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.message);
        // Set beforehand, so a heartbeat without the element must clear it and not just leave it
        // alone.
        tavro_status.network_suspended = 1;
        read_heartbeat_channel(c.message);
        EXPECT_EQ(c.suspended, tavro_status.network_suspended);
    }
}

// Ticks until the client counts as lost; returns that tick, or 0 when it does not happen
// within `limit` ticks.
int tick_until_lost(int limit) {
    for (int i = 0; i < limit; ++i) {
        timer_tick();
        // The result is the absolute tick, not the number of ticks waited, so a later call goes on
        // from where the last one stopped.
        if (tavro_status.heartbeat_lost)
            return timer_state.tick_count;
    }
    return 0;
}

// The deadline is tick 300 and has to be past, not just reached. The check comes on whole seconds,
// so tick 300 still passes and tick 310 is the first to fail.
TEST_F(Timer, WithoutHeartbeatsTheClientIsLostOnTheFirstSecondPast30s) {
    attach();
    timer_state.heartbeat_deadline = HEARTBEAT_ALLOWANCE_TICKS;  // as start-up sets it
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(310, tick_until_lost(1000));
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, log.find("): No heartbeat from client for 30 sec - exiting\n"));
    EXPECT_NE(std::string::npos, log.find("): timer handler: client dead, exiting\n"));
}

TEST_F(Timer, EachHeartbeatMovesTheDeadline) {
    attach();
    timer_state.heartbeat_deadline = HEARTBEAT_ALLOWANCE_TICKS;
    // Stops one tick short, so the heartbeat is read at tick 150 and the deadline moves to 150 +
    // 300 = 450. By the same rule the client is lost at 460.
    ticks(149);
    put(SHM_HEARTBEAT, "<heartbeat/>");
    ticks(1);  // tick 150: deadline 450
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(460, tick_until_lost(1000));
    ::testing::internal::GetCapturedStderr();
}

// With a known process id the question is whether that process exists, so missing heartbeats do
// not matter, even over 200 s.
TEST_F(Timer, KnownClientProcessIsProbedEvery10sAndHeartbeatsIgnored) {
    attach();
    timer_state.heartbeat_deadline = HEARTBEAT_ALLOWANCE_TICKS;
    api_state.client_pid = getpid();
    EXPECT_EQ(0, tick_until_lost(2000));  // alive, no heartbeats at all

    // A process that has ended and been waited for gives an id that belongs to no process. Without
    // the wait it would remain as a zombie, which still counts as existing.
    pid_t dead = fork();
    if (dead == 0)
        _exit(0);
    ASSERT_EQ(dead, waitpid(dead, nullptr, 0));
    api_state.client_pid = dead;
    // The dead client goes unnoticed between probes: from tick 2005 the next one falls on tick
    // 2100.
    ticks(5);  // tick 2005
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(2100, tick_until_lost(1000));
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, log.find("): TAVRO client no longer exists - exiting\n"));
}

// The deadline passes at tick 300 with the section open, and the loss is not declared during the
// 500 ticks. Once the section is closed, the next whole second, tick 510, declares it.
TEST_F(Timer, ClientLossWaitsForTheCriticalSectionToClose) {
    attach();
    timer_state.heartbeat_deadline = HEARTBEAT_ALLOWANCE_TICKS;
    tavro_enter_critical();
    EXPECT_EQ(0, tick_until_lost(500));
    tavro_leave_critical();  // nothing pending: returns
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(510, tick_until_lost(100));
    ::testing::internal::GetCapturedStderr();
}

TEST_F(Timer, CheckpointCountdownRunsOncePerSecondAlsoStandAlone) {
    for (bool standalone : {false, true}) {
        SCOPED_TRACE(standalone);
        api_reset_state();
        attach();
        if (standalone)
            go_standalone();
        // Counts down at ticks 10, 20 and 30, so the flag is still clear after 29 ticks and set
        // after one more. Afterwards the count stays at 0 and does not go negative.
        api_state.checkpoint_countdown = 3;
        tavro_status.suspended = 1;  // the countdown ignores suspension
        ticks(29);
        EXPECT_FALSE(api_state.checkpoint_flag);
        ticks(1);
        EXPECT_TRUE(api_state.checkpoint_flag);
        ticks(50);  // stands still while due
        EXPECT_EQ(0, api_state.checkpoint_countdown);
    }
}

// Drives the real thread body: ticks follow sleeps of 0.1 s until the main thread (played by the
// 26th sleep) begins the finish; the thread then stops itself and only sleeps.
struct THREAD_CLOCK : CLOCK {
    std::atomic<int> sleeps{0};
    std::atomic<bool> alarm_blocked{false};
    std::atomic<bool> tick_length_ok{true};
    double now() override { return 1700000000.0; }
    void sleep(double seconds) override {
        // Recorded in a flag and checked after the join, because this runs on the timer thread.
        if (seconds != TICK_SECONDS)
            tick_length_ok = false;
        sigset_t blocked;
        // With a null set this only reads the mask of the calling thread, here the timer thread.
        // The mask is per thread, so reading it from the test's thread would show nothing about
        // this one.
        pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
        alarm_blocked = sigismember(&blocked, SIGALRM) == 1;
        // The body sleeps before each tick, so 25 ticks are done when the 26th sleep begins the
        // finish. It then makes no tick, marks itself stopped and sleeps a 27th time.
        if (++sleeps == 26)
            timer_state.finish_started = true;
        // A stopped thread body goes on sleeping and does not return, so it is ended from within
        // the sleep; otherwise the join in the test would wait forever.
        if (timer_state.timer_stopped)
            pthread_exit(nullptr);
    }
};

TEST_F(Timer, ThreadTicksEveryTenthOfASecondUntilTheFinishBegins) {
    go_standalone();
    api_state.checkpoint_countdown = 5;
    THREAD_CLOCK thread_clock;
    {
        SCOPED_SEAM<CLOCK> on_the_thread(clock_seam, thread_clock);  // then the fixture's again
        pthread_t thread;
        ASSERT_EQ(0, pthread_create(&thread, nullptr, timer_thread_main, nullptr));
        pthread_join(thread, nullptr);
    }
    EXPECT_EQ(27, thread_clock.sleeps);
    EXPECT_EQ(25, timer_state.tick_count);
    EXPECT_EQ(3, api_state.checkpoint_countdown);  // ticks 10 and 20
    EXPECT_TRUE(timer_state.timer_stopped);
    EXPECT_TRUE(thread_clock.alarm_blocked);
    EXPECT_TRUE(thread_clock.tick_length_ok);
}

// The heaviest tick: both channels, a lost client with its log lines, a trickle-up
// announcement and a graphics address, on a thread with the timer's stack.
void* heavy_ticks(void* fixture_segment) {
    SHM_SEGMENT* segment = static_cast<SHM_SEGMENT*>(fixture_segment);
    char received[SHM_TEXT_SIZE];
    for (int i = 0; i < 20; ++i) {
        channel_send(&segment->channel[SHM_HEARTBEAT],
                     "<wss>1e9</wss><max_wss>2e9</max_wss><suspend_network>1</suspend_network>");
        channel_send(&segment->channel[SHM_CONTROL], "<suspend/><resume/><reread_app_info/>");
        // Raised again on each round, so that each tick has an announcement to make. The two
        // receives below empty the channels that the tick writes to; a full one would make it skip
        // that work.
        api_state.trickle_up_pending = true;
        channel_receive(&segment->channel[SHM_TRICKLE_UP], received);
        channel_receive(&segment->channel[SHM_GRAPHICS_INFO], received);
        timer_tick();
    }
    return nullptr;
}

TEST_F(Timer, StackOfTheTimerThreadSufficesForTheHeaviestTick) {
    attach();
    // A deadline of 0 is past at the first whole second, so the loss and its log lines fall within
    // the 20 ticks.
    timer_state.heartbeat_deadline = 0;
    tavro_set_graphics_url("http://localhost:12345");
    ::testing::internal::CaptureStderr();
    pthread_t thread;
    // The thread gets the timer's stack size. A stack that is too small would crash the whole test
    // program here and not fail a check.
    ASSERT_EQ(0, create_timer_stack_thread(heavy_ticks, &segment, &thread));
    pthread_join(thread, nullptr);
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(20, timer_state.tick_count);
    EXPECT_EQ(1, tavro_status.heartbeat_lost);
    EXPECT_EQ(1, tavro_status.network_suspended);
    EXPECT_NE(std::string::npos, log.find("client dead"));
    EXPECT_FALSE(api_state.web_graphics_url_pending);
}

// Only the leave that brings the depth to 0 may act on a request. Quit is looked at before abort,
// so with both set the status is 0 and not 194.
TEST_F(Timer, LeavingTheOutermostSectionActsOnAPendingQuitOrAbort) {
    struct CASE {
        const char* name;
        int quit, abort;
        int exit_status;  // -2: the process goes on
    };
    const CASE cases[] = {
        {"quit", 1, 0, 0},
        {"abort", 0, 1, 194},
        {"both: quit wins", 1, 1, 0},
        {"nothing", 0, 0, -2},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        unlink("inner_left");
        int status = run_in_child([&] {
            tavro_enter_critical();
            tavro_enter_critical();
            tavro_status.quit_requested = c.quit;
            tavro_status.abort_requested = c.abort;
            tavro_leave_critical();  // still inside the outer section: must not act yet
            // The sections are nested two deep, so one leave must give depth 1; status 253 keeps
            // this failure apart from the other outcomes.
            if (timer_state.critical_depth != 1)
                _exit(253);
            // If the inner leave ended the process, the exit status would look just the same; the
            // missing file gives it away.
            if (FILE* f = fopen("inner_left", "w"))
                fclose(f);
            tavro_leave_critical();
            _exit(254);
        });
        EXPECT_EQ(c.exit_status == -2 ? 254 : c.exit_status, status);
        EXPECT_TRUE(slot.exists("inner_left")) << "the inner leave already ended the process";
    }
}

// If the depth went to -1, the next enter would bring it to 0 and that section would protect
// nothing. A leave without an enter still looks for pending requests, so the abort ends the second
// child with 194.
TEST_F(Timer, UnmatchedLeaveKeepsDepthAtZeroAndStillActs) {
    const int ended = run_in_child([] {
        tavro_leave_critical();
        EXPECT_EQ(0, timer_state.critical_depth);
        tavro_enter_critical();
        EXPECT_EQ(1, timer_state.critical_depth);
    });
    EXPECT_EQ(0, ended);
    const int ended_again = run_in_child([] {
        tavro_status.abort_requested = 1;
        tavro_leave_critical();
    });
    EXPECT_EQ(194, ended_again);
}

// A quit, an abort or a lost client that the application leaves unended for 900 s (counted
// once no critical section is open) is ended by the timer thread as the driver's loop would.
TEST_F(Timer, UnendedRequestIsEndedAfterTheGrace) {
    struct CASE {
        const char* name;
        int quit, lost, abort;
        int section_ticks;  // a critical section is open for this many ticks first
        bool finish_started;
        int status;  // -2: the process goes on
        const char* marker;
        const char* why;
    };
    // A quit or a lost client ends with status 0 and a marker of 86400, an abort with 194 and no
    // marker, and quit wins over abort here too. Once the finish has begun, the timer must not end
    // the process.
    const CASE cases[] = {
        {"quit", 1, 0, 0, 0, false, 0, "86400\n", "a quit request"},
        {"lost client", 0, 1, 0, 0, false, 0, "86400\n", "the client was lost"},
        {"abort", 0, 0, 1, 0, false, 194, nullptr, "an abort request"},
        {"quit wins over abort", 1, 0, 1, 0, false, 0, "86400\n", "a quit request"},
        {"counted after the section", 1, 0, 0, 5000, false, 0, "86400\n", "a quit request"},
        {"finish under way", 1, 0, 0, 0, true, -2, nullptr, nullptr},
        {"nothing pending", 0, 0, 0, 0, false, -2, nullptr, nullptr},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* name : {"alive", "stderr.txt", TEMPORARY_EXIT_MARKER_NAME}) unlink(name);
        const int ended = run_in_child([&] {
            ASSERT_EQ(0, setup_diagnostics());
            attach();
            // Otherwise missing heartbeats would set the loss in the other cases as well.
            api_state.options.check_heartbeat = 0;  // the loss is set by hand
            tavro_status.quit_requested = c.quit;
            tavro_status.heartbeat_lost = c.lost;
            tavro_status.abort_requested = c.abort;
            timer_state.finish_started = c.finish_started;
            if (c.section_ticks) {
                tavro_enter_critical();
                ticks(c.section_ticks);
                // tavro_leave_critical() would act on the pending quit at once, so the section is
                // closed by the call that only lowers the depth.
                close_critical_section();
            }
            // Armed at the first whole second with no section open, due 9000 ticks later.
            ticks(ENDING_GRACE_TICKS + 9);
            // Without a section the grace is armed at tick 10 and due at tick 9010. 9009 ticks
            // have run here, so the process must still be alive, and the single tick below ends
            // it. After 5000 ticks in a section the same count starts at 5010 and is due at 14010.
            if (FILE* f = fopen("alive", "w"))
                fclose(f);
            ticks(1);
            // Reached only when the timer let the process go on, which the table writes as -2.
            _exit(254);
        });
        EXPECT_EQ(c.status == -2 ? 254 : c.status, ended);
        EXPECT_TRUE(slot.exists("alive")) << "ended before the grace was over";
        EXPECT_EQ(c.marker ? c.marker : "", slot.read(TEMPORARY_EXIT_MARKER_NAME));
        if (c.why) {
            EXPECT_NE(std::string::npos,
                      slot.read("stderr.txt")
                          .find(std::string("): The job has not ended 900 s after ") + c.why +
                                " - ending it here\n"));
        }
    }
}

}  // namespace
