#pragma once
// The VM controller: one VirtualBox machine and every VBoxManage command issued for it. One object
// per run, owned by the driver, used only from the main thread. Operations return 0 or a negative
// result code: an ERR_* number (lib/error_numbers.h) or a VirtualBox code with the top bit set
// (vbox/vbm_popen.h). Log lines go to standard error behind `wrapper_msg_prefix`. Paths of slot
// files are "<working directory>/<file>"; the current directory is the slot directory.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lib/file_helpers.h"
#include "lib/procinfo.h"
#include "vbox/init_data_view.h"
#include "vbox/vbm_popen.h"
#include "vbox/vbox_job.h"

class FloppyIO;

// Whether `poll_state` logs the state changes it finds.
enum STATE_CHANGES { STATE_CHANGES_UNLOGGED, STATE_CHANGES_LOGGED };
// Whether a machine's media are deleted with their registration or only closed.
enum MEDIA_FATE { KEEP_MEDIA, DELETE_MEDIA };
// Which snapshots `delete_snapshots` deletes.
enum SNAPSHOT_SET { SNAPSHOTS_BUT_CURRENT, SNAPSHOTS_AND_CURRENT };
// Whether `dump_failure_logs` prints the three logs, or only a non-zero VM exit status.
enum FAILURE_DUMP { EXIT_STATUS_ONLY, WITH_LOGS };
// The virtual network cable, plugged or not.
enum NETWORK_ACCESS { NETWORK_OFF, NETWORK_ON };
// How `prepare_and_start` brings the machine up: as it is, or back at its current snapshot.
enum START_FROM { START_AS_IS, START_FROM_SNAPSHOT };

// Returned by `prepare_and_start` when VirtualBox's environment needs cleaning (the registration
// probe timed out).
constexpr int VBOX_RESULT_ENVIRONMENT_UNCLEAN = -1000;
// Returned by `prepare_and_start` when a VBoxManage run of the start (a creation step, the
// restore, the power-off of a machine left running, the start itself) hung past its bound.
constexpr int VBOX_RESULT_COMMAND_HUNG = -1001;
// Returned by `prepare_and_start` when a creation step failed because the disk that holds the
// slot is full (the tool said VERR_DISK_FULL, or the floppy image could not be written for want
// of room).
constexpr int VBOX_RESULT_DISK_FULL = -1002;

// State queries in a row that hung before the loop gives the machine up as unmanageable: each
// waits its full bound (60 s), so three are three minutes of a service that does not answer. One
// hang can be a loaded host whose service is starting; three in a row are a wedged service, and
// they end the job well before the runtime's own 900 s limit after a quit.
constexpr int MAX_HUNG_POLLS = 3;

// Time stamp at the start of a VM log line, "hours:minutes:seconds.fraction"; the fraction is the
// digit group after the point read as an integer. Ordered by hours, minutes, seconds, fraction.
struct LOG_TIME {
    int32_t hours = 0;
    int32_t minutes = 0;
    int32_t seconds = 0;
    int32_t fraction = 0;
    bool is_later_than(const LOG_TIME& other) const;  // strictly later; equal is not later
};

// What one VMState value tells: the five flags it sets and how the machine stands.
struct VM_STATE_FLAGS {
    bool online = false;
    bool suspended = false;
    bool saving = false;
    bool restoring = false;
    bool crashed = false;
    // The machine stays paused or running as it was (a snapshot of a paused machine, or its
    // deletion): `suspended` keeps its last value.
    bool pause_as_before = false;
    bool ended = false;  // off, saved, moved away or crashed: it will not come up by itself
};
// The reading of a VMState value, compared exactly (case included); `known` (when given) tells
// whether the value is one of the states VirtualBox prints. An unknown value reads as all false.
VM_STATE_FLAGS flags_for_vm_state(const std::string& state, bool* known = nullptr);

// Reads "major.minor.release" from the front of `version` (a suffix such as "r93733" is ignored).
// Returns false, leaving the outputs untouched, when three numbers cannot be read.
bool parse_virtualbox_version(const std::string& version, int& major, int& minor, int& release);

// The installed version as "--version" printed it: the first line of the version's form (three
// numbers and a build suffix, "7.0.22r165102"), wherever it stands among warning lines; without
// one, the whole output with its carriage returns and line feeds removed.
std::string version_text(const std::string& output);

