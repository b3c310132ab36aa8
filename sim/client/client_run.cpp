#include "sim/client/client_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>

#include "sim/client/client_files.h"
#include "sim/client/client_init_data.h"
#include "sim/client/client_messages.h"
#include "sim/client/client_result.h"
#include "sim/client/json_record.h"

namespace {

// The pause between two passes of loop(). Steps, timeouts and the job's end are noticed only once
// per pass, so they can be late by about this much.
constexpr double POLL_SECONDS = 0.01;
constexpr double HEARTBEAT_SECONDS = 1.0;
constexpr double QUIT_GRACE_SECONDS = 5.0;  // after SIGINT/SIGTERM, before SIGKILL

// Written by the signal handler, read by the main loop.
volatile sig_atomic_t interrupt_count = 0;
// Stored before the count goes up, so a loop that sees a new count also finds the signal that
// raised it.
volatile sig_atomic_t interrupt_signal = 0;

// Does nothing but store to sig_atomic_t variables, which a handler may do at any point. The
// count, not a flag, lets loop() tell a repeated interrupt from the first.
void on_interrupt(int sig) {
    interrupt_signal = sig;
    interrupt_count = interrupt_count + 1;
}

// Wall-clock seconds since the epoch.
double wall_seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Splits the time into whole seconds and nanoseconds: 1.25 gives 1 and 250000000. When a signal
// cuts the sleep short, nanosleep leaves the rest in `ts`, and the loop sleeps on for just that
// rest.
void pause_seconds(double seconds) {
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(seconds);
    ts.tv_nsec = static_cast<long>((seconds - static_cast<double>(ts.tv_sec)) * 1e9);
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

bool file_exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

// The number right after "<tag>" in `text`, when there is one.
bool number_after_tag(const std::string& text, const char* tag, double& value) {
    // Looks at the first occurrence only. strtod stops at the '<' of the closing tag, so
    // "<fraction_done>0.5</fraction_done>" gives 0.5. Without a number behind the tag, `value` is
    // left as it was.
    std::string open = std::string("<") + tag + ">";
    size_t pos = text.find(open);
    if (pos == std::string::npos)
        return false;
    const char* start = text.c_str() + pos + open.size();
    char* end = nullptr;
    double v = strtod(start, &end);
    if (end == start)
        return false;
    value = v;
    return true;
}

// The state of one run, shared by the steps that change it and the calls that send and read. It
// keeps only a reference to the options, which must outlive it.
struct RUN {
    const CLIENT_OPTIONS& options;
    FILE* out = stdout;
    CLIENT_SEGMENT segment;
    CLIENT_INIT_DATA init_data;
    std::string init_data_path;
    // Set only once the exec is known to have worked. It is also the job's process group, so a
    // negated value in kill() reaches the whole group.
    pid_t app_pid = -1;
    double start_wall = 0;

    // Heartbeat state; changed by the scenario.
    bool heartbeats_on = true;
    bool network_suspended = false;
    bool wss_set = false, max_wss_set = false;
    double wss = 0, max_wss = 0;
    // Seconds since the job started, like every `t` here. Zero makes the first heartbeat due in
    // the first pass; a step that sets it to the current time brings the next one forward.
    double next_heartbeat = 0;

    // The channel takes one message at a time, so further ones wait here in scenario order.
    std::deque<std::string> control_queue;
    std::string control_in_flight;  // sent and not yet taken; empty when none
    // True while control_in_flight sits in the channel. The text stays in place after the job took
    // it, so this flag, not the string, tells whether a message is pending.
    bool control_waiting = false;

    int heartbeats = 0, status_messages = 0, graphics_messages = 0, trickle_ups = 0;

    explicit RUN(const CLIENT_OPTIONS& o) : options(o) {}

    double elapsed() const { return wall_seconds() - start_wall; }

    // Flushes after each record, so that a reader can follow the run live and finished lines
    // survive an abrupt end.
    void emit(const JSON_RECORD& record) {
        fputs(record.text().c_str(), out);
        fputc('\n', out);
        fflush(out);
    }

    int prepare_slot();
    int prepare_segment();
    int write_init_data();
    int start_application();
    void send_heartbeat_if_due(double t);
    // Records a taken control message and, when `may_send`, places the next queued one.
    void pump_control(double t, bool may_send = true);
    void read_channels(double t);
    // The record of a text read from the trickle-up channel; takes trickle_up.xml out of the
    // slot when the text announces it.
    JSON_RECORD trickle_up_record(const std::string& text, bool terminated, double t);
    bool run_step(const SCENARIO_STEP& step, double t);
    void report_end(int wait_status, double t);
    int loop();
};

// Makes only the last directory of the path, so its parent must exist. A slot that is already
// there is used as it is, with the files in it.
int RUN::prepare_slot() {
    struct stat st;
    if (stat(options.slot.c_str(), &st) != 0) {
        if (mkdir(options.slot.c_str(), 0771) != 0) {
            fprintf(stderr, "tavro_client: could not create slot '%s': %s\n", options.slot.c_str(),
                    strerror(errno));
            return CLIENT_SETUP_FAILED;
        }
    } else if (!S_ISDIR(st.st_mode)) {
        fprintf(stderr, "tavro_client: slot '%s' is not a directory\n", options.slot.c_str());
        return CLIENT_SETUP_FAILED;
    }
    init_data_path = options.slot + "/init_data.xml";
    return 0;
}

// Needs the slot first, because the mmap file lies in it. Each kind goes through `segment`, whose
// key run_client then writes to the init data.
int RUN::prepare_segment() {
    switch (options.shm) {
        case SEGMENT_SYSV:
            return segment.create_sysv();
        case SEGMENT_MMAP:
            return segment.create_mmap(options.slot + "/tavro_mmap_file");
        case SEGMENT_NONE:
            return segment.choose_unused_key();
    }
    return CLIENT_SETUP_FAILED;
}

int RUN::write_init_data() {
    int retval = replace_slot_file(init_data_path, init_data.text());
    if (retval) {
        fprintf(stderr, "tavro_client: could not write '%s': %s\n", init_data_path.c_str(),
                strerror(errno));
    }
    return retval;
}

// Forks and execs the job, and returns only when the outcome of the exec is known. A successful
// exec closes the child's pipe end, so the parent reads 0 bytes; a failed step writes its errno,
// so the parent reads an int.
int RUN::start_application() {
    // A pipe that closes on exec tells the parent whether the exec worked.
    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC) != 0) {
        perror("tavro_client: pipe");
        return CLIENT_SETUP_FAILED;
    }
    // The pointers borrow the strings in options.command. The array is built before the fork, so
    // the child needs no allocation, and ends in the null that execvp requires.
    std::vector<char*> argv;
    for (const std::string& a : options.command) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // When the records use standard output, the child's standard output is joined to standard
    // error, or the job's own prints would mix with the JSON lines.
    bool json_on_stdout = out == stdout;

