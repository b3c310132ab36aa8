// probe_app: a small job linked against the client runtime, for the client stand-in tests. It
// starts the runtime and then runs the actions named on its command line in order. What it sees
// goes to probe_log.txt in its current directory, one line per event: the wall-clock time in
// seconds with six decimals, the event's name and its value.
//
//   probe_app [--no-main-program] ACTION...
//
//   watch SECONDS             log every change of the CLIENT_STATUS fields for SECONDS; on a
//                             re-read request reload the init data, log "cpu_usage_limit"
//                             and "max_bytes_sec_down", and clear the request
//   until FIELD SECONDS       the same, but stop as soon as FIELD (e.g. heartbeat_lost) is set
//   status CPU CKPT FRAC      tavro_report_status, retried while the channel is full
//   status-ex CPU CKPT FRAC PID SENT RECEIVED
//   checkpoint-hold SECONDS   wait for a due checkpoint, keep the section open SECONDS, close it
//   trickle VARIETY TEXT      tavro_trickle_up
//   graphics URL | desktop ADDRESS
//   say TEXT | print TEXT     a line on standard error | standard output
//   raw CHANNEL TEXT          put TEXT on channel CHANNEL (0-7) of the client's segment itself,
//                             bypassing the runtime, once the channel is empty (at most 5 s)
//   raw-unterminated CHANNEL  the same with 1023 bytes and no terminating zero
//   write FILE TEXT           FILE in the current directory holds TEXT
//   sleep SECONDS
//   segv                      store to an inaccessible page
//   finish STATUS             tavro_finish
//   temporary DELAY [REASON [notice]]   tavro_temporary_exit
//
// A run normally ends with finish, temporary or segv; running out of actions exits with 99.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "api/tavro_api.h"
#include "ipc/app_init_data.h"
#include "lib/clock.h"

