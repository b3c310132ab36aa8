#pragma once
// The driver's view of the client runtime: the calls of api/tavro_api.h that start it, read its
// init data and the client's requests, report to the client and end the job, behind one seam so
// that the start sequence and the monitoring loop can be tested without a client and without
// ending the test process. The real one forwards to the tavro_* calls and to `tavro_status`, and
// is the default; a test puts its double in place with a SCOPED_SEAM before any thread starts.
// Main thread only.
#include "api/tavro_api.h"
#include "lib/seam.h"

struct APP_INIT_DATA;

// The client's requests, as the runtime's timer thread raises them in `tavro_status`.
enum CLIENT_REQUEST {
    QUIT_REQUEST,             // stop now; the job is run again later
    ABORT_REQUEST,            // abort the job
    CLIENT_LOST,              // no heartbeat for 30 s, or the client's process ended
    SUSPEND_REQUEST,          // pause until the request is taken back
    NETWORK_SUSPEND_REQUEST,  // the client has suspended network use
    REREAD_REQUEST,           // init_data.xml changed; cleared by clear_reread_request
    CLIENT_REQUEST_COUNT
};

struct JOB_RUNTIME {
    virtual ~JOB_RUNTIME() = default;
    // Starts the runtime with `options` (tavro_startup_with_options). Returns 0.
    virtual int startup(const API_OPTIONS& options) = 0;
    virtual bool standalone() = 0;
    // Reads init_data.xml again into the runtime's record; 0 or the reader's error.
    virtual int load_init_data() = 0;
    // The runtime's init data record, read in place: the driver keeps no copy. It stays valid
    // for the whole run; only load_init_data changes what it holds.
    virtual const APP_INIT_DATA& init_data() = 0;
    // True while the client has `request` pending; read afresh at every call.
    virtual bool requested(CLIENT_REQUEST request) = 0;
    // Takes the re-read request back once the init data has been read again: the application
    // clears that flag, the client never does.
    virtual void clear_reread_request() = 0;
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
    // What runs, on the main thread, before a temporary exit that ends as a failed job (its
    // marker could not be written): tavro_set_failed_temporary_exit_handler.
    virtual void set_failed_temporary_exit_handler(void (*handler)(void* context),
                                                   void* context) = 0;
    // Ends the job for good; never returns.
    [[noreturn]] virtual void finish(int status) = 0;
    // Ends the job so that the client runs it again after `delay` seconds; never returns. When
    // its marker file cannot be written the process still ends, with a non-zero status, so that
    // no decision to come back later falls through to a finish that reports the job complete.
    [[noreturn]] virtual void temporary_exit(int delay, const char* reason, EXIT_NOTICE notice) = 0;
};

// The runtime the driver uses: the real one unless a test has put its double in place.
extern SEAM<JOB_RUNTIME> job_runtime_seam;
JOB_RUNTIME& current_job_runtime();  // job_runtime_seam.current()

// The endings of the installed runtime, for callers that must not go on after them (a call
// through the interface is not known to the compiler not to return).
[[noreturn]] void job_finish(int status);
// Every temporary exit of the driver asks for TEMPORARY_EXIT_DELAY: the client retries a day later.
[[noreturn]] void job_temporary_exit(const char* reason, EXIT_NOTICE notice);

// The reason of a temporary exit when the VM no longer follows commands (a session lock, a
// command that hung).
constexpr const char* VM_UNMANAGEABLE = "VM job unmanageable, restarting later.";
