#include "tools/log_diagnosis.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "api/tavro_api.h"
#include "driver/monitor.h"
#include "driver/start.h"
#include "lib/error_numbers.h"
#include "tools/log_text.h"
#include "tools/result_codes.h"
#include "vbox/vbm_popen.h"

namespace {

// One ending the wrapper can take, recognised by a text it logs only on that path. The rules are
// tried in table order and the first whose text occurs in the run wins, so that a specific note
// comes before the generic lines that follow it.
struct RULE {
    const char* marker;  // a text only this ending logs; "A|B": both on one line
    ENDING_KIND kind;
    const char* title;
    const char* reason;  // the temporary exit's reason, as the wrapper passes it
    const char* meaning;
    const char* advice;
    const char* doc;
    int exit_status = -1;  // when the log shows no finish: the status the ending gives
};

const RULE RULES[] = {
    {"The job has not ended|after an abort request", ENDING_ERROR, "abort not completed", "",
     "the client aborted the job and the wrapper's main thread did not end it within 900 s "
     "(a hung hypervisor command, most likely); the runtime ended the process itself, without "
     "removing the machine",
     "look at the last commands in vbox_trace.txt; the machine may still be registered",
     "docs/endings.md#a-request-the-job-did-not-end", ABORT_EXIT_STATUS},
    {"The job has not ended|after", ENDING_TEMPORARY, "quit not completed", "",
     "the client asked the job to quit (or was lost) and the wrapper's main thread did not end it "
     "within 900 s; the runtime made the temporary exit itself, without powering the machine off",
     "look at the last commands in vbox_trace.txt; the next run powers the machine off first",
     "docs/endings.md#a-request-the-job-did-not-end", 0},
    {"Error: could not write 'tavro_temporary_exit'", ENDING_ERROR, "temporary exit failed", "",
     "the wrapper decided on a temporary exit but could not write its marker file, twice; it "
     "ended with an error status rather than pass for a finished job",
     "free space and permissions in the slot; the line before it says why the job was to exit",
     "docs/endings.md#the-temporary-exit-marker-cannot-be-written", TEMPORARY_EXIT_FAILED},
    {"Can't acquire lockfile|- exiting", ENDING_TEMPORARY, "slot locked", "Waiting to acquire lock",
     "another copy of the wrapper held the slot's lock file; this one waited 35 s once and gave "
     "up, asking to be run again in 600 s",
     "nothing, unless it repeats: then a wrapper of an earlier run is still alive in that slot",
     "docs/endings.md#the-slot-is-locked"},
    {"Could not detect VM Hypervisor.", ENDING_TEMPORARY, "hypervisor not detected",
     "Detection of VM Hypervisor failed.",
     "the hypervisor's version could not be read (the tool's --version command failed)",
     "the volunteer must install the hypervisor or repair it; the job is retried in a day",
     "docs/endings.md#hypervisor-not-found-or-not-healthy"},
    {"TAVRO cannot be installed as a service and run VirtualBox in headfull mode", ENDING_TEMPORARY,
     "incompatible configuration", "Incompatible configuration detected.",
     "the client runs as a service and also asks for a VM window, which cannot go together",
     "the volunteer must switch off one of the two settings",
     "docs/endings.md#incompatible-configuration-or-version"},
    {"Incompatible version of VirtualBox detected.", ENDING_TEMPORARY, "incompatible hypervisor",
     "Incompatible version of VirtualBox detected; please upgrade.",
     "the installed hypervisor is one of the versions the wrapper refuses (4.2.6, 4.2.18, "
     "4.3.0); the volunteer is shown a notice",
     "the volunteer must upgrade the hypervisor",
     "docs/endings.md#incompatible-configuration-or-version"},
    {"Could not communicate with VM Hypervisor.", ENDING_TEMPORARY, "hypervisor not healthy", "",
     "the tool's host information was empty, incomplete or said that the kernel driver is not "
     "loaded (the WARNING line before it says which)",
     "the volunteer must repair the hypervisor (kernel driver, service); the job is retried in a "
     "day",
     "docs/endings.md#hypervisor-not-found-or-not-healthy"},
    {"can't parse job file:", ENDING_ERROR, "job file unreadable", "",
     "vbox_job.xml is missing (-108) or not a job file (-112: no <vbox_job> root, or no end "
     "tag); the job fails at once",
     "fix the job file; vamorin-check shows what the wrapper's reader sees",
     "docs/endings.md#the-job-file-cannot-be-read"},
    {"NOTE: VM was already running.", ENDING_TEMPORARY, "VM left running",
     "VM environment needed to be cleaned up.",
     "the machine of an earlier run was still running and could not be powered off",
     "nothing at first: the job is retried in a day; if it repeats, the volunteer must power the "
     "machine off by hand",
     "docs/endings.md#the-environment-needs-cleaning"},
    {"NOTE: VM session lock error encountered.", ENDING_TEMPORARY, "session locked",
     "VM environment needed to be cleaned up.",
     "another process held the machine's session lock during the start (retried for 31 s)",
     "nothing at first: the job is retried in a day; another hypervisor front-end that keeps the "
     "machine open prevents it",
     "docs/endings.md#the-environment-needs-cleaning"},
    {"TAVRO will be notified that it needs to clean up the environment.", ENDING_TEMPORARY,
     "environment needs cleaning", "VM environment needed to be cleaned up.",
     "the registration probe of the machine timed out: the hypervisor's service did not answer",
     "nothing at first: the job is retried in a day",
     "docs/endings.md#the-environment-needs-cleaning"},
    {"NOTE: A VirtualBox command did not finish within its time limit.", ENDING_TEMPORARY,
     "hypervisor did not answer", "VM Hypervisor did not answer in time; restarting later.",
     "a command of the start (a creation step, the restore of the snapshot, the power-off of a "
     "machine left running, or the start itself) hung past its time bound and was killed; the "
     "disk is kept and a half-built machine removed as far as the service answers",
     "nothing at first: the job is retried in a day; if it repeats on a host, its hypervisor's "
     "service hangs (the vbm_popen line names the killed command)",
     "docs/endings.md#the-hypervisor-did-not-answer"},
    {"NOTE: The disk that holds the job's slot is full.", ENDING_TEMPORARY, "not enough disk space",
     "Not enough disk space to create the VM; restarting later.",
     "the disk that holds the slot filled up while the machine was created (the floppy image or "
     "a settings file could not be written); the half-built machine was removed, the disk image "
     "kept",
     "the volunteer must free space on the disk of the client's data directory; the job is "
     "retried in a day",
     "docs/endings.md#not-enough-disk-space"},
    {"VM type requires acceleration but the current configuration cannot support it.",
     ENDING_TEMPORARY, "64-bit guest without acceleration",
     "Please upgrade TAVRO to the latest version.",
     "the job's os_name is a 64-bit type, and on this host hardware acceleration is missing, "
     "switched off, or unusable under another hypervisor; the reason's upgrade advice does not "
     "help on such a host",
     "give the job a 32-bit os_name, or send it only to hosts with VT-x or AMD-V",
     "docs/endings.md#a-64-bit-guest-without-hardware-acceleration"},
    {"VboxSvc crashed while attempting to restore the current snapshot.", ENDING_ERROR,
     "snapshot restore failed", "",
     "the hypervisor's service went away while the machine was rolled back to its checkpoint; "
     "the job cannot be recovered (the machine is left registered for a closer look)",
     "none for this job; frequent cases point to the host's hypervisor installation",
     "docs/endings.md#the-snapshot-could-not-be-restored"},
    {"processor supports hardware acceleration for", ENDING_ERROR, "acceleration disabled", "",
     "the processor has VT-x or AMD-V but it is switched off in the firmware",
     "the volunteer must enable VT-x or AMD-V in the BIOS",
     "docs/endings.md#hardware-acceleration-disabled-or-missing"},
    {"VirtualBox has reported an improperly configured virtual machine.", ENDING_ERROR,
     "acceleration unsupported", "",
     "the machine requires VT-x or AMD-V, which the processor lacks",
     "give the job a 32-bit os_name, or send it only to hosts with VT-x or AMD-V",
     "docs/endings.md#hardware-acceleration-disabled-or-missing"},
    {"another hypervisor has locked the hardware acceleration", ENDING_TEMPORARY,
     "acceleration in use", "Forign VM Hypervisor locked hardware acceleration features.",
     "another hypervisor holds VT-x or AMD-V exclusively",
     "nothing: the job is retried in a day, when the other hypervisor may be gone",
     "docs/endings.md#acceleration-held-by-another-hypervisor"},
    {"VirtualBox has failed to allocate enough memory to start the configured virtual machine.",
     ENDING_TEMPORARY, "not enough host memory to start",
     "VM Hypervisor was unable to allocate enough memory to start VM.",
     "the host could not give the machine its memory",
     "nothing: the job is retried in a day; a smaller memory_size_mb helps on small hosts",
     "docs/endings.md#not-enough-host-memory"},
    {"VM failed to enter an online state within the timeout period.", ENDING_TEMPORARY,
     "VM did not come online", "VM Hypervisor failed to enter an online state in a timely fashion.",
     "the machine was started but did not reach a running state within 300 s",
     "nothing: the job is retried in a day", "docs/endings.md#the-vm-did-not-come-online"},
    {"VirtualBox has failed to allocate enough memory to continue.", ENDING_TEMPORARY,
     "not enough host memory", "VM Hypervisor was unable to allocate enough memory.",
     "the running machine stopped because the host ran out of memory",
     "nothing: the job goes on from its last checkpoint later",
     "docs/endings.md#not-enough-host-memory"},
    {"ERROR: VM reports there is not enough memory to finish the task.", ENDING_ERROR,
     "guest out of memory", "",
     "the guest reported that it ran out of memory (EXIT_OUT_OF_MEMORY in the VM log)",
     "raise memory_size_mb or make the guest's work smaller",
     "docs/endings.md#the-guest-ran-out-of-memory"},
    {"ERROR: VM state queries hung", ENDING_TEMPORARY, "state queries hung",
     "VM job unmanageable, restarting later.",
     "the once-a-second state query hung three times in a row (a wedged hypervisor service); "
     "the wrapper tried no further command and left the machine as it was",
     "nothing at first: the job goes on from its last checkpoint later; if it repeats on a host, "
     "its hypervisor's service hangs",
     "docs/endings.md#the-vm-could-not-be-managed"},
    {"ERROR: VM task failed to pause", ENDING_TEMPORARY, "pause failed",
     "VM job unmanageable, restarting later.",
     "the client asked for a suspension and the machine's session was locked by another process",
     "nothing: the job goes on from its last checkpoint later",
     "docs/endings.md#the-vm-could-not-be-managed"},
    {"ERROR: VM task failed to resume", ENDING_TEMPORARY, "resume failed",
     "VM job unmanageable, restarting later.",
     "the client asked to resume and the machine's session was locked by another process",
     "nothing: the job goes on from its last checkpoint later",
     "docs/endings.md#the-vm-could-not-be-managed"},
    {"ERROR: Checkpoint maintenance failed", ENDING_TEMPORARY, "checkpoint failed",
     "VM job unmanageable, restarting later.",
     "a checkpoint snapshot could not be taken or the older one not deleted",
     "nothing: the job goes on from its last good checkpoint later; look at the error report "
     "before this line",
     "docs/endings.md#the-vm-could-not-be-managed"},
    {"VM Premature Shutdown Detected.", ENDING_ERROR, "premature shutdown", "",
     "the machine stopped before the job was done: it crashed (aborted or guru meditation), or "
     "it powered off before job_duration was reached; the printed VM log shows why",
     "read the VM Execution Log below the line; a guest that ends itself must have no "
     "job_duration",
     "docs/endings.md#premature-shutdown"},
    {"No heartbeat from client for 30 sec - exiting", ENDING_TEMPORARY, "client lost", "",
     "the client sent no heartbeat for 30 s; the machine was powered off",
     "nothing: the job goes on from its last checkpoint when the client runs it again",
     "docs/endings.md#quit-or-lost-client"},
    {"TAVRO client no longer exists - exiting", ENDING_TEMPORARY, "client gone", "",
     "the client's process ended; the wrapper powered the machine off and left",
     "nothing: the job goes on from its last checkpoint when the client runs it again",
     "docs/endings.md#quit-or-lost-client"},
    {"timer handler: client dead, exiting", ENDING_TEMPORARY, "client gone", "",
     "the client's process ended", "nothing", "docs/endings.md#quit-or-lost-client"},
    {"Virtual machine exited.", ENDING_FINISHED, "guest powered off", "",
     "the guest powered itself off: the job is complete and its result can be reported", "nothing",
     "docs/endings.md#the-guest-powered-off"},
};

// The endings that log no text of their own, told apart by the finish status and by what came
// before the end of the run (no marker: diagnose_by_status and diagnose_without_finish pick
// them). In the order of NAMED_ENDING.
enum NAMED_ENDING {
    ABORTED,
    COMPLETION_TRIGGER,
    DURATION_REACHED,
    REGISTER_ONLY,
    ERROR_STATUS,
    START_FAILURE,
    COMMAND_HUNG,
    POWER_OFF_FAILED,
    QUIT,
    TEMPORARY_EXIT,
    BEFORE_THE_VM,
    NO_ENDING,
    NO_RUN,
    CRASH,
};

const RULE NAMED_ENDINGS[] = {
    {"", ENDING_ERROR, "aborted", "",
     "the client (or the volunteer) aborted the job; the machine and its disk were removed and "
     "the logs printed",
     "nothing on the job's side", "docs/endings.md#aborted-by-the-client"},
    {"", ENDING_FINISHED, "completion trigger", "",
     "the guest wrote the completion trigger file; 60 s later the machine was removed and the "
     "job finished",
     "nothing", "docs/endings.md#the-completion-trigger"},
    {"", ENDING_FINISHED, "job duration reached", "",
     "the job ran for its job_duration; the machine was removed and the job finished", "nothing",
     "docs/endings.md#the-job-duration-was-reached"},
    {"", ENDING_ERROR, "register only", "",
     "a --register_only run: the machine was created or registered, then removed again, and "
     "the run ends with -108 by design",
     "nothing; leave out --register_only for a real run", "docs/endings.md#register-only-runs"},
    {"", ENDING_ERROR, "error", "", "the job ended with an error status",
     "look at the failed command's output below its error report; a command before it that "
     "failed without a result code is often the real cause",
     "docs/endings.md#any-other-start-failure"},
    {"", ENDING_ERROR, "start failure", "",
     "the machine could not be created or started; the failed command's error report and the "
     "printed logs tell why",
     "look at the failed command's output below its error report; a command before it that "
     "failed without a result code is often the real cause",
     "docs/endings.md#any-other-start-failure"},
    {"", ENDING_TEMPORARY, "hypervisor command hung", "VM job unmanageable, restarting later.",
     "a hypervisor command did not end within its time bound and was killed; the wrapper left "
     "the machine as it was and asked to be run again later",
     "nothing at first; if it repeats on a host, its hypervisor hangs (the killed command is "
     "named on the line)",
     "docs/endings.md#the-vm-could-not-be-managed"},
    {"", ENDING_TEMPORARY, "VM would not power off", "VM job unmanageable, restarting later.",
     "the job was to end with its machine removed (a guru meditation, the job's time up, the "
     "completion trigger, a start failure that is final), but the machine would not power off: "
     "it still runs and holds its disk, so the wrapper left it as it was and asked to be run "
     "again later",
     "nothing at first: the next run powers the machine off or removes it; if it repeats, the "
     "volunteer must power the machine off by hand",
     "docs/endings.md#the-vm-could-not-be-managed"},
    {"", ENDING_TEMPORARY, "quit", "",
     "the client asked the job to quit (it stops jobs to run others, or it shuts down); the "
     "machine was powered off and stays registered for the next run",
     "nothing: the job goes on from its last checkpoint when the client runs it again",
     "docs/endings.md#quit-or-lost-client"},
    {"", ENDING_TEMPORARY, "temporary exit", "",
     "the wrapper made a temporary exit for the reason it gives; the client runs the job again "
     "later",
     "nothing at first: the job goes on from its last checkpoint later",
     "docs/endings.md#temporary-exits"},
    {"", ENDING_NONE, "ended before the VM was touched", "",
     "the run ended after reading its job file and checkpoint, before creating or starting the "
     "machine: that is exit status 197, the job's time already used up (elapsed time beyond "
     "job_duration), unless the wrapper was killed there",
     "with status 197, nothing: the client counts the job as done or failed by its own rules",
     "docs/endings.md#time-already-used-up"},
    {"", ENDING_NONE, "no ending", "",
     "the log stops while the job was running: the wrapper was killed (a SIGKILL, the client's "
     "time-out, a reboot or a power loss) or it is still running",
     "nothing, if the client runs it again: it goes on from its last checkpoint",
     "docs/endings.md#no-ending-in-the-log"},
    {"", ENDING_NONE, "no run of the wrapper", "", "the file holds no line of the wrapper",
     "make sure this is the job's stderr.txt", "docs/reading-stderr.md#layout-of-the-file"},
    {"", ENDING_CRASH, "crash", "",
     "the wrapper itself crashed on a signal and printed a stack trace; it ended with status 193 "
     "(or the status of an exit already under way)",
     "report it to the wrapper's developers with the stack trace",
     "docs/endings.md#the-wrapper-crashed"},
};
static_assert(sizeof(NAMED_ENDINGS) / sizeof(NAMED_ENDINGS[0]) == CRASH + 1,
              "one record per NAMED_ENDING");

using std::string_view;

bool contains(string_view s, string_view text) {
    return s.find(text) != string_view::npos;
}

// A rule's marker taken apart once: the text, and the second text of an "A|B" marker.
struct MARKER {
    string_view first;
    string_view second;
};

// The markers of RULES, in table order, and the set of their first texts, which most lines
// pass at one look.
struct MARKERS {
    std::vector<MARKER> markers;
    TEXT_SET first_texts;
    MARKERS() : markers(split_markers()), first_texts(first_parts(markers)) {}
    static std::vector<MARKER> split_markers() {
        std::vector<MARKER> markers;
        for (const RULE& rule : RULES) {
            string_view m = rule.marker;
            size_t bar = m.find('|');
            markers.push_back(
                {m.substr(0, bar), bar == string_view::npos ? "" : m.substr(bar + 1)});
        }
        return markers;
    }
    static std::vector<string_view> first_parts(const std::vector<MARKER>& markers) {
        std::vector<string_view> parts;
        for (const MARKER& m : markers) parts.push_back(m.first);
        return parts;
    }
};

const MARKERS& rule_markers() {
    static const MARKERS markers;
    return markers;
}

bool shows_marker(string_view message, const MARKER& marker) {
    return contains(message, marker.first) &&
           (marker.second.empty() || contains(message, marker.second));
}

// Goes through the whole list so that a later event of the kind replaces an earlier one; null when
// the run has none. The pointer leads into run.events and is good only while that list is
// unchanged.
const LOG_EVENT* last_event(const LOG_RUN& run, LOG_EVENT_KIND kind) {
    const LOG_EVENT* found = nullptr;
    for (const LOG_EVENT& e : run.events) {
        if (e.kind == kind)
            found = &e;
    }
    return found;
}

bool has_event(const LOG_RUN& run, LOG_EVENT_KIND kind) {
    return last_event(run, kind);
}

// Leaves out the rule's exit_status, since diagnose_job_log applies it only to a run without a
// finish status.
void set_from_rule(DIAGNOSIS& d, const RULE& rule) {
    d.kind = rule.kind;
    d.title = rule.title;
    d.reason = rule.reason;
    d.meaning = rule.meaning;
    d.advice = rule.advice;
    d.doc = rule.doc;
}

void set_named(DIAGNOSIS& d, NAMED_ENDING ending) {
    set_from_rule(d, NAMED_ENDINGS[ending]);
}

// The ending the run's last lines show, when they show one: a finish (tavro_finish) or the line
// of a temporary exit. A rule of another kind is not this run's ending: an abort during a failed
// checkpoint finishes with 194 after the checkpoint's ERROR line.
struct SHOWN_ENDING {
    bool finish = false;
    bool temporary = false;
};

bool rule_fits(const RULE& rule, SHOWN_ENDING shown) {
    if (shown.finish)
        return rule.kind != ENDING_TEMPORARY;
    if (shown.temporary)
        return rule.kind == ENDING_TEMPORARY;
    return true;
}

// The first rule whose text occurs outside the printed logs and the guest's lines, with its
// line.
const RULE* match_rule(const JOB_LOG& log, const LOG_RUN& run, SHOWN_ENDING shown,
                       const LOG_LINE*& where) {
    const MARKERS& markers = rule_markers();
    std::vector<const LOG_LINE*> lines;
    for (const LOG_LINE* line : run_lines(log, run, WITHOUT_DUMPS)) {
        if (!line->from_guest && markers.first_texts.may_hold(line->message))
            lines.push_back(line);
    }
    for (size_t r = 0; r < markers.markers.size(); ++r) {
        if (!rule_fits(RULES[r], shown))
            continue;
        for (const LOG_LINE* line : lines) {
            if (shows_marker(line->message, markers.markers[r])) {
                where = line;
                return &RULES[r];
            }
        }
    }
    return nullptr;
}

// The reason of the run's temporary exit as its last line gives it ("Temporary exit: the client
// runs the job again in 86400 s: REASON"); empty without one.
std::string logged_reason(const LOG_EVENT& exit) {
    size_t at = exit.text.find(" s: ");
    return at == std::string::npos ? "" : exit.text.substr(at + 4);
}

bool run_says(const JOB_LOG& log, const LOG_RUN& run, string_view text) {
    for (const LOG_LINE* line : run_lines(log, run, WITHOUT_DUMPS)) {
        if (!line->from_guest && contains(line->message, text))
            return true;
    }
    return false;
}

// The health warning before "Could not communicate": it holds the reason the wrapper passes, and
// the distributions' warnings name a cause of their own.
void health_reason(const JOB_LOG& log, const LOG_RUN& run, DIAGNOSIS& d) {
    std::string warnings;
    for (const LOG_EVENT& e : run.events) {
        if (e.line > d.cause_line)
            break;
        if (e.text.compare(0, 9, "WARNING: ") == 0) {
            d.reason = e.text.substr(9);
            warnings += e.text + "\n";
        }
    }
    if (d.reason == "The vboxdrv kernel module is not loaded.")
        d.reason = "Please update/recompile VirtualBox kernel drivers.";
    if (contains(warnings, "The character device /dev/vboxdrv does not exist.")) {
        d.title = "kernel driver missing";
        d.meaning =
            "the hypervisor's start script says that the driver's device /dev/vboxdrv does not "
            "exist: the VirtualBox kernel driver is not loaded (or not built for the running "
            "kernel)";
        d.advice =
            "the volunteer must install or load VirtualBox's kernel driver (after a kernel update: "
            "rebuild it, or reboot); the job is retried in a day";
    } else if (contains(warnings, "'vboxusers' group")) {
        d.title = "user not in vboxusers";
        d.meaning =
            "the user the client runs as is not a member of the 'vboxusers' group, so the "
            "hypervisor will not start its machines";
        d.advice =
            "the volunteer must add the client's user to the 'vboxusers' group and restart the "
            "client";
    } else if (run_says(log, run, "vbm_popen: VBoxManage could not be run: ")) {
        d.title = "VBoxManage cannot be run";
        d.meaning =
            "VBoxManage is on the search path but could not be run (the vbm_popen line names the "
            "system's error, such as Permission denied), so the host information was empty";
        d.advice = "the volunteer must repair the hypervisor's installation or its permissions";
    }
}

// Details the matched rule leaves open, read from the rest of the run.
void refine(const JOB_LOG& log, const LOG_RUN& run, DIAGNOSIS& d) {
    if (d.title == "hypervisor not detected" &&
        run_says(log, run, "VBoxManage could not be run: No such file or directory")) {
        d.title = "hypervisor not installed";
        d.reason = "VirtualBox is not installed or could not be found; please install it.";
        d.meaning =
            "there is no VBoxManage on the search path: the hypervisor is not installed (or not "
            "where the client's environment looks); the volunteer is shown a notice";
        d.advice = "the volunteer must install VirtualBox: nothing will run until then";
    } else if (d.title == "hypervisor not detected" && d.has_code &&
               (d.code == VBOX_RESULT_FACTORY_NOT_REGISTERED ||
                d.code == VBOX_RESULT_SERVICE_UNREACHABLE)) {
        d.meaning =
            "the hypervisor's service could not be reached (\"Failed to create the VirtualBox "
            "object!\"), also after the retries, so its version could not be read";
        d.advice =
            "the volunteer must check that the VirtualBox service starts for the client's user "
            "(its kernel driver, its home directory); the job is retried in a day";
    } else if (d.title == "temporary exit failed" &&
               run_says(log, run, "The job ends as a failed one: removing its VM.")) {
        d.meaning +=
            "; the client takes 196 for a failed job, so the machine was removed with its media";
    } else if ((d.title == "pause failed" || d.title == "resume failed") && d.has_code &&
               d.code == ERR_TIMEOUT) {
        d.meaning = std::string("the client asked to ") +
                    (d.title == "pause failed" ? "suspend" : "resume") +
                    " the job and the command hung past its time bound (a wedged hypervisor "
                    "service); it was killed";
    } else if (d.title == "start failure" && !run.command_errors.empty() &&
               contains(run.command_errors.back().output,
                        "terminated unexpectedly during startup")) {
        d.meaning =
            "the VM process ended at once after the start; the result code is that of the "
            "tool's Details line";
        d.advice =
            "look for a driver or group warning at the top of the command's output, and in the "
            "machine's VBoxHardening.log (the hardening check may have refused the process)";
    }
}

// Endings that log no text of their own, told apart by the finish status and what came before.
void diagnose_by_status(const JOB_LOG& log, const LOG_RUN& run, DIAGNOSIS& d) {
    bool removed = has_event(run, EVENT_REMOVED);
    bool printed = false;
    for (int n = run.first_line; n <= run.last_line; ++n)
        printed = printed || log.lines[static_cast<size_t>(n - 1)].in_dump;
    if (d.status == ABORT_EXIT_STATUS && removed) {
        set_named(d, ABORTED);
    } else if (d.status == 0 && printed) {
        set_named(d, COMPLETION_TRIGGER);
    } else if (d.status == 0) {
        set_named(d, DURATION_REACHED);
    } else if (d.status == -108 && has_event(run, EVENT_CREATED) &&
               !has_event(run, EVENT_VM_STARTED) && run.command_errors.empty()) {
        set_named(d, REGISTER_ONLY);
    } else {
        set_named(d, has_event(run, EVENT_VM_STARTED) ? ERROR_STATUS : START_FAILURE);
    }
}

void diagnose_without_finish(const LOG_RUN& run, const LOG_EVENT* temporary_exit, DIAGNOSIS& d) {
    std::string reason = temporary_exit ? logged_reason(*temporary_exit) : "";
    // A hypervisor command that hung at the ending (the power-off of a removal): the job comes
    // back later rather than end beside a machine that may still run.
    const LOG_EVENT* hung = nullptr;
    for (const LOG_EVENT& e : run.events) {
        if (e.text.compare(0, 20, "vbm_popen: no end af") == 0)
            hung = &e;
    }
    if (hung) {
        set_named(d, COMMAND_HUNG);
        d.exit_status = 0;
        d.cause_line = hung->line;
        d.cause_text = hung->text;
        return;
    }
    // An ending that would remove the machine, whose power-off failed.
    const LOG_EVENT* stuck = nullptr;
    for (const LOG_EVENT& e : run.events) {
        if (e.text == "VM did not power off when requested.")
            stuck = &e;
    }
    if (stuck && (!temporary_exit || reason == NAMED_ENDINGS[POWER_OFF_FAILED].reason)) {
        set_named(d, POWER_OFF_FAILED);
        d.exit_status = 0;
        d.cause_line = stuck->line;
        d.cause_text = stuck->text;
        return;
    }
    const LOG_EVENT* power_off = last_event(run, EVENT_POWER_OFF);
    const LOG_EVENT* removed = last_event(run, EVENT_REMOVED);
    if (power_off && (!removed || removed->line < power_off->line) && reason.empty()) {
        set_named(d, QUIT);
        d.exit_status = 0;
        d.cause_line = power_off->line;
        d.cause_text = power_off->text;
        return;
    }
    if (temporary_exit) {
        set_named(d, TEMPORARY_EXIT);
        d.exit_status = 0;
        d.cause_line = temporary_exit->line;
        d.cause_text = temporary_exit->text;
        return;
    }
    if (!has_event(run, EVENT_CREATED) && !has_event(run, EVENT_VM_STARTED)) {
        set_named(d, BEFORE_THE_VM);
        return;
    }
    set_named(d, NO_ENDING);
}

// The failed command behind the ending: the last error report before the end of the run.
void find_code(const LOG_RUN& run, DIAGNOSIS& d) {
    if (!run.command_errors.empty()) {
        const LOG_COMMAND_ERROR& e = run.command_errors.back();
        d.has_code = e.code != 0;
        d.code = e.code;
        d.code_item = e.item;
        d.code_line = e.line;
    }
    bool status_is_code = d.has_status && d.status != 0 && d.status != ABORT_EXIT_STATUS &&
                          d.status != GUEST_OUT_OF_MEMORY && d.status != JOB_TIME_USED_UP;
    if (!d.has_code && status_is_code) {
        d.has_code = true;
        d.code = d.status;
    }
    if (d.has_code) {
        d.code_text = describe_result_code(d.code);
        // A code this table does not name, as the tool's Details line names it.
        if (result_code_name(d.code).empty() && !run.command_errors.empty()) {
            std::string name = details_code_name(run.command_errors.back().output, d.code);
            if (!name.empty())
                d.code_text += " " + name;
        }
    }
}

// The VM log's code behind a failed start or a stop: in the failed command's output, else on a
// "Power up failed" line of the printed VM log (never on a line the guest wrote).
void find_vm_code(const JOB_LOG& log, const LOG_RUN& run, DIAGNOSIS& d) {
    if (d.kind != ENDING_ERROR && d.kind != ENDING_TEMPORARY)
        return;
    if (!run.command_errors.empty()) {
        d.vm_code = vm_log_code(run.command_errors.back().output);
        d.vm_code_line = run.command_errors.back().line;
    }
    for (const LOG_LINE* line : run_lines(log, run, WITH_DUMPS)) {
        if (!d.vm_code.empty())
            break;
        if (line->in_dump && !line->prefixed && contains(line->text, "Power up failed (vrc=") &&
            !contains(line->text, "Guest Log:")) {
            d.vm_code = vm_log_code(line->text);
            d.vm_code_line = line->number;
        }
    }
    if (d.vm_code.empty())
        d.vm_code_line = 0;
    else
        d.vm_code_text = describe_vm_log_code(d.vm_code);
}

// True when a line of the tool's output reports an error: "VBoxManage: error: ...",
// "Syntax error: ...", or its usage text.
bool reports_error(const std::string& output) {
    std::string lower;
    // tolower is defined only for unsigned char values and EOF, so a byte from 0x80 up needs the
    // inner cast where char is signed.
    for (char c : output) lower += static_cast<char>(tolower(static_cast<unsigned char>(c)));
    // "error:" may stand anywhere, but "usage:" counts only at the start of the output or of a
    // line, so that the word within a sentence does not make a success look like a failure.
    return contains(lower, "error:") || lower.compare(0, 6, "usage:") == 0 ||
           contains(lower, "\nusage:");
}

// Returns the first line with "error:" or "Error:", without its line feed. An output with neither,
// such as a bare usage text, gives its first line, and an empty output gives an empty string.
std::string first_error_line(const std::string& output) {
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos)
            end = output.size();
        std::string line = output.substr(start, end - start);
        if (contains(line, "error:") || contains(line, "Error:"))
            return line;
        start = end + 1;
    }
    return output.substr(0, output.find('\n'));
}