// Port count of a SATA disk controller: 1, 2 with the ISO image, 3 with ISO image and cache disk
// (the cache disk counts only together with the ISO image).
int sata_port_count(bool iso_image, bool cache_disk);

// What the hardware-acceleration decision looks at.
struct ACCELERATION_FACTS {
    std::string p_features;  // host CPU feature words; empty without init data
    int client_major = 0;    // client version; all 0 without a client
    int client_minor = 0;
    int client_release = 0;
    bool vm_extensions_disabled = false;  // a previous run failed with acceleration on
    std::string cpu_count;                // the machine's virtual CPU count as text
};
// True when hardware acceleration must be switched off. Each check that applies appends its log
// lines (each without prefix, with its line feed) to `reasons` in the order the checks run.
bool acceleration_must_be_disabled(const ACCELERATION_FACTS& facts,
                                   std::vector<std::string>& reasons);

// UUIDs that `delete_snapshots` deletes for a "snapshot list" output, in deletion order: lines
// walked from the last complete line up, the current ("*") one kept unless SNAPSHOTS_AND_CURRENT,
// lines without "(UUID: " skipped, the walk ending at "does not have any snapshots".
std::vector<std::string> snapshots_to_delete(const std::string& listing, SNAPSHOT_SET which);

// The working (slot) directory, empty when it cannot be read (the start refuses to go on then).
std::string working_dir();
// "<working directory>/<name>": how a slot file is named on VBoxManage command lines.
std::string slot_path(const std::string& name);

// Sum of every counter value c="<number>" in a statistics output (non-numbers count 0).
double sum_traffic_counters(const std::string& output);

// True when `code` stands in `text` as a whole word (letters, digits and underscores on neither
// side), so that no code is found inside a longer one.
bool contains_code(const std::string& text, const char* code);

// After a tail read: a text longer than 7999 characters loses everything up to and including
// its first line feed, so that it starts at a line boundary.
void trim_log_tail(std::string& text);

// The "Guest Log:" lines of `log` (complete lines only, in order) whose leading time stamp is later
// than `last`; each returned text runs from "Guest Log:" to the line's end. `last` advances to the
// newest time stamp returned. A line whose time stamp does not read as four numbers is skipped.
// Zero bytes hide nothing: those in front of a time stamp are skipped, those in a line dropped.
std::vector<std::string> new_guest_log_lines(const std::string& log, LOG_TIME& last);

// Finds the hypervisor's state-change lines ("Changing the VM state from 'RUNNING' to
// 'SUSPENDED'") in a log that is read piece by piece. Only the first STATE_LINE_HEAD bytes of a
// line are looked at, and text after "Guest Log:" is the guest's own: the guest cannot make a
// line that counts.
struct STATE_CHANGE_SCANNER {
    static constexpr size_t STATE_LINE_HEAD = 160;  // bytes
    // Takes the next `size` bytes of the log; true when a state-change line ended among them.
    bool feed(const char* data, size_t size);
    void restart();  // a new log: the next byte begins a line

  private:
    std::string head_;  // the current line's beginning, at most STATE_LINE_HEAD bytes
};

// The slot's copy of the VM log, kept current at a cost that follows what the log grew by.
struct VM_LOG_COPY {
    bool valid = false;        // the copy holds the first `copied` bytes of the file below
    bool source_seen = false;  // the source existed at some sync: the machine has run
    dev_t device = 0;          // the source file copied from
    ino_t inode = 0;
    off_t copied = 0;            // bytes
    bool grew = false;           // the last sync copied something
    bool state_changed = false;  // a state-change line, or a new log, was copied since cleared
    // Brings `copy` up to date with `source`: appends what the same source grew by (up to its
    // size when looked at, so that a writer that goes on cannot hold us), copies a new (or
    // shrunken) one whole. False when the source does not exist; a failed copy is not reported
    // (the copy stays as it was).
    bool sync(const std::string& source, const std::string& copy);

  private:
    bool append_from(const std::string& source, const std::string& copy, off_t size);
    STATE_CHANGE_SCANNER scanner_;
};

struct VBOX_MACHINE {
    VBOX_MACHINE();  // sets every default below
    ~VBOX_MACHINE();
    VBOX_MACHINE(const VBOX_MACHINE&) = delete;
    VBOX_MACHINE& operator=(const VBOX_MACHINE&) = delete;