namespace {

int log_fd = -1;

void log_event(const char* name, const std::string& value) {
    char line[1400];
    int n = snprintf(line, sizeof(line), "%.6f %s %s\n", now_seconds(), name, value.c_str());
    if (n > 0 && log_fd >= 0) {
        ssize_t ignored = write(log_fd, line, static_cast<size_t>(n));
        (void)ignored;
    }
}

void log_number(const char* name, double value) {
    char buf[64];
    snprintf(buf, sizeof(buf), "%.17g", value);
    log_event(name, buf);
}

[[noreturn]] void usage(const char* why) {
    fprintf(stderr, "probe_app: %s\n", why);
    exit(2);
}

double number(const char* text) {
    char* end = nullptr;
    errno = 0;
    double v = strtod(text, &end);
    if (errno || end == text || *end || !std::isfinite(v))
        usage("bad number");
    return v;
}

struct WATCHED {
    int32_t heartbeat_lost, suspended, quit_requested, reread_init_data, abort_requested;
    int32_t network_suspended;
    double working_set_size, max_working_set_size;
};

WATCHED snapshot() {
    WATCHED w;
    w.heartbeat_lost = tavro_status.heartbeat_lost.load();
    w.suspended = tavro_status.suspended.load();
    w.quit_requested = tavro_status.quit_requested.load();
    w.reread_init_data = tavro_status.reread_init_data.load();
    w.abort_requested = tavro_status.abort_requested.load();
    w.network_suspended = tavro_status.network_suspended.load();
    w.working_set_size = tavro_status.working_set_size.load();
    w.max_working_set_size = tavro_status.max_working_set_size.load();
    return w;
}

// Logs the fields that differ between `before` and `now`.
void log_changes(const WATCHED& before, const WATCHED& now) {
    if (before.heartbeat_lost != now.heartbeat_lost)
        log_number("heartbeat_lost", now.heartbeat_lost);
    if (before.suspended != now.suspended)
        log_number("suspended", now.suspended);
    if (before.quit_requested != now.quit_requested)
        log_number("quit_requested", now.quit_requested);
    if (before.reread_init_data != now.reread_init_data) {
        log_number("reread_init_data", now.reread_init_data);
    }
    if (before.abort_requested != now.abort_requested) {
        log_number("abort_requested", now.abort_requested);
    }
    if (before.network_suspended != now.network_suspended) {
        log_number("network_suspended", now.network_suspended);
    }
    if (before.working_set_size != now.working_set_size) {
        log_number("working_set_size", now.working_set_size);
    }
    if (before.max_working_set_size != now.max_working_set_size) {
        log_number("max_working_set_size", now.max_working_set_size);
    }
}

int32_t field_value(const WATCHED& w, const std::string& field) {
    if (field == "heartbeat_lost")
        return w.heartbeat_lost;
    if (field == "suspended")
        return w.suspended;
    if (field == "quit_requested")
        return w.quit_requested;
    if (field == "reread_init_data")
        return w.reread_init_data;
    if (field == "abort_requested")
        return w.abort_requested;
    if (field == "network_suspended")
        return w.network_suspended;
    usage("unknown field");
}

// Polls every 5 ms; the runtime's timer thread works in steps of 0.1 s.
void watch(double seconds, const char* until_field) {
    WATCHED last = {};
    double end = now_seconds() + seconds;
    while (now_seconds() < end) {
        WATCHED now = snapshot();
        log_changes(last, now);
        last = now;
        if (now.reread_init_data) {
            int retval = tavro_load_init_data();
            APP_INIT_DATA aid;
            tavro_copy_init_data(aid);
            log_number("reread_result", retval);
            log_number("cpu_usage_limit", aid.global_preferences.cpu_usage_limit);
            log_number("max_bytes_sec_down", aid.global_preferences.max_bytes_sec_down);
            tavro_status.reread_init_data = 0;
        }
        if (until_field && field_value(now, until_field))
            return;
        sleep_seconds(0.005);
    }
}

void report(double cpu, double ckpt, double frac, int pid, double sent, double received) {
    double end = now_seconds() + 30;
    int retval;
    while ((retval = tavro_report_status_ex(cpu, ckpt, frac, pid, sent, received)) != 0 &&
           now_seconds() < end) {
        sleep_seconds(0.01);
    }
    log_number("status_result", retval);
}

// The client's segment, attached on its own (not through the runtime); null when there is none.
unsigned char* client_segment() {
    static unsigned char* base = nullptr;
    if (base)
        return base;
    APP_INIT_DATA aid;
    tavro_copy_init_data(aid);
    if (aid.shm_key != -1) {
        int id = shmget(aid.shm_key, 0, 0);
        void* addr = id < 0 ? reinterpret_cast<void*>(-1) : shmat(id, nullptr, 0);
        if (addr != reinterpret_cast<void*>(-1))
            base = static_cast<unsigned char*>(addr);
    } else {
        int fd = open("tavro_mmap_file", O_RDWR | O_CLOEXEC);
        void* addr =
            fd < 0 ? MAP_FAILED : mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (fd >= 0)
            close(fd);
        if (addr != MAP_FAILED)
            base = static_cast<unsigned char*>(addr);
    }
    if (!base)
        usage("no client segment");
    return base;
}

// Writes `size` bytes of `text` into the text area of `channel` (a zero follows when there is
// room) and sets the full flag last.
void raw_send(const char* channel_text, const char* text, size_t size) {
    double channel = number(channel_text);
    if (channel < 0 || channel > 7)
        usage("bad channel");
    unsigned char* box = client_segment() + static_cast<int>(channel) * 1024;
    double end = now_seconds() + 30;
    while (__atomic_load_n(box, __ATOMIC_ACQUIRE) != 0) {
        if (now_seconds() > end)
            usage("channel stayed full");
        sleep_seconds(0.005);
    }
    if (size > 1023)
        size = 1023;
    memcpy(box + 1, text, size);
    if (size < 1023)
        box[1 + size] = 0;
    __atomic_store_n(box, static_cast<unsigned char>(1), __ATOMIC_RELEASE);
    log_event("raw_sent", channel_text);
}

}  // namespace