    pid_t pid = fork();
    if (pid < 0) {
        perror("tavro_client: fork");
        close(pipefd[0]);
        close(pipefd[1]);
        return CLIENT_SETUP_FAILED;
    }
    if (pid == 0) {
        // With a group of its own the job gets no Ctrl-C from the terminal; the client alone
        // receives it and can ask the job to quit in order.
        setpgid(0, 0);
        struct sigaction dfl;
        memset(&dfl, 0, sizeof(dfl));
        dfl.sa_handler = SIG_DFL;
        // The exec would reset caught signals by itself, but until then the child would run the
        // inherited handler and merely count the signal. SIGPIPE is ignored in the client, and an
        // ignored signal stays ignored across an exec, so it needs the reset as well.
        sigaction(SIGINT, &dfl, nullptr);
        sigaction(SIGTERM, &dfl, nullptr);
        // SIGHUP: a caught one is reset by the exec, an ignored one (nohup) stays ignored.
        sigaction(SIGPIPE, &dfl, nullptr);
        // The signal mask also survives the exec; a signal blocked in the client would stay
        // blocked in the job.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        int err = 0;
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull < 0 || dup2(devnull, STDIN_FILENO) < 0)
            err = errno;
        // If standard input was closed, open() may return 0 itself. Closing it then would take
        // away the input just set up.
        if (devnull > STDIN_FILENO)
            close(devnull);
        if (!err && json_on_stdout && dup2(STDERR_FILENO, STDOUT_FILENO) < 0)
            err = errno;
        if (!err && chdir(options.slot.c_str()) != 0)
            err = errno;
        if (!err) {
            execvp(argv[0], argv.data());
            err = errno;
        }
        // Reached only after a failure, since a successful exec does not return. _exit leaves out
        // the exit handlers and the stdio buffers copied from the parent.
        ssize_t ignored = write(pipefd[1], &err, sizeof(err));
        (void)ignored;
        _exit(127);
    }
    setpgid(pid, pid);  // also here, so that the group exists before anyone signals it
    start_wall = wall_seconds();
    // Must come before the read: while the parent holds a write end itself, the pipe never reports
    // its end and the read would block.
    close(pipefd[1]);
    int child_errno = 0;
    ssize_t n;
    do {
        n = read(pipefd[0], &child_errno, sizeof(child_errno));
    } while (n < 0 && errno == EINTR);
    close(pipefd[0]);
    if (n > 0) {
        fprintf(stderr, "tavro_client: could not start '%s': %s\n", options.command[0].c_str(),
                strerror(child_errno));
        // Collects the child that failed to exec, so that no zombie stays behind.
        waitpid(pid, nullptr, 0);
        return CLIENT_SETUP_FAILED;
    }
    app_pid = pid;
    return 0;
}

