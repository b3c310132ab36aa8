#include <string>

#include "api/api_state.h"
#include "lib/error_numbers.h"
#include "lib/file_helpers.h"

bool tavro_trickle_up_ready() {
    if (api_state.standalone)
        return true;
    // The client moves trickle_up.xml away when it reads the announcement; a file still there
    // has not been taken, and writing over it would lose its message.
    return !api_state.trickle_up_pending && !path_exists(TRICKLE_UP_FILE_NAME);
}

int tavro_trickle_up(const char* variety, const char* text) {
    if (!tavro_trickle_up_ready())
        return ERR_RETRY;
    if (!*text)
        return ERR_WRITE;
    std::string contents = "<variety>";
    contents += variety;
    contents += "</variety>\n";
    contents += text;
    int retval = replace_file_contents(TRICKLE_UP_FILE_NAME, contents);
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
    // Taken before sending: a file written while the announcement goes out raises the flag
    // again and is announced a second later rather than lost.
    if (!api_state.trickle_up_pending.exchange(false))
        return;
    if (!channel_send(&segment->channel[SHM_TRICKLE_UP], "<have_new_trickle_up/>\n")) {
        api_state.trickle_up_pending = true;
    }
}
