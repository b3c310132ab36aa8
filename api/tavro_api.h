#pragma once
// The job's side of the TAVRO client protocol: start-up, the client's requests as CLIENT_STATUS
// flags, status reports, checkpoints, graphics addresses, trickle-up messages and every ending of
// the job. The calls below are made from the application's main thread (the thread that called
// tavro_startup_with_options); CLIENT_STATUS may be read from any thread.
#include <atomic>
#include <cstdint>

#include "api/diagnostics.h"

struct APP_INIT_DATA;

// The switches of the start-up. Each field is a boolean: 0 = off, anything else = on.
// The job driver turns on main_program, check_heartbeat and handle_control only.
struct API_OPTIONS {
    int32_t reserved0 = 0;           // stored only
    int32_t main_program = 0;        // owns the slot: takes tavro_lockfile, writes
                                     // tavro_finish_called on a successful finish
    int32_t check_heartbeat = 0;     // watch the heartbeat channel and the client's process;
                                     // forced off when the runtime runs stand-alone
    int32_t handle_control = 0;      // read suspend/resume/quit/abort/re-read requests
    int32_t send_status = 0;         // off: the application reports its status itself
    int32_t direct_action = 0;       // off: the runtime only sets flags
    int32_t fork_and_monitor = 0;    // off
    int32_t signal_descendants = 0;  // off
};

// What the client currently asks of the job. Written by the timer thread, read by the main thread
// without a lock; a change is seen at the latest in the reader's next pass. reread_init_data is
// also cleared (and may be raised) by the application.
struct CLIENT_STATUS {
    std::atomic<int32_t> heartbeat_lost{0};    // the client is gone (no heartbeat for 30 s, or
                                               // its process ended)
    std::atomic<int32_t> suspended{0};         // pause until a resume arrives
    std::atomic<int32_t> quit_requested{0};    // stop now (the job is run again later)
    std::atomic<int32_t> reread_init_data{0};  // init_data.xml changed; the application clears it
    std::atomic<int32_t> abort_requested{0};   // abort the job
    std::atomic<double> working_set_size{0};   // bytes, last "<wss>" from the client
    std::atomic<double> max_working_set_size{0};  // bytes, last "<max_wss>" from the client
    std::atomic<int32_t> network_suspended{0};    // the client has suspended network use

    // Sets every item back to 0, as before start-up.
    void clear() {
        heartbeat_lost = suspended = quit_requested = reread_init_data = abort_requested = 0;
        working_set_size = max_working_set_size = 0;
        network_suspended = 0;
    }
};

// The one process-wide instance.
extern CLIENT_STATUS tavro_status;

// Starts the runtime; call once, from the thread that does the application's work, before any
// other call here. Sets up diagnostics (standard error goes to stderr.txt, appended), takes the
// slot lock when main_program is on (waits 35 s once when it is busy, then makes a temporary exit
// of 600 s, "Waiting to acquire lock", and does not return), reads init_data.xml and attaches the
// client's shared segment, falling back to stand-alone mode when either fails, then starts the
// timer thread and the 0.1 s SIGALRM interval timer, which the runtime owns from then on.
// Returns 0; the diagnostics' error when they cannot be set up; the pthread_create error number
// when the timer thread cannot be started; -1 when SIGALRM or the interval timer cannot be set.
int tavro_startup_with_options(const API_OPTIONS* options);

// True when there is no client: no init data or no segment. Fixed after start-up.
bool tavro_standalone();

// (Re)reads init_data.xml in the current directory into the runtime's copy. Returns 0;
// ERR_FOPEN when the file is missing or unreadable, or the parser's error; both are logged.
// A failure here changes no mode. Main thread.
int tavro_load_init_data();

// Copies the runtime's init data into `dest` (nothing when `dest` is the runtime's own record).
// Returns 0.
int tavro_copy_init_data(APP_INIT_DATA& dest);

// Sends a status message: CPU time and checkpoint CPU time in seconds, fraction done 0..1.
// tavro_report_status is tavro_report_status_ex with other_pid 0 and both byte counts 0; an
// other_pid or byte count of 0 is left out of the message. Returns 0 when sent or when running
// stand-alone, ERR_WRITE when the client has not yet taken the previous message (try again later).
int tavro_report_status(double cpu_time, double checkpoint_cpu_time, double fraction_done);
int tavro_report_status_ex(double cpu_time, double checkpoint_cpu_time, double fraction_done,
                           int other_pid, double bytes_sent, double bytes_received);

// True when the client's checkpoint interval has passed; then a critical section is open (a quit
// or an abort arriving now ends the process only at tavro_checkpoint_done) and the application
// should write its checkpoint and call tavro_checkpoint_done. Keeps answering true, opening one
// more section each time, until tavro_checkpoint_done is called.
bool tavro_checkpoint_due();
// Restarts the interval and closes the critical section; when a quit (status 0) or an abort
// (status 194) arrived meanwhile, the process ends here. Returns 0.
int tavro_checkpoint_done();

// Critical sections nest; while one is open a lost client is not noticed and a quit or abort
// waits for the outermost one to close. Main thread only.
void tavro_enter_critical();
void tavro_leave_critical();

// Hand the client the job's web graphics URL / remote desktop address (at most 255 characters
// kept). Sent by the timer thread within a second, the URL first; a newer text replaces one not
// yet sent. Ignored when running stand-alone.
void tavro_set_graphics_url(const char* url);
void tavro_set_desktop_addr(const char* addr);

// Ends the job for good with `status` (the process exit status). Takes about 2 s (the timer
// thread is stopped first). When main_program is on and status is 0, leaves an empty
// tavro_finish_called. Releases the slot lock.
[[noreturn]] void tavro_finish(int status);

// Ends the job so that the client starts it again after `delay` seconds: writes
// tavro_temporary_exit (the delay; the reason when not null; "notice" when notice is also set)
// and exits with status 0. Returns ERR_FOPEN only when the marker cannot be created; otherwise
// does not return.
int tavro_temporary_exit(int delay, const char* reason, bool notice);

// Writes trickle_up.xml ("<variety>...</variety>\n" and then `text` byte for byte) and has the
// timer thread announce it to the client within a second (not when stand-alone). Returns 0,
// ERR_FOPEN when the file cannot be created, ERR_WRITE when `text` was not written whole (also
// for an empty text; then nothing is announced).
int tavro_trickle_up(const char* variety, const char* text);
