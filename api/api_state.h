#pragma once
// The runtime's process-wide state and its internal steps, shared by the runtime's own sources
// and its tests. Two threads use it: the main thread (the application, the critical-section
// calls, every ending it asks for) and the timer thread (timer_tick every 0.1 s, and the ending
// of a job that outstays a quit, an abort or a lost client). Every field that both touch is
// atomic; the comment says who writes and who reads it.
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "api/shmem.h"
#include "api/tavro_api.h"

struct APP_INIT_DATA;
struct EXCLUSIVE_FILE_LOCK;

constexpr double TICK_SECONDS = 0.1;
constexpr int32_t TICKS_PER_SECOND = 10;              // the once-a-second work
constexpr int32_t HEARTBEAT_ALLOWANCE_TICKS = 300;    // 30 s without a heartbeat: client lost
constexpr int32_t CLIENT_PROBE_TICKS = 100;           // the client's process is probed every 10 s
constexpr int32_t DEFAULT_CHECKPOINT_INTERVAL = 300;  // s, when the client gives no period
constexpr int32_t LOCK_RETRY_SECONDS = 35;
constexpr int32_t LOCK_BUSY_DELAY = 600;     // s, temporary exit when the slot stays locked
constexpr int32_t TIMER_FAILED_DELAY = 600;  // s, temporary exit when the timer cannot start
constexpr size_t TIMER_STACK_SIZE = 32768;   // bytes
constexpr double MARKER_RETRY_SECONDS = 1;   // wait before the one retry of tavro_temporary_exit
// After a quit, an abort or a lost client the application has this long, counted once no
// critical section is open, to end the job itself: longer than the driver's slowest ending (a
// power-off waits up to 300 s for the VM, a removal follows). Then the timer thread ends it.
constexpr int32_t ENDING_GRACE_SECONDS = 900;
constexpr int32_t ENDING_GRACE_TICKS = ENDING_GRACE_SECONDS * TICKS_PER_SECOND;

struct TIMER_STATE {
    std::atomic<int32_t> tick_count{0};          // timer writes; both read
    std::atomic<int32_t> heartbeat_deadline{0};  // start-up, then timer writes; timer reads
    std::atomic<int32_t> critical_depth{0};      // main writes (>= 0); both read
    std::atomic<bool> finish_started{false};     // main writes; timer reads
    std::atomic<bool> timer_stopped{false};      // both write (set only); timer reads
    // The process is being ended: set (only) by the first thread that begins an exit, so that
    // the other never runs a second one beside it. Both read.
    std::atomic<bool> exit_begun{false};
    // Tick by which the application must have ended after a quit, an abort or a lost client;
    // 0 while none is pending or a critical section has been open since. Timer writes and reads.
    std::atomic<int32_t> ending_deadline{0};
    std::mutex control_lock;  // held by the timer thread while it handles one control message
};

struct API_STATE {
    // Written by start-up before the timer thread exists; read by both afterwards.
    API_OPTIONS options;
    std::atomic<bool> standalone{false};
    SHM_SEGMENT* segment = nullptr;  // the client's segment; null when stand-alone

    // The client's process id from the init data, copied at every load so that the timer thread
    // never reads the record while the main thread re-reads it. 0 when unknown.
    std::atomic<int32_t> client_pid{0};
    // init_data.xml has been read whole at least once. Main thread only.
    bool init_data_loaded = false;

    // Seconds to the next checkpoint: set by the main thread (start-up, checkpoint done),
    // counted down by the timer thread while no checkpoint is due.
    std::atomic<int32_t> checkpoint_countdown{DEFAULT_CHECKPOINT_INTERVAL};
    std::atomic<bool> checkpoint_flag{false};  // a checkpoint is due: timer sets, main clears
    // trickle_up.xml waits to be announced: main sets after writing it, timer clears once sent.
    std::atomic<bool> trickle_up_pending{false};
    // The announcement is in the channel, not yet read by the client. Timer only.
    bool trickle_up_in_channel = false;
    // The client has read the announcement of the trickle_up.xml in place, at tick
    // trickle_up_taken_tick (a tick before 0 for one taken in an earlier run). Timer (and
    // start-up) set, main clears when it writes a new file; both read.
    std::atomic<bool> trickle_up_taken{false};
    std::atomic<int32_t> trickle_up_taken_tick{0};

    // What the main thread runs before a temporary exit that ends with TEMPORARY_EXIT_FAILED
    // (tavro_set_failed_temporary_exit_handler). Main thread only.
    void (*failed_exit_handler)(void* context) = nullptr;
    void* failed_exit_context = nullptr;

    // The graphics texts: written by the main thread, copied out by the timer thread, each copy
    // and each replacement under graphics_lock. The pending flags are set by the main thread
    // (after the text) and cleared by the timer thread (after sending).
    std::mutex graphics_lock;
    char web_graphics_url[256] = "";
    char remote_desktop_addr[256] = "";
    std::atomic<bool> web_graphics_url_pending{false};
    std::atomic<bool> remote_desktop_addr_pending{false};
};

extern TIMER_STATE timer_state;
extern API_STATE api_state;

// The runtime's init data (main thread only) and the slot lock.
APP_INIT_DATA& api_init_data();
EXCLUSIVE_FILE_LOCK& slot_lock();

