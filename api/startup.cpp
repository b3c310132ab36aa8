#include <pthread.h>

#include <cstdio>

#include "api/api_state.h"
#include "ipc/app_init_data.h"
#include "lib/clock.h"
#include "lib/error_numbers.h"
#include "lib/file_helpers.h"

namespace {

// Takes the slot lock; a second copy of the job in the same slot waits once, then leaves for
// good with a temporary exit so that the client tries again later.
void take_slot_lock() {
    int retval = slot_lock().acquire(LOCK_FILE_NAME);
    if (retval == 0)
        return;
    api_log("Can't acquire lockfile (%d) - waiting %ds\n", retval, LOCK_RETRY_SECONDS);
    sleep_seconds(LOCK_RETRY_SECONDS);
    retval = slot_lock().acquire(LOCK_FILE_NAME);
    if (retval == 0)
        return;
    api_log("Can't acquire lockfile (%d) - exiting\n", retval);
    tavro_temporary_exit(LOCK_BUSY_DELAY, "Waiting to acquire lock", NO_NOTICE);
}

// Without stderr.txt the job's lines go where standard error went before; the job still needs
// its lock, its init data and the client's segment.
void start_diagnostics() {
    if (tavro_diagnostics_started())
        return;
    int retval = setup_diagnostics();
    if (retval == ERR_FOPEN) {
        api_log("Can't open stderr.txt - logging to the inherited standard error\n");
    } else if (retval) {
        api_log("Can't install the crash handlers (%d)\n", retval);
    }
}

}  // namespace

void api_startup_core(const API_OPTIONS* options) {
    api_state.options = *options;
    start_diagnostics();
    tavro_status.heartbeat_lost = 0;
    tavro_status.suspended = 0;
    tavro_status.quit_requested = 0;
    tavro_status.abort_requested = 0;

    if (api_state.options.main_program)
        take_slot_lock();

    int retval = load_init_data(AT_START);
    if (retval) {
        api_state.standalone = true;
    } else if (api_state.standalone) {
        api_log("Standalone mode, so not using shared memory.\n");
    } else {
        int key = api_init_data().shm_key;
        SHM_SEGMENT* segment = nullptr;
        retval =
            key != -1 ? attach_shmem(key, &segment) : attach_mmap_file(MMAP_FILE_NAME, &segment);
        if (retval) {
            api_state.segment = nullptr;
            api_log("Can't set up shared mem: %d. Will run in standalone mode.\n", -1);
            api_state.standalone = true;
        } else {
            api_state.segment = segment;
        }
    }
    // A message written by an earlier run and never announced would otherwise keep every later
    // one waiting (tavro_trickle_up_ready) for a client that does not know of it. One whose
    // announcement the client read then is not announced again: the next message replaces it.
    if (!api_state.standalone && path_exists(TRICKLE_UP_FILE_NAME)) {
        if (path_exists(TRICKLE_UP_TAKEN_NAME)) {
            api_state.trickle_up_taken_tick =
                timer_state.tick_count -
                static_cast<int32_t>(TRICKLE_UP_TAKE_SECONDS) * TICKS_PER_SECOND;
            api_state.trickle_up_taken = true;
        } else {
            api_log("Announcing the %s left by an earlier run\n", TRICKLE_UP_FILE_NAME);
            api_state.trickle_up_pending = true;
        }
    }
    api_state.checkpoint_countdown = checkpoint_interval();
    if (api_state.standalone)
        api_state.options.check_heartbeat = 0;
    timer_state.heartbeat_deadline = timer_state.tick_count + HEARTBEAT_ALLOWANCE_TICKS;
}

int create_timer_stack_thread(void* (*body)(void*), void* arg, pthread_t* joinable,
                              THREAD_CREATE create) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    int retval = pthread_attr_setstacksize(&attr, TIMER_STACK_SIZE);
    if (retval == 0 && !joinable) {
        retval = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    }
    pthread_t thread;
    if (retval == 0)
        retval = create(&thread, &attr, body, arg);
    if (retval == 0 && joinable)
        *joinable = thread;
    pthread_attr_destroy(&attr);
    return retval;
}

void start_timer_thread(THREAD_CREATE create) {
    int retval = create_timer_stack_thread(timer_thread_main, nullptr, nullptr, create);
    if (retval == 0)
        return;
    api_log("start_timer_thread(): pthread_create(): %d\n", retval);
    tavro_temporary_exit(TIMER_FAILED_DELAY, "The runtime's timer thread could not be started",
                         NO_NOTICE);
}

int tavro_startup_with_options(const API_OPTIONS* options) {
    api_startup_core(options);
    start_timer_thread();
    return 0;
}
