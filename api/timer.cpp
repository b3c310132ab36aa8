#include <signal.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "api/api_state.h"
#include "lib/clock.h"
#include "lib/parse_helpers.h"
#include "lib/procinfo.h"

namespace {

// Takes the decimal number right after `tag` when it converts cleanly to a finite value.
void read_number_after(const char* message, const char* tag, std::atomic<double>& value) {
    const char* p = strstr(message, tag);
    if (!p)
        return;
    p += strlen(tag);
    errno = 0;
    char* end = nullptr;
    double x = strtod(p, &end);
    if (end == p || errno != 0 || !std::isfinite(x))
        return;
    value = x;
}

}  // namespace

void read_heartbeat_channel(const char* message) {
    if (strstr(message, "<heartbeat/>")) {
        timer_state.heartbeat_deadline = timer_state.tick_count + HEARTBEAT_ALLOWANCE_TICKS;
    }
    read_number_after(message, "<wss>", tavro_status.working_set_size);
    read_number_after(message, "<max_wss>", tavro_status.max_working_set_size);
    // Every heartbeat restates the suspension, and a message without the element means "not
    // suspended". Stored once, so that the main thread never sees a passing 0.
    bool suspend_network = false;  // stays false when the element is absent or unreadable
    find_bool_in_text(message, "suspend_network", suspend_network);
    tavro_status.network_suspended = suspend_network ? 1 : 0;
}

void read_control_channel(const char* message) {
    if (strstr(message, "<suspend/>"))
        tavro_status.suspended = 1;
    if (strstr(message, "<resume/>"))
        tavro_status.suspended = 0;
    if (tavro_status.quit_requested || strstr(message, "<quit/>")) {
        tavro_status.quit_requested = 1;
    }
    if (tavro_status.abort_requested || strstr(message, "<abort/>")) {
        tavro_status.abort_requested = 1;
    }
    if (strstr(message, "<reread_app_info/>"))
        tavro_status.reread_init_data = 1;
}

bool client_gone() {
    int32_t pid = api_state.client_pid;
    int32_t ticks = timer_state.tick_count;
    if (pid != 0) {
        // With the client's process id known, only its end counts; heartbeats play no part.
        if (ticks % CLIENT_PROBE_TICKS == 0 && !process_exists(pid)) {
            api_log("TAVRO client no longer exists - exiting\n");
            return true;
        }
        return false;
    }
    if (ticks > timer_state.heartbeat_deadline) {
        api_log("No heartbeat from client for 30 sec - exiting\n");
        return true;
    }
    return false;
}

void timer_tick() {
    int32_t ticks = ++timer_state.tick_count;
    SHM_SEGMENT* segment = api_state.segment;
    if (!api_state.standalone && segment) {
        char message[SHM_TEXT_SIZE];
        if (api_state.options.check_heartbeat &&
            channel_receive(&segment->channel[SHM_HEARTBEAT], message)) {
            read_heartbeat_channel(message);
        }
        if (api_state.options.handle_control &&
            channel_receive(&segment->channel[SHM_CONTROL], message)) {
            std::lock_guard<std::mutex> guard(timer_state.control_lock);
            read_control_channel(message);
        }
    }
    if (ticks % TICKS_PER_SECOND != 0)
        return;

    // The countdown runs whether or not the job is suspended, and stands while one is due.
    if (!api_state.checkpoint_flag) {
        if (--api_state.checkpoint_countdown <= 0)
            api_state.checkpoint_flag = true;
    }
    if (timer_state.critical_depth == 0 && api_state.options.check_heartbeat && client_gone()) {
        api_log("timer handler: client dead, exiting\n");
        tavro_status.heartbeat_lost = 1;
    }
    if (!api_state.standalone)
        announce_trickle_up();
    send_pending_graphics();
    watch_unended_request();
}

void watch_unended_request() {
    bool quit = tavro_status.quit_requested || tavro_status.heartbeat_lost;
    if (!quit && !tavro_status.abort_requested)
        return;
    int32_t ticks = timer_state.tick_count;
    if (timer_state.critical_depth > 0) {
        // The application cannot act on the request before the section closes.
        timer_state.ending_deadline = 0;
        return;
    }
    if (timer_state.ending_deadline == 0) {
        timer_state.ending_deadline = ticks + ENDING_GRACE_TICKS;
        return;
    }
    if (ticks < timer_state.ending_deadline || timer_state.finish_started || !claim_exit())
        return;
    api_log("The job has not ended %d s after %s - ending it here\n", ENDING_GRACE_SECONDS,
            tavro_status.quit_requested ? "a quit request"
            : quit                      ? "the client was lost"
                                        : "an abort request");
    if (quit)
        leave_temporarily(TEMPORARY_EXIT_DELAY, nullptr, NO_NOTICE, EXIT_SKIPS_CLEANUP);
    run_exit_sequence(ABORT_EXIT_STATUS, EXIT_SKIPS_CLEANUP);
}

void* timer_thread_main(void*) {
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
    for (;;) {
        sleep_seconds(TICK_SECONDS);
        if (timer_state.timer_stopped)
            continue;
        if (timer_state.finish_started) {
            timer_state.timer_stopped = true;
        } else {
            timer_tick();
        }
    }
}

void tavro_enter_critical() {
    ++timer_state.critical_depth;
}

int32_t close_critical_section() {
    // Main thread only, so a load and a store suffice; the depth never goes below 0.
    int32_t depth = timer_state.critical_depth - 1;
    if (depth < 0)
        depth = 0;
    timer_state.critical_depth = depth;
    return depth;
}

void tavro_leave_critical() {
    if (close_critical_section() > 0)
        return;
    if (tavro_status.quit_requested) {
        final_exit(0);
    } else if (tavro_status.abort_requested) {
        final_exit(ABORT_EXIT_STATUS);
    }
}
