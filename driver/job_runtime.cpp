#include "driver/job_runtime.h"

#include <cstdlib>

#include "api/tavro_api.h"
#include "ipc/app_init_data.h"

namespace {

struct TAVRO_RUNTIME : JOB_RUNTIME {
    bool standalone() override { return tavro_standalone(); }
    int load_init_data() override { return tavro_load_init_data(); }
    int copy_init_data(APP_INIT_DATA& dest) override {
        dest.copy_fields_from(tavro_init_data());
        return 0;
    }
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
    [[noreturn]] void temporary_exit(int delay, const char* reason, EXIT_NOTICE notice) override {
        tavro_temporary_exit(delay, reason, notice);
    }
};

TAVRO_RUNTIME real_runtime;
JOB_RUNTIME* installed = nullptr;

}  // namespace

void install_job_runtime(JOB_RUNTIME* runtime) {
    installed = runtime;
}

JOB_RUNTIME& current_job_runtime() {
    return installed ? *installed : real_runtime;
}

void job_finish(int status) {
    current_job_runtime().finish(status);
    std::abort();  // not reached: no runtime returns from an ending
}

void job_temporary_exit(const char* reason, EXIT_NOTICE notice) {
    current_job_runtime().temporary_exit(TEMPORARY_EXIT_DELAY, reason, notice);
    std::abort();  // not reached
}
