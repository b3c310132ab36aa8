#include <cstdio>
#include <cstring>

#include "api/api_state.h"
#include "lib/error_numbers.h"
#include "lib/parse_helpers.h"

int tavro_trickle_up(const char* variety, const char* text) {
    FILE* f = open_file_retrying(TRICKLE_UP_FILE_NAME, "wb");
    if (!f)
        return ERR_FOPEN;
    fprintf(f, "<variety>%s</variety>\n", variety);
    // One block of the text's full length: an empty text counts as not written.
    size_t blocks = fwrite(text, strlen(text), 1, f);
    fclose(f);
    if (blocks != 1)
        return ERR_WRITE;
    // The file is complete and closed before the timer thread may announce it.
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