    // ---- Controller state.
    std::string virtualbox_home;       // VBOX_USER_HOME in effect; set by prepare_environment
    std::string virtualbox_version;    // output of "--version" without CR/LF
    std::unique_ptr<FloppyIO> floppy;  // the floppy channel, made by create_machine; none before
    std::string vm_log;                // last 8 KB of VBox.log as of the last poll_state
    VM_LOG_COPY vm_log_copy;           // the slot's VBox.log
    LOG_TIME last_guest_log_time;      // newest guest log line already echoed
    std::string machine_name;          // set by the driver
    std::string machine_description;   // set by the driver
    std::string command_target;        // name or UUID every per-machine command addresses
    std::string cpu_count;             // decimal text; set by the driver
    std::string disk_image_file;       // slot-relative file names; set by the driver
    std::string iso_image_file;
    std::string cache_disk_file;
    std::string floppy_image_file;
    double cpu_time_seen = 0;        // seconds; largest VM process-tree CPU time seen
    PROCESS_TREE_WATCH vm_tree;      // the VM process tree's files, kept open between samples
    PROCESS_LIVENESS vm_liveness;    // whether vm_pid still runs
    bool suspended = false;          // paused
    bool network_suspended = false;  // cable unplugged by us
    bool online = false;             // running-like state
    bool saving = false;
    bool restoring = false;
    bool crashed = false;          // aborted or guru meditation
    bool guru_meditation = false;  // the state is "gurumeditation" (the VM process is still there)
    std::string current_state;     // VMState of the last poll that read one; empty before
    // The last state query failed or hung: the flags are those of an older answer (or of none),
    // and the machine may be running whatever they say.
    bool state_unknown = false;
    int hung_polls = 0;            // state queries in a row that hung (ERR_TIMEOUT)
    int stale_vm_pid = 0;          // process id in the VM log before this run's start; never ours
    bool half_built = false;       // create_machine failed after registering the machine
    bool disk_full = false;        // a creation step failed for want of disk space
    bool vm_process_gone = false;  // vm_pid was seen gone (and said so, once)
    bool register_only = false;    // --register_only: stop after creation or registration
    int remote_desktop_port = 0;   // loopback port of the remote desktop server; 0 for none
    bool headless = true;          // start without a window
    int vm_pid = 0;                // VM process id; 0 until read from VBox.log
    std::string previous_state = "poweroff";       // last state reported by a logging poll
    std::vector<std::string> unknown_states_seen;  // VMState values not in the table, logged once
    std::string start_output;  // what a failed startvm printed; empty after a successful start
    // What `watch_state` goes by (see there).
    bool state_query_failed = false;      // the last query gave no state (a state unknown to us is
                                          // an answer: asking again each second would not help)
    double last_state_query = 0;          // now_seconds() after the last query; 0 before
    uint64_t runs_after_state_query = 0;  // vbm_run_count() then
    int confirming_queries = 0;  // queries left to see the state change that a sign announced

    // ---- Inputs set by the driver: the job description before prepare_and_start, the host
    // facts at start-up and after each re-read of the init data.
    VBOX_JOB job;
    INIT_DATA_VIEW init_data;

    // ---- Environment and capability probing.
    // Sets virtualbox_home (VBOX_USER_HOME, else $HOME/.VirtualBox; under the sandbox or without
    // HOME: <project_dir>/../virtualbox, created and exported), then reads virtualbox_version.
    // Returns the version command's result. Call first.
    int prepare_environment();
    // True when the installed version is strictly newer than major.minor.release; false when
    // the version text does not parse.
    bool virtualbox_newer_than(int major, int minor, int release) const;
    // True when the extension pack with the remote desktop server is installed.
    bool has_remote_desktop_extension();
    // True when the host information query works and shows no known problem; otherwise false,
    // with the reason in `message` (warnings logged).
    bool check_hypervisor_health(std::string& message);
    // 0 when machine_name is registered, ERR_NOT_FOUND (-161) when not, ERR_TIMEOUT (-182), or
    // another code (logged) on failure.
    int check_registration();