// Outputs the wrapper expects on its way and that are no failure: an empty snapshot list, the
// power-off of a machine that is not running.
bool is_expected_output(const std::string& output) {
    return contains(output, "does not have any snapshots") ||
           contains(output, "is not currently running");
}

// The last command before the failed one that the trace counts as a success although the tool
// printed an error (a usage text or "error:" without a result code).
void find_hidden_failure(const JOB_LOG& log, const LOG_RUN& run, DIAGNOSIS& d) {
    if (d.kind != ENDING_ERROR || !d.code_line || run.command_errors.empty())
        return;
    const std::string& failed = run.command_errors.back().command;
    const LOG_TRACE_ENTRY* hidden = nullptr;
    for (const LOG_TRACE_ENTRY& entry : run.trace) {
        if (entry.command == failed)
            break;
        if (entry.code == 0 && reports_error(entry.output) && !is_expected_output(entry.output))
            hidden = &entry;
    }
    if (hidden) {
        d.hidden_line = hidden->line;
        d.hidden_command = hidden->command;
        d.hidden_output = first_error_line(hidden->output);
        d.hidden_output_line = hidden->line;
        for (size_t i = static_cast<size_t>(std::max(hidden->output_line, 1) - 1);
             i < log.lines.size() && !log.lines[i].prefixed; ++i) {
            if (log.lines[i].text == d.hidden_output) {
                d.hidden_output_line = log.lines[i].number;
                break;
            }
        }
    }
}

}  // namespace

