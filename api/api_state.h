#pragma once
// The runtime's process-wide state and its internal steps, shared by the runtime's own sources
// and its tests. Two threads use it: the main thread (the application, the SIGALRM handler, the
// critical-section calls, every ending) and the timer thread (timer_tick every 0.1 s). Every
// field that both touch is atomic; the comment says who writes and who reads it.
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
constexpr int32_t LOCK_BUSY_DELAY = 600;  // s, temporary exit when the slot stays locked
constexpr int ABORT_EXIT_STATUS = 194;
constexpr size_t TIMER_STACK_SIZE = 32768;  // bytes

struct TIMER_STATE {
    std::atomic<int32_t> tick_count{0};          // timer writes; both read
    std::atomic<int32_t> heartbeat_deadline{0};  // start-up, then timer writes; timer reads
    std::atomic<int32_t> critical_depth{0};      // main writes (>= 0); both read
    std::atomic<bool> finish_started{false};     // main writes; timer reads
    std::atomic<bool> timer_stopped{false};      // both write (set only); timer reads
    // cpu_sample: the process's CPU time in microseconds, written by alarm_handler (main
    // thread, signal context), read by anyone.
    std::atomic<int64_t> cpu_user_usec{0};
    std::atomic<int64_t> cpu_system_usec{0};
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

    // Seconds to the next checkpoint: set by the main thread (start-up, checkpoint done),
    // counted down by the timer thread while no checkpoint is due.
    std::atomic<int32_t> checkpoint_countdown{DEFAULT_CHECKPOINT_INTERVAL};
    std::atomic<bool> checkpoint_flag{false};  // a checkpoint is due: timer sets, main clears
    // trickle_up.xml waits to be announced: main sets after writing it, timer clears once sent.
    std::atomic<bool> trickle_up_pending{false};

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

// Puts the whole state back to its program-start values (flags, counters, texts, options,
// segment, CLIENT_STATUS). For tests that drive the runtime in-process; never called by the
// runtime itself.
void api_reset_state();

// Start-up without the timer thread and the interval timer: options, diagnostics, the status
// flags, the slot lock, the init data, the segment or stand-alone mode, the countdown and the
// heartbeat deadline. Returns 0 or the diagnostics' error; a busy lock ends the process.
int api_startup_core(const API_OPTIONS* options);
// Starts the timer thread with a TIMER_STACK_SIZE stack. Returns 0 or the pthread_create error.
int start_timer_thread();
// Installs alarm_handler and the 0.1 s interval timer. Returns 0 or -1.
int start_alarm_timer();
// Creates a thread with the timer's stack size running `body`: joinable with its id in *joinable,
// or detached when `joinable` is null. Used by start_timer_thread and by tests that check the
// stack suffices. Returns 0 or the pthread error number.
int create_timer_stack_thread(void* (*body)(void*), void* arg, pthread_t* joinable);

// The timer thread's body: blocks SIGALRM, then every 0.1 s runs timer_tick until the finish
// has begun. Never returns.
void* timer_thread_main(void*);
// One 0.1 s tick of the timer thread: counts the tick; when attached, handles a waiting heartbeat
// (check_heartbeat on) and a waiting control message (handle_control on, under control_lock).
// Every 10th tick then: the checkpoint countdown, the client-loss test (outside critical
// sections, check_heartbeat on), the trickle-up announcement and the graphics texts.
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
// SIGALRM handler on the main thread: samples the process's CPU time into cpu_sample.
void alarm_handler(int sig);

// The checkpoint interval in whole seconds: the init data's checkpoint_period when above 0,
// otherwise 300.
int32_t checkpoint_interval();

// The common exit sequence: releases the slot lock (slot owner only), ends the diagnostics,
// flushes every stream, hands the crash handler the status and exits with it.
[[noreturn]] void final_exit(int status);