    // ---- Creation and registration.
    // Registers, creates (removing a stale machine holding the disk first) or finds the machine,
    // powers off a machine left running, restores the current snapshot with START_FROM_SNAPSHOT,
    // starts. 0 when started; VBOX_RESULT_ENVIRONMENT_UNCLEAN; VBOX_RESULT_COMMAND_HUNG when a
    // command hung; VBOX_RESULT_DISK_FULL; ERR_FOPEN (-108) with register_only;
    // ERR_PROCESS_DIDNT_EXIT (-149) when a running machine cannot be powered off; else the failing
    // step's code. A machine whose creation failed after its registration is left for the caller,
    // marked half_built: remove_half_built or shutdown_and_remove takes it away.
    int prepare_and_start(START_FROM from);
    bool has_machine_settings_file();  // <dir>/<name>/<name>.vbox exists
    int register_machine();            // registers that settings file
    // Creates and configures the machine. The failing step's code, ERR_INVALID_PARAM (-178) for a
    // 64-bit guest without usable acceleration, ERR_FWRITE (-105) when the floppy image cannot be
    // made, ERR_SOCKET / ERR_BIND when no loopback port can be had. A failure after the
    // registration sets half_built (and disk_full when the disk was full); nothing is removed.
    int create_machine();
    // With half_built: unregisters the machine, keeping its media, so that the next run creates
    // it afresh (logged). 0, or ERR_TIMEOUT when a command hung (the rest is then skipped).
    int remove_half_built();
    int choose_forwarding_port();      // pf_host_port := a bindable loopback port (kept if free)
    int choose_remote_desktop_port();  // remote_desktop_port := a free loopback port

    // ---- Runtime control.
    // Starts the machine and waits up to about 46 s for its process id, read from this run's VM
    // log only. 0, the start command's result, VBOX_RESULT_COMMAND_HUNG when it hung, or
    // ERR_TIMEOUT (-182) when no process id came.
    int start_machine();
    // vm_pid from the machine's own VBox.log (never the slot's copy, which may be an earlier
    // run's), unless it is stale_vm_pid. 0 or ERR_NOT_FOUND (-161).
    int read_vm_process_id();
    // Queries the state and sets the five flags; a query that fails or hangs changes none of
    // them (nor does a state the table does not know: that is logged once per name), sets
    // state_unknown and, when it hung, counts in hung_polls. With
    // STATE_CHANGES_LOGGED logs state changes. Always refreshes vm_log and echoes new guest log
    // lines.
    void poll_state(STATE_CHANGES changes);
    // The monitoring loop's look at the machine, once a second. Asking the hypervisor tool costs
    // far more than the cheap signs, so the state is queried (poll_state, changes logged) only
    // after a sign that it may have changed: a state-change line in the VM log (or a new log),
    // the VM process gone, a command of our own since the last query, a query that failed, a VM
    // log that cannot be followed; and otherwise every STATE_QUERY_PERIOD seconds. A log sign is
    // followed by up to CONFIRMING_QUERIES queries, one a look, until one shows a new state: the
    // service may learn of a change a moment after the log shows it. Without a query, vm_log is
    // refreshed and new guest lines echoed when the log grew.
    void watch_state();
    // False once vm_pid has ended (logging "no longer running" once per VM process); true while
    // it runs or is not known.
    bool vm_process_running();
    static constexpr double STATE_QUERY_PERIOD = 30;  // seconds
    static constexpr int CONFIRMING_QUERIES = 2;
    // True once MAX_HUNG_POLLS state queries in a row hung: the service no longer answers.
    bool polls_hung() const { return hung_polls >= MAX_HUNG_POLLS; }
    // Powers off an online machine, one in guru meditation or one whose state is unknown, and
    // waits up to 300 s. 0; ERR_EXEC (-148) when it is still online or in guru meditation;
    // ERR_TIMEOUT when the power-off command itself hung. No command for any other machine.
    int power_off();
    // True once the last poll found the machine ended (off, saved, aborted; see
    // flags_for_vm_state) or in guru meditation, or its VM process gone: a machine that will not
    // come online by itself. A machine whose state is unknown has stopped only when its process
    // is gone.
    bool has_stopped() const;
    int pause();              // restore_priority, then pause; sets suspended on success
    int resume();             // lower_priority, then resume; clears suspended on success
    void lower_priority();    // nice 10 for vm_pid (when known)
    void restore_priority();  // nice 0 for vm_pid (when known)
    // Plugs (NETWORK_ON) or unplugs the virtual network cable; network_suspended := NETWORK_OFF
    // first.
    int set_network_access(NETWORK_ACCESS access);
    double vm_cpu_time();  // seconds, never decreasing
    // Non-blocking wait for vm_pid: its raw wait status once it has ended, else 0.
    int vm_exit_status();

