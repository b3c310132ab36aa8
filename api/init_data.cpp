#include <cstdio>
#include <cstdlib>

#include "api/api_state.h"
#include "ipc/app_init_data.h"
#include "lib/error_numbers.h"
#include "lib/parse_helpers.h"

int tavro_load_init_data() {
    APP_INIT_DATA& aid = api_init_data();
    free(aid.project_preferences);
    aid.project_preferences = nullptr;
    aid.clear();
    // Stays only when the file cannot be read; a parse clears the record again.
    aid.checkpoint_period = DEFAULT_CHECKPOINT_INTERVAL;
    // A missing file fails at once, without the waits for a file held by a scanner.
    FILE* f = open_file_retrying(INIT_DATA_FILE_NAME, "r");
    if (!f) {
        api_log("Can't open init data file - running in standalone mode\n");
        api_state.client_pid = 0;
        return ERR_FOPEN;
    }
    int retval = parse_init_data_file(f, aid);
    fclose(f);
    // The timer thread probes the client's process; it reads this copy, never the record.
    api_state.client_pid = aid.client_pid;
    if (retval) {
        api_log("Can't parse init data file - running in standalone mode\n");
        return retval;
    }
    return 0;
}

int tavro_copy_init_data(APP_INIT_DATA& dest) {
    if (&dest != &api_init_data())
        dest = api_init_data();
    return 0;
}

int32_t checkpoint_interval() {
    double period = api_init_data().checkpoint_period;
    if (!(period > 0))
        return DEFAULT_CHECKPOINT_INTERVAL;
    // Periods past the int range (or infinite) would overflow the countdown.
    if (period >= 2147483647.0)
        return 2147483647;
    return static_cast<int32_t>(period);
}
