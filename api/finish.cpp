#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "api/api_state.h"
#include "lib/clock.h"
#include "lib/error_numbers.h"
#include "lib/file_helpers.h"

namespace {

// The marker's lines: the delay; the reason when given; "notice" when given with a reason.
std::string temporary_exit_marker(int delay, const char* reason, EXIT_NOTICE notice) {
    std::string text = std::to_string(delay) + "\n";
    if (reason) {
        text += reason;
        text += "\n";
        if (notice == SHOW_NOTICE)
            text += "notice\n";
    }
    return text;
}

// The marker is in place even when its folder could not be flushed afterwards: only a power loss
// could still undo it, which no retry prevents.
int write_marker(const std::string& marker) {
    int retval = replace_file_contents(TEMPORARY_EXIT_MARKER_NAME, marker);
    if (retval == ERR_FSYNC) {
        api_log("Warning: '%s' is written, but its folder could not be flushed to disk\n",
                TEMPORARY_EXIT_MARKER_NAME);
        return 0;
    }
    return retval;
}

}  // namespace

void tavro_set_failed_temporary_exit_handler(void (*handler)(void* context), void* context) {
    api_state.failed_exit_handler = handler;
    api_state.failed_exit_context = context;
}

bool claim_exit() {
    return !timer_state.exit_begun.exchange(true);
}

void run_exit_sequence(int status, EXIT_CLEANUP cleanup) {
    if (api_state.options.main_program && slot_lock().held) {
        int retval = slot_lock().release(LOCK_FILE_NAME);
        if (retval) {
            api_log("Can't unlock lockfile (%d)\n", retval);
            perror("file unlock failed");
        }
    }
    tavro_end_diagnostics();
    fflush(nullptr);
    set_crash_exit_code(status);
    if (cleanup == EXIT_SKIPS_CLEANUP)
        _exit(status);
    exit(status);
}

void final_exit(int status, EXIT_CLEANUP cleanup) {
    if (!claim_exit()) {
        // The other thread is ending the process; it does not wait for this one.
        for (;;) pause();
    }
    run_exit_sequence(status, cleanup);
}

void tavro_finish(int status) {
    api_log("called tavro_finish(%d)\n", status);
    if (status != 0 && (status & 0xff) == 0) {
        api_log(
            "Exit status 0x%08X has a low byte of 0, which the client reads as success; "
            "finishing with %d\n",
            static_cast<unsigned>(status), ABORT_EXIT_STATUS);
        status = ABORT_EXIT_STATUS;
    }
    timer_state.finish_started = true;
    // The timer thread looks at finish_started every 0.1 s and stops itself meanwhile.
    sleep_seconds(2);
    timer_state.timer_stopped = true;
    if (api_state.options.main_program && status == 0) {
        FILE* f = fopen(FINISH_MARKER_NAME, "we");
        if (f)
            fclose(f);
    }
    final_exit(status);
}

void leave_temporarily(int delay, const char* reason, EXIT_NOTICE notice, EXIT_CLEANUP cleanup) {
    const std::string marker = temporary_exit_marker(delay, reason, notice);
    int retval = write_marker(marker);
    if (retval) {
        // A virus scanner may hold the file for a moment.
        sleep_seconds(MARKER_RETRY_SECONDS);
        retval = write_marker(marker);
    }
    if (retval) {
        // Exiting with 0 and no marker could pass for a finished job.
        api_log(
            "Error: could not write '%s': %s; exiting with status %d instead of a temporary "
            "exit\n",
            TEMPORARY_EXIT_MARKER_NAME, error_number_text(retval), TEMPORARY_EXIT_FAILED);
        // The timer thread ends the process this way only when the main thread is stuck, in
        // whatever the handler would do.
        void (*handler)(void*) = api_state.failed_exit_handler;
        api_state.failed_exit_handler = nullptr;
        if (handler && cleanup == EXIT_RUNS_CLEANUP)
            handler(api_state.failed_exit_context);
        run_exit_sequence(TEMPORARY_EXIT_FAILED, cleanup);
    }
    // Without this line a log shows a temporary exit only by what came before it.
    api_log("Temporary exit: the client runs the job again in %d s%s%s\n", delay,
            reason ? ": " : "", reason ? reason : "");
    run_exit_sequence(0, cleanup);
}

int tavro_temporary_exit(int delay, const char* reason, EXIT_NOTICE notice) {
    if (!claim_exit()) {
        for (;;) pause();
    }
    leave_temporarily(delay, reason, notice, EXIT_RUNS_CLEANUP);
}