// Spaces heartbeats from the last one that was placed: one sent at 1.02 makes the next due at
// 2.02. If the channel is still full, next_heartbeat and the counter stay unchanged, so each
// following pass tries again with a message built from the current state.
void RUN::send_heartbeat_if_due(double t) {
    if (!heartbeats_on || !segment.attached() || t < next_heartbeat)
        return;
    HEARTBEAT_ITEMS items;
    items.network_suspended = network_suspended;
    items.wss_set = wss_set;
    items.wss = wss;
    items.max_wss_set = max_wss_set;
    items.max_wss = max_wss;
    std::string message = heartbeat_message(items);
    // A heartbeat the job has not taken yet stays; this one goes out once the channel is empty.
    if (!segment.send(HEARTBEAT_CHANNEL, message))
        return;
    ++heartbeats;
    next_heartbeat = t + HEARTBEAT_SECONDS;
}

// Works as a handshake on one channel: a message counts as taken when the channel it was put in is
// empty again. The "taken" record comes first, so one pass can finish a message and place the
// next. After the job's end loop() passes false, to record a last message taken without sending
// another.
void RUN::pump_control(double t, bool may_send) {
    if (!segment.attached()) {
        // Without a segment nothing can be delivered, so queued messages are dropped with no
        // "sent" record.
        control_queue.clear();
        return;
    }
    if (control_waiting && !segment.is_full(CONTROL_CHANNEL)) {
        emit(JSON_RECORD("taken", t).add("channel", "control").add("text", control_in_flight));
        control_waiting = false;
    }
    if (may_send && !control_waiting && !control_queue.empty() &&
        !segment.is_full(CONTROL_CHANNEL)) {
        control_in_flight = control_queue.front();
        control_queue.pop_front();
        // The result is not looked at, because the condition above has just found the channel
        // empty.
        segment.send(CONTROL_CHANNEL, control_in_flight);
        control_waiting = true;
        emit(JSON_RECORD("sent", t).add("channel", "control").add("text", control_in_flight));
    }
}

// Adds "malformed" with `reason` unless the reason is empty.
void add_malformed(JSON_RECORD& record, const std::string& reason) {
    if (!reason.empty())
        record.add("malformed", reason);
}

const char NOT_REGULAR[] = "not a regular file that can be read";
const char UNTERMINATED[] = "the message fills the channel's 1023 bytes without a terminating zero";

// Takes at most one message from each channel per call; a later one waits for the next pass.
// loop() calls it once more after the job has ended, to collect what was left.
void RUN::read_channels(double t) {
    if (!segment.attached())
        return;
    std::string text;
    bool terminated = true;
    if (segment.receive(STATUS_CHANNEL, text, &terminated)) {
        ++status_messages;
        JSON_RECORD record("status", t);
        record.add("text", text);
        // These become number fields of their own in the record; a tag that is absent or has no
        // number is left out. The raw text is recorded in either case.
        static const char* const tags[] = {"current_cpu_time", "checkpoint_cpu_time",
                                           "fraction_done",    "other_pid",
                                           "bytes_sent",       "bytes_received"};
        for (const char* tag : tags) {
            double v = 0;
            if (number_after_tag(text, tag, v))
                record.add_number(tag, v);
        }
        add_malformed(record, terminated ? check_status_message(text) : UNTERMINATED);
        emit(record);
    }
    if (segment.receive(GRAPHICS_CHANNEL, text, &terminated)) {
        ++graphics_messages;
        JSON_RECORD record("graphics", t);
        record.add("text", text);
        std::string tag, value;
        // The tag becomes a JSON key below, so it is used only when the check accepted the message
        // and the message was complete.
        std::string reason = check_graphics_message(text, tag, value);
        if (reason.empty() && terminated)
            record.add(tag.c_str(), value);
        add_malformed(record, terminated ? reason : UNTERMINATED);
        emit(record);
    }
    if (segment.receive(TRICKLE_UP_CHANNEL, text, &terminated)) {
        ++trickle_ups;
        emit(trickle_up_record(text, terminated, t));
    }
}