    // ---- Snapshots.
    // Pauses, takes "tavro_<whole seconds>", resumes, deletes older snapshots. 0, or the failure
    // of the take or the pruning (a failed take leaves the machine paused), or ERR_TIMEOUT when
    // the pause or the resume hung; their other failures are not acted on.
    int take_checkpoint_snapshot(double elapsed_seconds);
    // Deletes every snapshot but the current one, or all with SNAPSHOTS_AND_CURRENT (then silent).
    int delete_snapshots(SNAPSHOT_SET which);
    int restore_checkpoint_snapshot();  // back to the current snapshot

    // ---- Deregistration and clean-up (best effort; failures are neither logged nor returned,
    // but a command that hangs ends the series: the next would hang behind it).
    int remove_machine(MEDIA_FATE media);  // 0, or ERR_TIMEOUT when a command hung
    // Removes what an earlier run registered for this slot's disk image: the machine using it
    // (by UUID, media kept) or the bare media. 0, the disk-information query's failure, or
    // ERR_TIMEOUT when a removal command hung.
    int remove_stale_machine();
    // False on any failure; `hung` (when given) tells whether the query hung.
    bool is_disk_known_to_virtualbox(bool* hung = nullptr);
    // power_off, remove_machine(DELETE_MEDIA), sleep 5 s. 0; the power-off's failure (ERR_EXEC,
    // ERR_TIMEOUT), with the machine left as it is (a removal would hang behind it, or delete a
    // running VM's disk); or ERR_TIMEOUT when a removal command hung.
    int shutdown_and_remove();

    // ---- Throttles and traffic counters.
    int set_cpu_cap(int percent);                  // execution cap, percent of one host CPU
    int set_network_limit(int kilobytes_per_sec);  // 0: default 1024G
    // Sum of the devices' byte counters; `total` untouched on failure.
    int read_bytes_received(double& total);
    int read_bytes_sent(double& total);

    // ---- Logs and failure diagnosis.
    // Copy the source log into the slot (when it exists) and read it; READ_TAIL reads the last
    // 8192 bytes and trims to a line boundary; zero bytes are kept. 0, or ERR_NOT_FOUND (-161)
    // without a copy.
    // The VM log's copy grows by what the source grew by, and its text is read from the source.
    int read_vm_log(std::string& text, READ_PART part);
    // Brings the slot's copy of the VM log up to date when the machine has a log; silent when it
    // has none (a machine that never ran).
    void sync_vm_log_copy();
    std::string vm_log_source() const;  // <machine_name>/Logs/VBox.log, slot-relative
    int read_service_log(std::string& text, READ_PART part);
    int read_trace_log(std::string& text, READ_PART part);  // vbox_trace.txt, not copied
    // Reads the three logs; WITH_LOGS prints them; prints a non-zero VM exit status.
    void dump_failure_logs(FAILURE_DUMP dump);
    void echo_guest_output();  // writes new "Guest Log:" lines of vm_log, once each, in order
    // The failure detectors: whether vm_log, or what a failed start printed, names one of the
    // detector's VirtualBox codes as a whole word (docs/endings.md lists them). The guest's own
    // out-of-memory text is looked for in vm_log only.
    bool log_shows_guest_out_of_memory() const;
    bool log_shows_host_out_of_memory() const;
    bool log_shows_acceleration_unsupported() const;
    bool log_shows_acceleration_in_use() const;
    bool log_shows_acceleration_disabled() const;
    static bool is_session_lock_error(int result);  // exactly 0x80BB0007
    bool shows_any_code(const char* const* codes, size_t count) const;

    // ---- Floppy channel.
    // With enable_floppyio and a floppy object: sends `text` and returns true; otherwise false.
    bool write_floppy(const std::string& text);
    // With enable_floppyio and a floppy object: receives into `text` and returns true; otherwise
    // false.
    bool read_floppy(std::string& text);
};