constexpr const char LOCK_FILE_NAME[] = "tavro_lockfile";
constexpr const char INIT_DATA_FILE_NAME[] = "init_data.xml";
constexpr const char MMAP_FILE_NAME[] = "tavro_mmap_file";
constexpr const char FINISH_MARKER_NAME[] = "tavro_finish_called";
constexpr const char TEMPORARY_EXIT_MARKER_NAME[] = "tavro_temporary_exit";
constexpr const char TRICKLE_UP_FILE_NAME[] = "trickle_up.xml";
// Left beside trickle_up.xml once the client has read its announcement, so that a later run does
// not announce the same message again; removed before the next message is written.
constexpr const char TRICKLE_UP_TAKEN_NAME[] = "trickle_up.xml.announced";

// When init_data.xml is read: by start-up, where a failure makes the job stand-alone, or later.
enum LOAD_TIME { AT_START, LATER };
// tavro_load_init_data, told when it runs. At start-up a damaged file (ERR_XML_SYNTAX) leaves
// the record with what was read before the damage.
int load_init_data(LOAD_TIME when);

// Puts the whole state back to its program-start values (flags, counters, texts, options,
// segment, CLIENT_STATUS). For tests that drive the runtime in-process; never called by the
// runtime itself.
void api_reset_state();

// Start-up without the timer thread: options, diagnostics, the status flags, the slot lock, the
// init data, the segment or stand-alone mode, a trickle_up.xml left unannounced, the countdown
// and the heartbeat deadline. A stderr.txt that cannot be opened leaves standard error where it
// was (logged there) and start-up goes on; a busy lock ends the process.
void api_startup_core(const API_OPTIONS* options);

// The thread-creating call, pthread_create outside tests.
using THREAD_CREATE = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
// Starts the timer thread with a TIMER_STACK_SIZE stack through `create`. Without it the job
// cannot be controlled: when it cannot be started, logs "start_timer_thread(): pthread_create():
// N" and leaves with a temporary exit of TIMER_FAILED_DELAY; does not return then.
void start_timer_thread(THREAD_CREATE create = pthread_create);
// Creates a thread with the timer's stack size running `body`: joinable with its id in *joinable,
// or detached when `joinable` is null. Used by start_timer_thread and by tests that check the
// stack suffices. Returns 0 or the pthread error number.
int create_timer_stack_thread(void* (*body)(void*), void* arg, pthread_t* joinable,
                              THREAD_CREATE create = pthread_create);

// The timer thread's body: blocks SIGALRM (an alarm the application sets goes to its main
// thread), then every 0.1 s runs timer_tick until the finish has begun. Never returns.
void* timer_thread_main(void*);
// One 0.1 s tick of the timer thread: counts the tick; when attached, handles a waiting heartbeat
// (check_heartbeat on) and a waiting control message (handle_control on, under control_lock).
// Every 10th tick then: the checkpoint countdown, the client-loss test (outside critical
// sections, check_heartbeat on), the trickle-up announcement, the graphics texts and the watch
// on a quit, abort or lost client that the application has left unended.
void timer_tick();
// Handlers of one received message.
void read_heartbeat_channel(const char* message);
void read_control_channel(const char* message);
// The client-loss test: true (after logging why) when the client's process has ended or, with
// no process id known, when the heartbeat deadline has passed.
bool client_gone();
// The once-a-second senders of the timer thread.
void announce_trickle_up();
void send_pending_graphics();
// Timer thread, once a second: with a quit, an abort or a lost client pending, arms
// ending_deadline once no critical section is open; when that has passed and the application
// has begun no ending of its own, logs why and ends the process as the driver's loop would have:
// a quit or a lost client with a temporary exit of TEMPORARY_EXIT_DELAY (status 0), an abort with
// ABORT_EXIT_STATUS. A quit wins over an abort.
void watch_unended_request();

// Ends one critical section (the depth never goes below 0) without acting on a pending quit or
// abort. Returns the depth left. Main thread.
int32_t close_critical_section();

// The checkpoint interval in whole seconds: the init data's checkpoint_period when above 0,
// otherwise 300.
int32_t checkpoint_interval();

// How the process ends: EXIT_RUNS_CLEANUP through exit() (the main thread: atexit handlers and
// static destructors run); EXIT_SKIPS_CLEANUP through _exit() (the timer thread, which must not
// destroy the statics the main thread is still using).
enum EXIT_CLEANUP { EXIT_RUNS_CLEANUP, EXIT_SKIPS_CLEANUP };

// The common exit sequence: releases the slot lock (slot owner only), ends the diagnostics,
// flushes every stream, hands the crash handler the status and exits with it. When the other
// thread has already begun an exit, waits for it to end the process instead.
[[noreturn]] void final_exit(int status, EXIT_CLEANUP cleanup = EXIT_RUNS_CLEANUP);
// True for the first caller only: that thread owns the ending of the process.
bool claim_exit();
// The exit sequence of final_exit for a caller that holds the claim.
[[noreturn]] void run_exit_sequence(int status, EXIT_CLEANUP cleanup);
// Writes tavro_temporary_exit (retried once after MARKER_RETRY_SECONDS) and ends the process
// with 0; when the marker cannot be written, logs why and ends with TEMPORARY_EXIT_FAILED.
// The caller holds the exit claim.
[[noreturn]] void leave_temporarily(int delay, const char* reason, EXIT_NOTICE notice,
                                    EXIT_CLEANUP cleanup);
