#include <pthread.h>
#include <signal.h>
#include <sys/time.h>

#include <cstdio>

#include "api/api_state.h"
#include "ipc/app_init_data.h"
#include "lib/clock.h"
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
    tavro_temporary_exit(LOCK_BUSY_DELAY, "Waiting to acquire lock", false);
    // The marker could not be written: the job still must not run beside the other copy.
    final_exit(0);
}

}  // namespace

int api_startup_core(const API_OPTIONS* options) {
    api_state.options = *options;
    if (!tavro_diagnostics_started()) {
        int retval = setup_diagnostics();
        if (retval)
            return retval;
    }
    tavro_status.heartbeat_lost = 0;
    tavro_status.suspended = 0;
    tavro_status.quit_requested = 0;
    tavro_status.abort_requested = 0;

    if (api_state.options.main_program)
        take_slot_lock();

    int retval = tavro_load_init_data();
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
    api_state.checkpoint_countdown = checkpoint_interval();
    if (api_state.standalone)
        api_state.options.check_heartbeat = 0;
    timer_state.heartbeat_deadline = timer_state.tick_count + HEARTBEAT_ALLOWANCE_TICKS;
    return 0;
}

int create_timer_stack_thread(void* (*body)(void*), void* arg, pthread_t* joinable) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    int retval = pthread_attr_setstacksize(&attr, TIMER_STACK_SIZE);
    if (retval == 0 && !joinable) {
        retval = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    }
    pthread_t thread;
    if (retval == 0)
        retval = pthread_create(&thread, &attr, body, arg);
    if (retval == 0 && joinable)
        *joinable = thread;
    pthread_attr_destroy(&attr);
    return retval;
}

int start_timer_thread() {
    int retval = create_timer_stack_thread(timer_thread_main, nullptr, nullptr);
    if (retval)
        api_log("start_timer_thread(): pthread_create(): %d", retval);
    return retval;
}

int start_alarm_timer() {
    struct sigaction action = {};
    action.sa_handler = alarm_handler;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGALRM, &action, nullptr) != 0) {
        perror("tavro start_timer_thread() sigaction");
        return -1;
    }
    struct itimerval value = {};
    value.it_value.tv_usec = 100000;
    value.it_interval.tv_usec = 100000;
    if (setitimer(ITIMER_REAL, &value, nullptr) != 0) {
        perror("tavro start_timer_thread() setitimer");
        return -1;
    }
    return 0;
}

int tavro_startup_with_options(const API_OPTIONS* options) {
    int retval = api_startup_core(options);
    if (retval)
        return retval;
    retval = start_timer_thread();
    if (retval)
        return retval;
    return start_alarm_timer();
}
