#include <cstdio>
#include <string>

#include "api/api_state.h"
#include "lib/error_numbers.h"
#include "lib/file_helpers.h"

namespace {

// Seconds since the client read the announcement of the file in place; -1 when it has not.
int32_t seconds_since_taken() {
    if (!api_state.trickle_up_taken)
        return -1;
    return (timer_state.tick_count - api_state.trickle_up_taken_tick) / TICKS_PER_SECOND;
}

}  // namespace

bool tavro_trickle_up_ready() {
    if (api_state.standalone)
        return true;
    if (api_state.trickle_up_pending)
        return false;
    // The client moves trickle_up.xml away when it reads the announcement; a file still there
    // may not have been taken yet, and writing over it would lose its message. A client that has
    // read the announcement and left the file for TRICKLE_UP_TAKE_SECONDS will not take it.
    if (!path_exists(TRICKLE_UP_FILE_NAME))
        return true;
    return seconds_since_taken() >= TRICKLE_UP_TAKE_SECONDS;
}

int tavro_trickle_up(const char* variety, const char* text) {
    if (!tavro_trickle_up_ready())
        return ERR_RETRY;
    if (!*text)
        return ERR_WRITE;
    if (!api_state.standalone && path_exists(TRICKLE_UP_FILE_NAME) && api_state.trickle_up_taken) {
        api_log(
            "The previous %s was still in place %d s after the client read its announcement; "
            "replacing it\n",
            TRICKLE_UP_FILE_NAME, seconds_since_taken());
    }
    std::string contents = "<variety>";
    contents += variety;
    contents += "</variety>\n";
    contents += text;
    // The mark goes first: a crash between the two then announces the old message again rather
    // than never announcing the new one.
    api_state.trickle_up_taken = false;
    std::remove(TRICKLE_UP_TAKEN_NAME);
    int retval = replace_file_contents(TRICKLE_UP_FILE_NAME, contents);
    if (retval == ERR_FSYNC) {
        // The new file is in place; only a power loss could still undo it.
        api_log("Warning: '%s' is written, but its folder could not be flushed to disk\n",
                TRICKLE_UP_FILE_NAME);
        retval = 0;
    }
    if (retval)
        return retval == ERR_FOPEN ? ERR_FOPEN : ERR_WRITE;
    // The file is complete and in place before the timer thread may announce it.
    api_state.trickle_up_pending = true;
    return 0;
}

void announce_trickle_up() {
    SHM_SEGMENT* segment = api_state.segment;
    if (!segment)
        return;
    SHM_CHANNEL* channel = &segment->channel[SHM_TRICKLE_UP];
    if (api_state.trickle_up_in_channel && !channel_full(channel)) {
        // The client has read the announcement: from now on the file is its to take.
        api_state.trickle_up_in_channel = false;
        api_state.trickle_up_taken_tick = timer_state.tick_count.load();
        api_state.trickle_up_taken = true;
        if (FILE* f = fopen(TRICKLE_UP_TAKEN_NAME, "we"))
            fclose(f);
    }
    // Taken before sending: a file written while the announcement goes out raises the flag
    // again and is announced a second later rather than lost.
    if (!api_state.trickle_up_pending.exchange(false))
        return;
    if (!channel_send(channel, "<have_new_trickle_up/>\n")) {
        api_state.trickle_up_pending = true;
        return;
    }
    api_state.trickle_up_in_channel = true;
}
