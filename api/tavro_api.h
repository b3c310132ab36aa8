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
// other call here. Sets up diagnostics (standard error goes to stderr.txt, appended; when that
// file cannot be opened, standard error stays where it was and start-up goes on), takes the slot
// lock when main_program is on (waits 35 s once when it is busy, then makes a temporary exit of
// 600 s, "Waiting to acquire lock", and does not return), reads init_data.xml and attaches the
// client's shared segment, falling back to stand-alone mode when either fails, then starts the
// timer thread. When the timer thread cannot be started the job could not be controlled: the
// runtime then makes a temporary exit of 600 s and does not return. Returns 0.
int tavro_startup_with_options(const API_OPTIONS* options);

// True when there is no client: no init data or no segment. Fixed after start-up.
bool tavro_standalone();

// (Re)reads init_data.xml in the current directory into the runtime's copy. The file is read
// into a scratch record, which replaces the runtime's copy only when the whole file was read;
// the project preferences change owner, they are not copied. Returns 0; ERR_FOPEN when the file
// is missing or unreadable, or the parser's error; both are logged, and a failed re-read also
// logs that the preferences read before are kept. Before any successful read the copy holds the
// defaults with a checkpoint_period of 300. A failure here changes no mode. Main thread.
int tavro_load_init_data();

// The runtime's init data, read in place. The reference stays valid for the life of the
// process; the contents change only inside tavro_load_init_data. Main thread.
const APP_INIT_DATA& tavro_init_data();

// Copies the runtime's init data into `dest` (nothing when `dest` is the runtime's own record).
// Returns 0. tavro_init_data reads it without a copy.
int tavro_copy_init_data(APP_INIT_DATA& dest);

// Sends a status message: CPU time and checkpoint CPU time in seconds, fraction done 0..1.
// tavro_report_status is tavro_report_status_ex with other_pid 0 and both byte counts 0; an
// other_pid or byte count of 0 is left out of the message. Returns 0 when sent or when running
// stand-alone, ERR_WRITE when the client has not yet taken the previous message (try again later).
int tavro_report_status(double cpu_time, double checkpoint_cpu_time, double fraction_done);
int tavro_report_status_ex(double cpu_time, double checkpoint_cpu_time, double fraction_done,
                           int other_pid, double bytes_sent, double bytes_received);

// True when the client's checkpoint interval has passed; then a critical section is open (a lost
// client is not noticed while it is) and the application should write its checkpoint and call
// tavro_checkpoint_done. Keeps answering true, opening one more section each time, until
// tavro_checkpoint_done is called.
bool tavro_checkpoint_due();
// Restarts the interval and closes the critical section. Returns 0, also when a quit, an abort or
// a lost client arrived meanwhile: the request stays set in tavro_status, and the application
// takes the ending it calls for (the driver's loop: power off and exit temporarily for a quit or
// a lost client, remove the VM and finish 194 for an abort).
int tavro_checkpoint_done();

// Critical sections nest; while one is open a lost client is not noticed. Leaving the outermost
// one with a quit pending ends the process with status 0, with an abort pending with 194 (the
// checkpoint calls above leave those to the application instead). Main thread only.
void tavro_enter_critical();
void tavro_leave_critical();

// Once a quit, an abort or a lost client is pending and no critical section is open, the
// application has ENDING_GRACE_SECONDS (900 s) to end the job. If it has begun no ending by then
// (it hangs, or never comes back to its flags), the runtime ends the process itself: a quit or a
// lost client with a temporary exit of 86400 s, an abort with status 194.

// Hand the client the job's web graphics URL / remote desktop address (at most 255 characters
// kept). Sent by the timer thread within a second, the URL first; a newer text replaces one not
// yet sent. Ignored when running stand-alone.
void tavro_set_graphics_url(const char* url);
void tavro_set_desktop_addr(const char* addr);

// The exit status of an aborted job, and of a finish whose status the client would read as
// success (its low byte 0).
constexpr int ABORT_EXIT_STATUS = 194;

// Ends the job for good with `status` (the process exit status). Takes about 2 s (the timer
// thread is stopped first). The client sees only the status's low byte: a non-zero status whose
// low byte is 0 (0x80BB0100, 256) would read as success, so it finishes with ABORT_EXIT_STATUS
// instead, after a line giving the original in hex. When main_program is on and the status is 0,
// leaves an empty tavro_finish_called. Releases the slot lock.
[[noreturn]] void tavro_finish(int status);

// The delay of a temporary exit that brings the job back a day later: every temporary exit of
// the job driver, and the one the timer thread takes for a quit or a lost client.
constexpr int32_t TEMPORARY_EXIT_DELAY = 86400;

// The exit status of a temporary exit whose marker file cannot be written: the client must not
// take the job for finished, and without the marker it cannot know when to run it again.
constexpr int TEMPORARY_EXIT_FAILED = 196;

// Whether the client shows the reason of a temporary exit to the volunteer as a notice.
enum EXIT_NOTICE { NO_NOTICE, SHOW_NOTICE };

// Ends the job so that the client starts it again after `delay` seconds: writes
// tavro_temporary_exit (the delay; the reason when not null; "notice" with SHOW_NOTICE and a
// reason) through a temporary file renamed into place, and exits with status 0. A marker that
// cannot be written is tried once more a second later; when that fails too, logs why and exits with
// TEMPORARY_EXIT_FAILED. Never returns (the int is kept for callers that test a result).
[[noreturn]] int tavro_temporary_exit(int delay, const char* reason, EXIT_NOTICE notice);

// Sets what the main thread runs when a temporary exit ends with TEMPORARY_EXIT_FAILED: the
// client takes that status for a failed job and will not run it again, so the application removes
// what a failed job leaves nothing of (the VM). Runs once, just before the process ends; not for
// an exit that the timer thread makes when the main thread is stuck. nullptr: none (the default).
void tavro_set_failed_temporary_exit_handler(void (*handler)(void* context), void* context);

// Seconds after the client took the announcement of a trickle-up during which its file is left
// for the client to take; after them the next message may replace it.
constexpr double TRICKLE_UP_TAKE_SECONDS = 30;

// True when a new trickle-up message may be written: the previous one has been announced, and
// the client has taken trickle_up.xml (it moves the file away when it reads the announcement) or
// TRICKLE_UP_TAKE_SECONDS have passed since it read the announcement. Always true when
// stand-alone, where nothing is announced and each message replaces the last. Main thread.
bool tavro_trickle_up_ready();

// Writes trickle_up.xml ("<variety>...</variety>\n" and then `text` byte for byte, through a
// temporary file renamed into place) and has the timer thread announce it to the client within
// a second (not when stand-alone). Returns 0; ERR_RETRY, touching nothing, while
// tavro_trickle_up_ready is false (the caller keeps its message and tries again later);
// ERR_FOPEN when the file cannot be created; ERR_WRITE when it cannot be written whole, flushed
// or closed, and for an empty text. On failure trickle_up.xml is as it was and nothing more is
// announced. A file in place whose folder could not be flushed counts as written (logged).
// Replacing a message the client never took is logged.
int tavro_trickle_up(const char* variety, const char* text);
