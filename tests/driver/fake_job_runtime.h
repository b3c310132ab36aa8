#pragma once
// A JOB_RUNTIME double for the driver's tests: records what the driver reports and sends, and
// turns every ending of the job into a JOB_ENDED exception, so a test can run the start or the
// loop until the job ends and then look at how it ended. The client's requests are its
// `pending` flags and the init data its `record`. Installs itself for its lifetime.
#include <string>
#include <vector>

#include "api/tavro_api.h"
#include "driver/job_runtime.h"
#include "ipc/app_init_data.h"
#include "lib/error_numbers.h"

struct JOB_ENDED {
    bool temporary;      // tavro_temporary_exit rather than tavro_finish
    int status;          // finish status; 0 for a temporary exit
    std::string reason;  // temporary exit: the reason, "(none)" when null
    EXIT_NOTICE notice;  // temporary exit: whether the reason is shown as a notice
    int delay;           // temporary exit: the delay in seconds
};

struct STATUS_REPORT {
    double cpu_time, checkpoint_cpu_time, fraction;
    int other_pid;
    double bytes_sent, bytes_received;
};

struct FAKE_JOB_RUNTIME : JOB_RUNTIME {
    bool is_standalone = false;
    bool due = false;       // what checkpoint_due answers
    int report_result = 0;  // what the status reports return
    int trickle_result = 0;
    // The previous trickle-up is not yet taken by the client: trickle_up answers ERR_RETRY.
    bool trickle_busy = false;
    // Each trickle-up that is written makes the runtime busy until the test clears trickle_busy.
    bool busy_after_each_trickle = false;
    APP_INIT_DATA record;  // what init_data hands out: the record the driver reads
    bool pending[CLIENT_REQUEST_COUNT] = {};  // the client's requests, as requested answers them
    int loads = 0;
    int checkpoints_done = 0;
    std::vector<STATUS_REPORT> reports;
    std::vector<std::string> trickles;  // "variety|text"
    std::string graphics_url, desktop_addr;

    int startup(const API_OPTIONS&) override { return 0; }
    bool standalone() override { return is_standalone; }
    int load_init_data() override {
        ++loads;
        return 0;
    }
    const APP_INIT_DATA& init_data() override { return record; }
    bool requested(CLIENT_REQUEST request) override { return pending[request]; }
    void clear_reread_request() override { pending[REREAD_REQUEST] = false; }
    int report_status(double cpu, double checkpoint_cpu, double fraction) override {
        reports.push_back({cpu, checkpoint_cpu, fraction, 0, 0, 0});
        return report_result;
    }
    int report_status_ex(double cpu, double checkpoint_cpu, double fraction, int pid, double sent,
                         double received) override {
        reports.push_back({cpu, checkpoint_cpu, fraction, pid, sent, received});
        return report_result;
    }
    bool checkpoint_due() override { return due; }
    int checkpoint_done() override {
        ++checkpoints_done;
        return 0;
    }
    void set_graphics_url(const char* url) override { graphics_url = url; }
    void set_desktop_addr(const char* addr) override { desktop_addr = addr; }
    bool trickle_up_ready() override { return !trickle_busy; }
    int trickle_up(const char* variety, const char* text) override {
        if (trickle_busy)
            return ERR_RETRY;
        trickles.push_back(std::string(variety) + "|" + text);
        if (trickle_result == 0 && busy_after_each_trickle)
            trickle_busy = true;
        return trickle_result;
    }
    // The handler a failed temporary exit would run; the test calls it.
    void (*failed_exit_handler)(void*) = nullptr;
    void* failed_exit_context = nullptr;
    void set_failed_temporary_exit_handler(void (*handler)(void*), void* context) override {
        failed_exit_handler = handler;
        failed_exit_context = context;
    }
    [[noreturn]] void finish(int status) override {
        throw JOB_ENDED{false, status, "", NO_NOTICE, 0};
    }
    [[noreturn]] void temporary_exit(int delay, const char* reason, EXIT_NOTICE notice) override {
        throw JOB_ENDED{true, 0, reason ? reason : "(none)", notice, delay};
    }

    SCOPED_SEAM<JOB_RUNTIME> installed{job_runtime_seam, *this};  // last: taken out first
};