JSON_RECORD RUN::trickle_up_record(const std::string& text, bool terminated, double t) {
    JSON_RECORD record("trickle_up", t);
    record.add("text", text);
    std::string reason = terminated ? check_trickle_up_announcement(text) : UNTERMINATED;
    // The client takes the file out of the slot on every text that holds the announcement, as
    // it finds items by their text; the job may then write its next trickle.
    const std::string path = options.slot + "/trickle_up.xml";
    TAKEN_FILE file;
    if (text.find("<have_new_trickle_up/>") != std::string::npos && !options.leave_trickle_files) {
        file = take_slot_file(path);
    } else {
        file.read = read_slot_file(path, file.contents);
    }
    if (file.read == SLOT_FILE_READ) {
        record.add("file", file.contents);
        std::string variety, message;
        std::string file_reason = check_trickle_up_file(file.contents, variety, message);
        if (file_reason.empty()) {
            record.add("variety", variety).add("message", message);
        } else if (reason.empty()) {
            reason = file_reason;
        }
    } else {
        record.add_null("file");
        if (reason.empty()) {
            reason = file.read == SLOT_FILE_MISSING
                         ? std::string("announced, but there is no trickle_up.xml")
                         : std::string("trickle_up.xml is ") + NOT_REGULAR;
        }
    }
    record.add_bool("taken", file.removed);
    add_malformed(record, reason);
    return record;
}

// Runs one step. Returns false when the step was "exit".
bool RUN::run_step(const SCENARIO_STEP& step, double t) {
    // Written before the step acts, so the action comes ahead of its effects in the output. "at"
    // is the planned time, the record's own time the actual one.
    emit(JSON_RECORD("action", t).add("step", step.step).add_number("at", step.at));
    switch (step.action) {
        case STEP_CONTROL:
            control_queue.push_back(step.text);
            break;
        case STEP_REREAD:
            // The file is replaced before the message is queued, so a job that rereads on the
            // message finds the new values. Assignments build on those of earlier steps, as they
            // change the same init_data. With copied or absent init data only the message goes
            // out.
            if (!step.assignments.empty() && options.init_data == INIT_DATA_WRITE) {
                std::string error;
                for (const std::string& s : step.assignments) {
                    // Checked when the options were read, so this cannot fail here.
                    init_data.set(s, getpid(), error);
                }
                write_init_data();
            }
            control_queue.push_back(step.text);
            break;
        case STEP_NETWORK:
            network_suspended = step.on;
            // Makes a heartbeat due in this same pass, so the job need not wait up to a second for
            // the change.
            next_heartbeat = t;
            break;
        case STEP_WSS:
            wss_set = true;
            wss = step.value;
            break;
        case STEP_MAX_WSS:
            max_wss_set = true;
            max_wss = step.value;
            break;
        case STEP_HEARTBEATS:
            // Only a real change from off to on makes a heartbeat due at once; a start while they
            // are running keeps the rhythm.
            if (step.on && !heartbeats_on)
                next_heartbeat = t;
            heartbeats_on = step.on;
            break;
        case STEP_KILL:
            // Signals the job's process alone, not its group. If the job ends from it, the waitpid
            // in loop() notices.
            kill(app_pid, step.signal);
            break;
        case STEP_EXIT:
            emit(JSON_RECORD("client_exit", t));
            // Makes loop() return 3 without killing the job or waiting for it.
            return false;
    }
    return true;
}