std::vector<std::string> diagnosis_documents() {
    std::vector<std::string> docs;
    for (const RULE& rule : RULES) docs.push_back(rule.doc);
    for (const RULE& ending : NAMED_ENDINGS) docs.push_back(ending.doc);
    return docs;
}

std::string ending_title(ENDING_KIND kind, const std::string& title) {
    std::string name = ending_kind_name(kind);
    return title.empty() || title == name ? name : name + ": " + title;
}

// Has no default label, so a compiler that checks switches can point out an ending added to the
// enum but not here. ENDING_NONE, and a value outside the enum, reach the last return. The texts
// are literals and are not to be freed.
const char* ending_kind_name(ENDING_KIND kind) {
    switch (kind) {
        case ENDING_FINISHED:
            return "finished";
        case ENDING_TEMPORARY:
            return "temporary exit";
        case ENDING_ERROR:
            return "error";
        case ENDING_CRASH:
            return "crash";
        case ENDING_NONE:
            break;
    }
    return "no ending";
}

DIAGNOSIS diagnose_job_log(const JOB_LOG& log) {
    DIAGNOSIS d;
    if (log.runs.empty()) {
        set_named(d, NO_RUN);
        return d;
    }
    const LOG_RUN& run = log.runs.back();
    if (const LOG_EVENT* finish = last_event(run, EVENT_FINISH)) {
        d.has_status = true;
        d.status = atoi(finish->text.c_str() + strlen("called tavro_finish("));
        d.exit_status = exit_status_of_finish(d.status);
    }
    if (const LOG_EVENT* crash = last_event(run, EVENT_CRASH)) {
        set_named(d, CRASH);
        d.cause_line = crash->line;
        d.cause_text = crash->text;
        d.exit_status = d.has_status ? d.exit_status : 193;
        return d;
    }
    const LOG_EVENT* temporary_exit = last_event(run, EVENT_TEMPORARY_EXIT);
    SHOWN_ENDING shown{d.has_status, temporary_exit != nullptr};
    const LOG_LINE* where = nullptr;
    if (const RULE* rule = match_rule(log, run, shown, where)) {
        set_from_rule(d, *rule);
        d.cause_line = where->number;
        d.cause_text = std::string(where->message);
        if (d.title == "hypervisor not healthy")
            health_reason(log, run, d);
        if (d.kind == ENDING_TEMPORARY)
            d.exit_status = 0;
        if (!d.has_status && rule->exit_status >= 0)
            d.exit_status = rule->exit_status;
    } else if (d.has_status) {
        diagnose_by_status(log, run, d);
        const LOG_EVENT* finish = last_event(run, EVENT_FINISH);
        d.cause_line = finish->line;
        d.cause_text = finish->text;
    } else {
        diagnose_without_finish(run, temporary_exit, d);
    }
    find_code(run, d);
    refine(log, run, d);
    // The reason as the wrapper wrote it into the marker, where its line is there.
    if (temporary_exit && d.kind == ENDING_TEMPORARY)
        d.reason = logged_reason(*temporary_exit);
    find_vm_code(log, run, d);
    if (d.kind == ENDING_ERROR && d.code_line && d.title == "start failure") {
        d.cause_line = d.code_line;
        d.cause_text = "Error in " + d.code_item + " for VM: " + std::to_string(d.code);
    }
    find_hidden_failure(log, run, d);
    return d;
}
