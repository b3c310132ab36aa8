#include <cstdio>
#include <cstdlib>

#include "api/api_state.h"
#include "lib/clock.h"
#include "lib/error_numbers.h"
#include "lib/file_helpers.h"

void final_exit(int status) {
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
    exit(status);
}

void tavro_finish(int status) {
    api_log("called tavro_finish(%d)\n", status);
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

int tavro_temporary_exit(int delay, const char* reason, bool notice) {
    FILE* f = fopen(TEMPORARY_EXIT_MARKER_NAME, "we");
    if (!f)
        return ERR_FOPEN;
    fprintf(f, "%d\n", delay);
    if (reason) {
        fprintf(f, "%s\n", reason);
        if (notice)
            fprintf(f, "notice\n");
    }
    fclose(f);
    final_exit(0);
}