// Writes the closing records in a fixed order: how the job ended, the files it may have left in
// the slot, the lock file and the totals. "status" and "signal" exclude each other: an exit with 3
// gives 3 and null, a SIGKILL gives null and 9.
void RUN::report_end(int wait_status, double t) {
    JSON_RECORD exit_record("exit", t);
    if (WIFEXITED(wait_status)) {
        exit_record.add_int("status", WEXITSTATUS(wait_status)).add_null("signal");
        exit_record.add_bool("core", false);
    } else {
        exit_record.add_null("status").add_int("signal", WTERMSIG(wait_status));
        exit_record.add_bool("core", WCOREDUMP(wait_status));
    }
    emit(exit_record);
    static const char* const files[] = {"tavro_finish_called", "tavro_temporary_exit",
                                        "trickle_up.xml"};
    for (const char* name : files) {
        JSON_RECORD record("file", t);
        record.add("name", name);
        std::string contents;
        SLOT_FILE_RESULT read = read_slot_file(options.slot + "/" + name, contents);
        bool exists = read == SLOT_FILE_READ;
        // True also for a file that is there but cannot be read; its content is then null and
        // "malformed" says why.
        record.add_bool("exists", read != SLOT_FILE_MISSING);
        if (exists) {
            record.add("content", contents);
        } else {
            record.add_null("content");
        }
        if (read == SLOT_FILE_UNREADABLE) {
            record.add("malformed", NOT_REGULAR);
        } else if (exists && strcmp(name, "tavro_finish_called") == 0) {
            add_malformed(record, check_finish_marker(contents));
        } else if (exists && strcmp(name, "tavro_temporary_exit") == 0) {
            TEMPORARY_EXIT_MARKER marker;
            std::string reason = check_temporary_exit_marker(contents, marker);
            if (reason.empty()) {
                record.add_int("delay", marker.delay);
                if (marker.has_reason)
                    record.add("reason", marker.reason);
                record.add_bool("notice", marker.notice);
            }
            add_malformed(record, reason);
        }
        emit(record);
    }
    emit(JSON_RECORD("file", t)
             .add("name", "tavro_lockfile")
             .add_bool("exists", file_exists(options.slot + "/tavro_lockfile")));
    emit(JSON_RECORD("end", t)
             .add_int("heartbeats", heartbeats)
             .add_int("status_messages", status_messages)
             .add_int("graphics_messages", graphics_messages)
             .add_int("trickle_ups", trickle_ups));
}

// Returns 3 after an exit step, 124 after a timeout, 128 plus the signal after an interrupt
// (SIGTERM, 15, gives 143) and otherwise 0, whatever status the job itself ended with.
int RUN::loop() {
    size_t next_step = 0;
    bool timed_out = false;
    bool killed = false;
    int interrupts_seen = 0;
    double kill_deadline = -1;
    for (;;) {
        double t = elapsed();
        // The first interrupt queues a quit and allows five seconds: at 2.0 the deadline becomes
        // 7.0. Another one moves the deadline to now, so the job is killed later in this pass.
        // Without a segment no quit can be sent, but the deadline runs all the same.
        if (interrupt_count > interrupts_seen) {
            if (interrupts_seen == 0) {
                emit(JSON_RECORD("interrupted", t).add_int("signal", interrupt_signal));
                if (segment.attached())
                    control_queue.push_back("<quit/>");
                kill_deadline = t + QUIT_GRACE_SECONDS;
            } else {
                kill_deadline = t;
            }
            // Takes over the whole count, so two signals that arrive within one pause are handled
            // as one.
            interrupts_seen = interrupt_count;
        }
        // Relies on the steps being sorted by time. All steps that are due run in one pass, so
        // steps with equal times are not spread over several.
        while (next_step < options.steps.size() && options.steps[next_step].at <= t) {
            if (!run_step(options.steps[next_step++], t))
                return 3;
        }
        send_heartbeat_if_due(t);
        pump_control(t);
        read_channels(t);

        int wait_status = 0;
        pid_t done = waitpid(app_pid, &wait_status, WNOHANG);
        if (done == app_pid) {
            t = elapsed();
            // The job may have written after the read above and before waitpid saw its end, so the
            // channels are read again before the report.
            read_channels(t);        // what the job sent just before it ended
            pump_control(t, false);  // nobody is left to read a new message
            report_end(wait_status, t);
            // Tested before the interrupts, so a run that was interrupted and then timed out
            // returns 124.
            if (timed_out)
                return 124;
            if (interrupts_seen)
                return 128 + interrupt_signal;
            return 0;
        }
        if (!killed && options.timeout > 0 && t >= options.timeout) {
            emit(JSON_RECORD("timeout", t).add_number("after", options.timeout));
            // Kills the group with any helpers in it, then the job by its own number in case it
            // left the group. The job has not been reaped yet, so its number cannot belong to
            // another process. The loop goes on until waitpid collects it, so the end is still
            // reported.
            kill(-app_pid, SIGKILL);
            kill(app_pid, SIGKILL);
            killed = timed_out = true;
        }
        if (!killed && kill_deadline >= 0 && t >= kill_deadline) {
            kill(-app_pid, SIGKILL);
            kill(app_pid, SIGKILL);
            killed = true;
        }
        pause_seconds(POLL_SECONDS);
    }
}

}  // namespace