int main(int argc, char** argv) {
    int i = 1;
    API_OPTIONS options;
    options.main_program = 1;
    options.check_heartbeat = 1;
    options.handle_control = 1;
    if (i < argc && strcmp(argv[i], "--no-main-program") == 0) {
        options.main_program = 0;
        ++i;
    }

    log_fd = open("probe_log.txt", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);

    int retval = tavro_startup_with_options(&options);
    log_number("startup", retval);
    log_number("standalone", tavro_standalone() ? 1 : 0);

    auto need = [&](int count) {
        if (i + count >= argc)
            usage("missing argument");
    };
    for (; i < argc; ++i) {
        std::string action = argv[i];
        if (action == "watch") {
            need(1);
            watch(number(argv[++i]), nullptr);
        } else if (action == "until") {
            need(2);
            const char* field = argv[++i];
            watch(number(argv[++i]), field);
        } else if (action == "status") {
            need(3);
            double cpu = number(argv[i + 1]), ckpt = number(argv[i + 2]);
            double frac = number(argv[i + 3]);
            i += 3;
            report(cpu, ckpt, frac, 0, 0, 0);
        } else if (action == "status-ex") {
            need(6);
            double v[6];
            for (int k = 0; k < 6; ++k) v[k] = number(argv[i + 1 + k]);
            i += 6;
            report(v[0], v[1], v[2], static_cast<int>(v[3]), v[4], v[5]);
        } else if (action == "checkpoint-hold") {
            need(1);
            double hold = number(argv[++i]);
            double end = now_seconds() + 30;
            while (!tavro_checkpoint_due()) {
                if (now_seconds() > end)
                    usage("no checkpoint came due");
                sleep_seconds(0.01);
            }
            log_event("checkpoint_open", "");
            sleep_seconds(hold);
            log_event("checkpoint_closing", "");
            tavro_checkpoint_done();
            log_event("checkpoint_closed", "");
        } else if (action == "trickle") {
            need(2);
            const char* variety = argv[++i];
            const char* text = argv[++i];
            log_number("trickle_result", tavro_trickle_up(variety, text));
        } else if (action == "graphics") {
            need(1);
            tavro_set_graphics_url(argv[++i]);
        } else if (action == "desktop") {
            need(1);
            tavro_set_desktop_addr(argv[++i]);
        } else if (action == "say") {
            need(1);
            fprintf(stderr, "%s\n", argv[++i]);
        } else if (action == "print") {
            need(1);
            printf("%s\n", argv[++i]);
            fflush(stdout);
        } else if (action == "raw") {
            need(2);
            const char* channel = argv[++i];
            const char* text = argv[++i];
            raw_send(channel, text, strlen(text));
        } else if (action == "raw-unterminated") {
            need(1);
            std::string filler(1023, 'x');
            raw_send(argv[++i], filler.data(), filler.size());
        } else if (action == "write") {
            need(2);
            const char* name = argv[++i];
            const char* text = argv[++i];
            FILE* f = fopen(name, "wbe");
            if (!f || fputs(text, f) < 0 || fclose(f) != 0)
                usage("cannot write file");
        } else if (action == "sleep") {
            need(1);
            sleep_seconds(number(argv[++i]));
        } else if (action == "segv") {
            log_event("segv", "");
            // A store to a page without access: a real fault that no sanitizer intercepts.
            void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (page == MAP_FAILED)
                usage("mmap failed");
            *static_cast<volatile int*>(page) = 1;
        } else if (action == "finish") {
            need(1);
            tavro_finish(static_cast<int>(number(argv[++i])));
        } else if (action == "temporary") {
            need(1);
            int delay = static_cast<int>(number(argv[++i]));
            const char* reason = nullptr;
            EXIT_NOTICE notice = NO_NOTICE;
            if (i + 1 < argc)
                reason = argv[++i];
            if (i + 1 < argc && strcmp(argv[i + 1], "notice") == 0) {
                notice = SHOW_NOTICE;
                ++i;
            }
            log_number("temporary_result", tavro_temporary_exit(delay, reason, notice));
        } else {
            usage("unknown action");
        }
    }
    log_event("no_ending", "");
    return 99;
}
