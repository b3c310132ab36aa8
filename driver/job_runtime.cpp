#include "driver/job_runtime.h"

#include <cstdlib>

#include "api/tavro_api.h"

namespace {

struct TAVRO_RUNTIME : JOB_RUNTIME {
    int startup(const API_OPTIONS& options) override {
        return tavro_startup_with_options(&options);
    }
    bool standalone() override { return tavro_standalone(); }
    int load_init_data() override { return tavro_load_init_data(); }
    const APP_INIT_DATA& init_data() override { return tavro_init_data(); }
    bool requested(CLIENT_REQUEST request) override {
        switch (request) {
            case QUIT_REQUEST:
                return tavro_status.quit_requested != 0;
            case ABORT_REQUEST:
                return tavro_status.abort_requested != 0;
            case CLIENT_LOST:
                return tavro_status.heartbeat_lost != 0;
            case SUSPEND_REQUEST:
                return tavro_status.suspended != 0;
            case NETWORK_SUSPEND_REQUEST:
                return tavro_status.network_suspended != 0;
            case REREAD_REQUEST:
                return tavro_status.reread_init_data != 0;
            case CLIENT_REQUEST_COUNT:
                break;
        }
        return false;
    }
    void clear_reread_request() override { tavro_status.reread_init_data = 0; }
    int report_status(double cpu_time, double checkpoint_cpu_time, double fraction) override {
        return tavro_report_status(cpu_time, checkpoint_cpu_time, fraction);
    }
    int report_status_ex(double cpu_time, double checkpoint_cpu_time, double fraction,
                         int other_pid, double bytes_sent, double bytes_received) override {
        return tavro_report_status_ex(cpu_time, checkpoint_cpu_time, fraction, other_pid,
                                      bytes_sent, bytes_received);
    }
    bool checkpoint_due() override { return tavro_checkpoint_due(); }
    int checkpoint_done() override { return tavro_checkpoint_done(); }
    void set_graphics_url(const char* url) override { tavro_set_graphics_url(url); }
    void set_desktop_addr(const char* addr) override { tavro_set_desktop_addr(addr); }
    bool trickle_up_ready() override { return tavro_trickle_up_ready(); }
    int trickle_up(const char* variety, const char* text) override {
        return tavro_trickle_up(variety, text);
    }
    [[noreturn]] void finish(int status) override { tavro_finish(status); }
    void set_failed_temporary_exit_handler(void (*handler)(void*), void* context) override {
        tavro_set_failed_temporary_exit_handler(handler, context);
    }
    [[noreturn]] void temporary_exit(int delay, const char* reason, EXIT_NOTICE notice) override {
        tavro_temporary_exit(delay, reason, notice);
    }
};

JOB_RUNTIME& real_runtime() {
    return immortal<TAVRO_RUNTIME>();
}

}  // namespace

// Constant-initialised, so usable from other static initialisers.
SEAM<JOB_RUNTIME> job_runtime_seam{real_runtime};

JOB_RUNTIME& current_job_runtime() {
    return job_runtime_seam.current();
}

// The abort keeps the [[noreturn]] promise of the declaration even if a replacement's finish came
// back, since returning from such a function is undefined behaviour.
void job_finish(int status) {
    current_job_runtime().finish(status);
    std::abort();  // not reached: no runtime returns from an ending
}

void job_temporary_exit(const char* reason, EXIT_NOTICE notice) {
    current_job_runtime().temporary_exit(TEMPORARY_EXIT_DELAY, reason, notice);
    std::abort();  // not reached
}
