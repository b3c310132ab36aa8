#include <cstring>

#include "api/api_state.h"
#include "ipc/app_init_data.h"
#include "lib/file_helpers.h"

CLIENT_STATUS tavro_status;
TIMER_STATE timer_state;
API_STATE api_state;

APP_INIT_DATA& api_init_data() {
    static APP_INIT_DATA init_data;
    return init_data;
}

EXCLUSIVE_FILE_LOCK& slot_lock() {
    static EXCLUSIVE_FILE_LOCK lock;
    return lock;
}

bool tavro_standalone() {
    return api_state.standalone;
}

void api_reset_state() {
    tavro_status.clear();

    timer_state.tick_count = 0;
    timer_state.heartbeat_deadline = 0;
    timer_state.critical_depth = 0;
    timer_state.finish_started = false;
    timer_state.timer_stopped = false;
    timer_state.exit_begun = false;
    timer_state.ending_deadline = 0;

    api_state.options = API_OPTIONS{};
    api_state.standalone = false;
    api_state.segment = nullptr;
    api_state.client_pid = 0;
    api_state.init_data_loaded = false;
    api_state.checkpoint_countdown = DEFAULT_CHECKPOINT_INTERVAL;
    api_state.checkpoint_flag = false;
    api_state.trickle_up_pending = false;
    api_state.trickle_up_in_channel = false;
    api_state.trickle_up_taken = false;
    api_state.trickle_up_taken_tick = 0;
    api_state.failed_exit_handler = nullptr;
    api_state.failed_exit_context = nullptr;
    {
        std::lock_guard<std::mutex> guard(api_state.graphics_lock);
        api_state.web_graphics_url[0] = 0;
        api_state.remote_desktop_addr[0] = 0;
    }
    api_state.web_graphics_url_pending = false;
    api_state.remote_desktop_addr_pending = false;

    APP_INIT_DATA& aid = api_init_data();
    free(aid.project_preferences);
    aid.project_preferences = nullptr;
    aid.clear();
}