int run_client(const CLIENT_OPTIONS& options) {
    RUN run(options);
    if (!options.output.empty()) {
        // The "e" sets close-on-exec, so the job does not inherit the output file.
        run.out = fopen(options.output.c_str(), "we");
        if (!run.out) {
            fprintf(stderr, "tavro_client: could not open '%s': %s\n", options.output.c_str(),
                    strerror(errno));
            return 1;
        }
    }
    // Installed before the segment exists: from here on an interrupt is only counted, and loop()
    // deals with it once the job runs, so it cannot end the client with the segment left behind.
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // A closed terminal must not leave the segment behind, unless hangups were meant to be
    // ignored (nohup).
    struct sigaction hup;
    if (sigaction(SIGHUP, nullptr, &hup) == 0 && hup.sa_handler != SIG_IGN)
        sigaction(SIGHUP, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);  // a reader of our output that went away is not fatal

    if (run.prepare_slot() || run.prepare_segment())
        return 1;

    switch (options.init_data) {
        case INIT_DATA_WRITE: {
            run.init_data.fill_in_slot(options.slot, getpid());
            // Set before the settings are applied, so a setting for shm_key wins over the real
            // key.
            run.init_data.values["shm_key"] = std::to_string(run.segment.key);
            std::string error;
            for (const std::string& s : options.settings) {
                run.init_data.set(s, getpid(), error);  // checked already
            }
            if (run.write_init_data())
                return 1;
            break;
        }
        case INIT_DATA_COPY: {
            // The copy is the owner's only, like a written file: it may hold credentials.
            std::string contents;
            if (read_slot_file(options.init_data_file, contents) != SLOT_FILE_READ ||
                replace_slot_file(run.init_data_path, contents) != 0) {
                fprintf(stderr, "tavro_client: could not copy '%s' to '%s'\n",
                        options.init_data_file.c_str(), run.init_data_path.c_str());
                return 1;
            }
            break;
        }
        case INIT_DATA_NONE:
            // A file that was not there to begin with is the wanted result, so ENOENT is no
            // failure.
            if (unlink(run.init_data_path.c_str()) != 0 && errno != ENOENT) {
                fprintf(stderr, "tavro_client: could not remove '%s': %s\n",
                        run.init_data_path.c_str(), strerror(errno));
                return 1;
            }
            break;
    }

    if (run.start_application())
        return 1;

    // Both tables are indexed by the option's enum value, so their order must follow the
    // enumerators.
    static const char* const shm_names[] = {"sysv", "mmap", "none"};
    static const char* const init_names[] = {"written", "copied", "none"};
    JSON_RECORD start("start", 0);
    char wall[48];
    snprintf(wall, sizeof(wall), "%.6f", run.start_wall);
    start.add_raw("wall", wall)
        .add_int("client_pid", getpid())
        .add_int("app_pid", run.app_pid)
        .add("slot", options.slot)
        .add("shm", shm_names[options.shm]);
    if (options.init_data == INIT_DATA_WRITE) {
        // Read back from the init data rather than from the segment, so the record shows the key
        // the job was given, even when a setting replaced it.
        start.add_int("shm_key", run.init_data.int_value("shm_key"));
    } else {
        start.add_null("shm_key");
    }
    start.add("init_data", init_names[options.init_data]).add_strings("command", options.command);
    run.emit(start);

    int status = run.loop();
    // Runs after every outcome of loop(), including an exit step that leaves the job running.
    run.segment.remove();
    if (run.out != stdout)
        fclose(run.out);
    return status;
}
