#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>

#include "api/api_state.h"
#include "ipc/app_init_data.h"
#include "lib/error_numbers.h"
#include "lib/parse_helpers.h"

namespace {

// Reads init_data.xml into `aid`. Returns 0, ERR_FOPEN or the parser's error, each logged; at
// start-up such a failure makes the job stand-alone (said so), later it changes no mode. The
// project's preferences, which may be megabytes, are compared with `previous` as they are
// read: when they are that very text, `aid` gets none and `unchanged` is set.
int read_init_data_file(APP_INIT_DATA& aid, LOAD_TIME when, const char* previous, bool& unchanged) {
    unchanged = false;
    const char* mode_note = when == AT_START ? " - running in standalone mode" : "";
    FILE* f = nullptr;
    int retval = open_regular_file(INIT_DATA_FILE_NAME, f);
    if (retval == ERR_BAD_FILE_FORMAT) {
        // A FIFO there would block the open, and with it the whole job. The second line is the
        // one a directory there has always had.
        api_log("Init data file is not a regular file\n");
        api_log("Can't parse init data file%s\n", mode_note);
        return ERR_FOPEN;
    }
    if (retval) {
        api_log("Can't open init data file%s\n", mode_note);
        return ERR_FOPEN;
    }
    retval = parse_init_data_file(f, aid, previous, unchanged);
    fclose(f);
    if (retval) {
        api_log("Can't parse init data file%s\n", mode_note);
    }
    return retval;
}

// Moves what `scratch` holds into the runtime's record. The preferences text changes owner
// instead of being copied, or, unchanged, stays where it is.
void adopt(APP_INIT_DATA& scratch, bool preferences_unchanged) {
    APP_INIT_DATA& current = api_init_data();
    char* preferences = scratch.project_preferences;
    scratch.project_preferences = nullptr;
    if (preferences_unchanged) {
        preferences = current.project_preferences;
        current.project_preferences = nullptr;
    }
    current = scratch;  // frees the old preferences, when they changed
    current.project_preferences = preferences;
}

}  // namespace

int load_init_data(LOAD_TIME when) {
    // The record is large (host description, preferences); keep it off the stack.
    std::unique_ptr<APP_INIT_DATA> scratch(new (std::nothrow) APP_INIT_DATA());
    bool unchanged = false;
    const char* previous =
        api_state.init_data_loaded ? api_init_data().project_preferences : nullptr;
    int retval = scratch ? read_init_data_file(*scratch, when, previous, unchanged) : ERR_MALLOC;
    if (retval) {
        if (api_state.init_data_loaded) {
            api_log("Re-reading init data failed (%d) - keeping the preferences read before\n",
                    retval);
        } else if (retval == ERR_XML_SYNTAX) {
            // A damaged file still says what it held before the damage (the checkpoint period,
            // the host's CPU features): the defaults are no better guess.
            adopt(*scratch, unchanged);
        } else {
            api_init_data().checkpoint_period = DEFAULT_CHECKPOINT_INTERVAL;
        }
        return retval;
    }
    adopt(*scratch, unchanged);
    api_state.init_data_loaded = true;
    // The timer thread probes the client's process; it reads this copy, never the record.
    api_state.client_pid = api_init_data().client_pid;
    return 0;
}

int tavro_load_init_data() {
    return load_init_data(LATER);
}

const APP_INIT_DATA& tavro_init_data() {
    return api_init_data();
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
