#pragma once
// The driver's view of the client runtime: the calls of api/tavro_api.h that report to the client
// and end the job, behind one seam so that the start sequence and the monitoring loop can be
// tested without ending the test process. The real one forwards to the tavro_* calls and is the
// default; a replacement is installed before any thread starts. The client's requests are read
// from `tavro_status` directly. Main thread only.
#include "api/tavro_api.h"

struct APP_INIT_DATA;

struct JOB_RUNTIME {
    virtual ~JOB_RUNTIME() = default;
    virtual bool standalone() = 0;
    virtual int load_init_data() = 0;
    // The runtime's init data without the project's preferences, which the driver never reads
    // and which may be megabytes: they are then held once, by the runtime.
    virtual int copy_init_data(APP_INIT_DATA& dest) = 0;
    virtual int report_status(double cpu_time, double checkpoint_cpu_time, double fraction) = 0;
    virtual int report_status_ex(double cpu_time, double checkpoint_cpu_time, double fraction,
                                 int other_pid, double bytes_sent, double bytes_received) = 0;
    virtual bool checkpoint_due() = 0;
    virtual int checkpoint_done() = 0;
    virtual void set_graphics_url(const char* url) = 0;
    virtual void set_desktop_addr(const char* addr) = 0;
    // True when a new trickle-up may be written: the previous one was announced and the client
    // took its file (always when stand-alone).
    virtual bool trickle_up_ready() = 0;
    // Returns 0, ERR_RETRY while trickle_up_ready is false, ERR_FOPEN or ERR_WRITE.
    virtual int trickle_up(const char* variety, const char* text) = 0;
    // Ends the job for good; never returns.
    [[noreturn]] virtual void finish(int status) = 0;
    // Ends the job so that the client runs it again after `delay` seconds; never returns. When
    // its marker file cannot be written the process still ends, with a non-zero status, so that
    // no decision to come back later falls through to a finish that reports the job complete.
    [[noreturn]] virtual void temporary_exit(int delay, const char* reason, EXIT_NOTICE notice) = 0;
};

// Installs a replacement; nullptr restores the real runtime. Not owned.
void install_job_runtime(JOB_RUNTIME* runtime);
JOB_RUNTIME& current_job_runtime();

// The endings of the installed runtime, for callers that must not go on after them (a call
// through the interface is not known to the compiler not to return).
[[noreturn]] void job_finish(int status);
// Every temporary exit of the driver asks for TEMPORARY_EXIT_DELAY: the client retries a day later.
[[noreturn]] void job_temporary_exit(const char* reason, EXIT_NOTICE notice);

// The reason of a temporary exit when the VM no longer follows commands (a session lock, a
// command that hung).
constexpr const char* VM_UNMANAGEABLE = "VM job unmanageable, restarting later.";
