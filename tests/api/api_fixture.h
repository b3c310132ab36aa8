#pragma once
// A runtime driven in-process: a fresh slot directory as the current directory, a FAKE_CLOCK, a
// fake shared segment in this process's memory, and the runtime's state reset before and after.
// Calls that end the process run in a forked child (run_in_child).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "api/api_state.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"

// Runs `body` in a forked child and returns how the child ended: its exit status, or 1000 plus
// the signal that killed it. Failed checks inside the child print there and make it exit with 1
// when `body` returns.
inline int run_in_child(const std::function<void()>& body) {
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        body();
        fflush(stdout);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return -1;
    if (WIFSIGNALED(status))
        return 1000 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

// A clock for children whose sleeps must be seen by the parent: each sleep is appended to
// `sleeps.txt` in the current directory as "%g\n", and time advances at once.
struct RECORDING_CLOCK : FAKE_CLOCK {
    void sleep(double seconds) override {
        FAKE_CLOCK::sleep(seconds);
        if (FILE* f = fopen("sleeps.txt", "a")) {
            fprintf(f, "%g\n", seconds);
            fclose(f);
        }
    }
};

struct API_FIXTURE : ::testing::Test {
    TEMP_DIR slot{"api"};
    SCOPED_CHDIR in_slot{slot.path};
    FAKE_CLOCK clock;
    SHM_SEGMENT segment{};

    API_FIXTURE() { api_reset_state(); }
    ~API_FIXTURE() override { api_reset_state(); }

    // Attaches the fake segment as start-up would, with the driver's options.
    void attach() {
        api_state.options.main_program = 1;
        api_state.options.check_heartbeat = 1;
        api_state.options.handle_control = 1;
        api_state.segment = &segment;
        api_state.standalone = false;
    }
    void go_standalone() {
        api_state.segment = nullptr;
        api_state.standalone = true;
        api_state.options.check_heartbeat = 0;
    }
    void ticks(int n) {
        for (int i = 0; i < n; ++i) timer_tick();
    }
    // What the client would read from `channel` now; empty when nothing waits.
    std::string take(SHM_CHANNEL_INDEX channel) {
        char text[SHM_TEXT_SIZE] = "";
        return channel_receive(&segment.channel[channel], text) ? text : "";
    }
    void put(SHM_CHANNEL_INDEX channel, const char* text) {
        ASSERT_TRUE(channel_send(&segment.channel[channel], text));
    }
};
