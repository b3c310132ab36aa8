// The explainer on stderr.txt files that the end-to-end scenarios left (tests/tools/logs/, made
// with capture_logs.sh): every ending of the wrapper, with the run's events and the page.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "tools/explain_report.h"
#include "tools/log_diagnosis.h"
#include "tools/log_reader.h"
#include "tools/log_text.h"
#include "tools/result_codes.h"

namespace {

// Where a package installs the documents.
const std::string DOCS = "/usr/share/doc/vamorin-tools";

// A file that cannot be opened gives an empty string and no error, so the callers check for
// emptiness themselves.
std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Uses EXPECT because the fatal ASSERT macros work only in functions that return void. After a
// missing fixture the test therefore goes on with an empty text.
std::string fixture(const std::string& name) {
    std::string text = read_file(std::string(LOGS_DIR) + "/" + name);
    EXPECT_FALSE(text.empty()) << name;
    return text;
}

// Takes a scenario through the whole chain: "quit" names quit.stderr.txt, which is read, split
// into runs and then diagnosed.
DIAGNOSIS diagnose(const std::string& scenario) {
    return diagnose_job_log(read_job_log(fixture(scenario + ".stderr.txt")));
}

// The anchors of a Markdown file's headings, as the usual renderers make them: lower case,
// punctuation dropped, blanks as hyphens.
std::set<std::string> heading_anchors(const std::string& markdown) {
    // A set, so headings with the same text count once and a lookup gives 0 or 1.
    std::set<std::string> anchors;
    std::istringstream lines(markdown);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] != '#')
            continue;
        std::string anchor;
        // For "## Any other start failure" the loop starts at the blank after the hashes. That
        // blank is dropped because the anchor is still empty, the later ones become hyphens, and
        // the result is "any-other-start-failure".
        for (char c : line.substr(line.find_first_not_of('#'))) {
            // The cast is needed because isalnum and tolower are undefined for negative values,
            // which bytes of non-ASCII text can be where char is signed.
            if (isalnum(static_cast<unsigned char>(c)))
                anchor += static_cast<char>(tolower(static_cast<unsigned char>(c)));
            else if (c == ' ' && !anchor.empty())
                anchor += '-';
            else if (c == '-' || c == '_')
                anchor += c;
        }
        anchors.insert(anchor);
    }
    return anchors;
}

}  // namespace

TEST(DiagnoseJobLog, NamesEachEndingItsCauseAndItsExitStatus) {
    struct CASE {
        const char* scenario;
        ENDING_KIND kind;
        const char* title;
        int exit_status;    // -1: not known from the log
        const char* cause;  // a piece of the causing line
        const char* code;   // a piece of the result code's description; "" for none
    };
    const CASE cases[] = {
        // Finished.
        {"sample_job", ENDING_FINISHED, "guest powered off", 0, "Virtual machine exited.", ""},
        {"restart_from_checkpoint", ENDING_FINISHED, "guest powered off", 0,
         "Virtual machine exited.", ""},
        {"restart_after_sigkill", ENDING_FINISHED, "guest powered off", 0,
         "Virtual machine exited.", ""},
        {"duration_reached", ENDING_FINISHED, "job duration reached", 0, "tavro_finish(0)", ""},
        {"hv_checkpoint_online_snapshotting", ENDING_FINISHED, "job duration reached", 0,
         "tavro_finish(0)", ""},
        {"completion_trigger", ENDING_FINISHED, "completion trigger", 0, "tavro_finish(0)", ""},
        // Temporary exits of the loop and of the start.
        {"quit", ENDING_TEMPORARY, "quit", 0, "Powering off VM.", ""},
        {"heartbeat_lost", ENDING_TEMPORARY, "client lost", 0, "No heartbeat from client", ""},
        {"client_gone", ENDING_TEMPORARY, "client gone", 0, "client no longer exists", ""},
        {"host_out_of_memory", ENDING_TEMPORARY, "not enough host memory", 0,
         "failed to allocate enough memory to continue.", ""},
        {"pause_session_lock", ENDING_TEMPORARY, "pause failed", 0, "failed to pause",
         "0x80BB0007 VBOX_E_INVALID_OBJECT_STATE"},
        {"resume_session_lock", ENDING_TEMPORARY, "resume failed", 0, "failed to resume",
         "0x80BB0007 VBOX_E_INVALID_OBJECT_STATE"},
        {"snapshot_fails", ENDING_TEMPORARY, "checkpoint failed", 0,
         "Checkpoint maintenance failed", "0x80BB0004 VBOX_E_FILE_ERROR"},
        {"no_hypervisor", ENDING_TEMPORARY, "hypervisor not installed", 0,
         "Could not detect VM Hypervisor.", "-1003 VBoxManage not found"},
        {"hypervisor_not_detected", ENDING_TEMPORARY, "hypervisor not detected", 0,
         "Could not detect VM Hypervisor.", "0x80004005 NS_ERROR_FAILURE"},
        {"service_down", ENDING_TEMPORARY, "hypervisor not detected", 0,
         "Could not detect VM Hypervisor.", "0x80040154 NS_ERROR_FACTORY_NOT_REGISTERED"},
        {"vboxmanage_not_executable", ENDING_TEMPORARY, "VBoxManage cannot be run", 0,
         "Could not communicate with VM Hypervisor.", ""},
        {"no_vboxdrv", ENDING_TEMPORARY, "kernel driver missing", 0,
         "Could not communicate with VM Hypervisor.", ""},
        {"not_in_vboxusers", ENDING_TEMPORARY, "user not in vboxusers", 0,
         "Could not communicate with VM Hypervisor.", ""},
        {"bad_health", ENDING_TEMPORARY, "hypervisor not healthy", 0,
         "Could not communicate with VM Hypervisor.", ""},
        {"incompatible_version", ENDING_TEMPORARY, "incompatible hypervisor", 0,
         "Incompatible version of VirtualBox detected.", ""},
        {"sandbox_with_window", ENDING_TEMPORARY, "incompatible configuration", 0, "headfull mode",
         ""},
        {"start_environment_unclean", ENDING_TEMPORARY, "environment needs cleaning", 0,
         "clean up the environment.", ""},
        {"start_vm_still_running", ENDING_TEMPORARY, "VM left running", 0,
         "NOTE: VM was already running.", "0x80BB0002 VBOX_E_INVALID_VM_STATE"},
        {"start_64bit_without_acceleration", ENDING_TEMPORARY, "64-bit guest without acceleration",
         0, "VM type requires acceleration", ""},
        {"start_acceleration_in_use", ENDING_TEMPORARY, "acceleration in use", 0,
         "another hypervisor has locked", "0x80004005 NS_ERROR_FAILURE"},
        {"start_host_memory", ENDING_TEMPORARY, "not enough host memory to start", 0,
         "enough memory to start the configured virtual machine.", "0x80004005"},
        {"hung_power_off", ENDING_TEMPORARY, "hypervisor command hung", 0,
         "vbm_popen: no end after", "-182 ERR_TIMEOUT"},
        {"start_session_lock", ENDING_TEMPORARY, "session locked", 0,
         "NOTE: VM session lock error encountered.", "0x80BB0007"},
        {"start_svm_in_use", ENDING_TEMPORARY, "acceleration in use", 0,
         "another hypervisor has locked", "0x80004005 NS_ERROR_FAILURE"},
        {"start_gmm_limit", ENDING_TEMPORARY, "not enough host memory to start", 0,
         "enough memory to start the configured virtual machine.", "0x80004005"},
        {"startup_host_memory_during_wait", ENDING_TEMPORARY, "not enough host memory", 0,
         "failed to allocate enough memory to continue.", ""},
        // A wedged hypervisor service, a full disk, a machine that would not power off.
        {"startup_hung_start", ENDING_TEMPORARY, "hypervisor did not answer", 0,
         "NOTE: A VirtualBox command did not finish within its time limit.", "-182 ERR_TIMEOUT"},
        {"startup_hung_creation", ENDING_TEMPORARY, "hypervisor did not answer", 0,
         "NOTE: A VirtualBox command did not finish within its time limit.", "-182 ERR_TIMEOUT"},
        {"startup_disk_full_floppy", ENDING_TEMPORARY, "not enough disk space", 0,
         "NOTE: The disk that holds the job's slot is full.", ""},
        {"startup_disk_full_settings", ENDING_TEMPORARY, "not enough disk space", 0,
         "NOTE: The disk that holds the job's slot is full.", "0x80004005 NS_ERROR_FAILURE"},
        {"ending_hung_state_queries", ENDING_TEMPORARY, "state queries hung", 0,
         "ERROR: VM state queries hung 3 times in a row", ""},
        {"ending_guru_power_off_fails", ENDING_TEMPORARY, "VM would not power off", 0,
         "VM did not power off when requested.", "0x80BB0002 VBOX_E_INVALID_VM_STATE"},
        // The client's quit while trickles go out.
        {"guest_trickle_left_by_client", ENDING_TEMPORARY, "quit", 0, "Powering off VM.", ""},
        {"disk_dir_sync_fails", ENDING_TEMPORARY, "quit", 0, "Powering off VM.", ""},
        // Final endings.
        {"abort", ENDING_ERROR, "aborted", 194, "tavro_finish(194)", ""},
        {"premature_shutdown", ENDING_ERROR, "premature shutdown", 194,
         "VM Premature Shutdown Detected.", ""},
        {"guest_crash", ENDING_ERROR, "premature shutdown", 194, "Premature Shutdown", ""},
        {"guest_guru_meditation", ENDING_ERROR, "premature shutdown", 194, "Premature Shutdown",
         ""},
        {"guest_out_of_memory", ENDING_ERROR, "guest out of memory", 205,
         "not enough memory to finish the task.", ""},
        {"missing_job_file", ENDING_ERROR, "job file unreadable", 148, "can't parse job file: -108",
         "-108 ERR_FOPEN"},
        {"malformed_job_file", ENDING_ERROR, "job file unreadable", 144,
         "can't parse job file: -112", "-112 ERR_XML_SYNTAX"},
        {"register_only", ENDING_ERROR, "register only", 148, "tavro_finish(-108)", "ERR_FOPEN"},
        {"start_acceleration_disabled", ENDING_ERROR, "acceleration disabled", 108,
         "supports hardware acceleration", "0x80004005 NS_ERROR_FAILURE"},
        {"start_acceleration_unsupported", ENDING_ERROR, "acceleration unsupported", 5,
         "improperly configured virtual machine", "0x80004005 NS_ERROR_FAILURE"},
        {"start_vmx_disabled", ENDING_ERROR, "acceleration disabled", 108,
         "supports hardware acceleration", "0x80004005 NS_ERROR_FAILURE"},
        {"start_svm_missing", ENDING_ERROR, "acceleration unsupported", 5,
         "improperly configured virtual machine", "0x80004005 NS_ERROR_FAILURE"},
        // The result is the Details line's code, not the exit code before it.
        {"hv_start_exit_code_before_details", ENDING_ERROR, "start failure", 5,
         "Error in start VM for VM: -2147467259", "0x80004005 NS_ERROR_FAILURE"},
        {"hv_aborted_saved_is_a_crash", ENDING_ERROR, "premature shutdown", 194,
         "VM Premature Shutdown Detected.", ""},
        // An abort during a hung snapshot ends as an abort, after the checkpoint's ERROR line.
        {"ending_abort_during_hung_snapshot", ENDING_ERROR, "aborted", 194, "tavro_finish(194)",
         "-182 ERR_TIMEOUT"},
        {"start_restore_service_gone", ENDING_ERROR, "snapshot restore failed", 108,
         "VboxSvc crashed", "0x800706BA RPC_S_SERVER_UNAVAILABLE"},
        {"start_other_error", ENDING_ERROR, "start failure", 3, "Error in start VM for VM",
         "0x80BB0003 VBOX_E_VM_ERROR"},
        {"missing_memory", ENDING_ERROR, "start failure", 87, "Error in modifymem for VM",
         "0x80070057 E_INVALIDARG"},
        {"marker_unwritable", ENDING_ERROR, "temporary exit failed", 196,
         "could not write 'tavro_temporary_exit'", ""},
        // No ending of its own: the time was used up before the start (status 197).
        {"time_used_up", ENDING_NONE, "ended before the VM was touched", -1, "", ""},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.scenario);
        DIAGNOSIS d = diagnose(c.scenario);
        EXPECT_EQ(c.kind, d.kind) << ending_kind_name(d.kind);
        EXPECT_EQ(c.title, d.title);
        EXPECT_EQ(c.exit_status, d.exit_status);
        EXPECT_NE(std::string::npos, d.cause_text.find(c.cause)) << d.cause_text;
        if (*c.cause) {
            EXPECT_GT(d.cause_line, 0);
        }
        if (*c.code) {
            EXPECT_NE(std::string::npos, d.code_text.find(c.code)) << d.code_text;
        } else {
            EXPECT_FALSE(d.has_code) << d.code_text;
        }
        EXPECT_EQ(0, d.hidden_line) << d.hidden_command;
        EXPECT_EQ(0u, d.doc.find("docs/"));
    }
}

// A request the main thread never acted on: the runtime ends the process itself after its grace
// period, as a temporary exit after a quit and with 194 after an abort.
TEST(DiagnoseJobLog, TellsARequestTheRuntimeEndedItself) {
    // Cuts the log just before the wrapper acts on the quit request, so that the line added below
    // becomes the run's ending.
    std::string run = fixture("quit.stderr.txt");
    run = run.substr(0, run.find("Powering off VM."));
    // The first cut leaves the front part of the "Powering off VM." line. This one goes back to
    // the last line break and keeps it, so the added line starts on a line of its own.
    run = run.substr(0, run.rfind('\n') + 1);
    struct CASE {
        const char* line;
        ENDING_KIND kind;
        int exit_status;
    };
    // The lines carry a time of day without a date, as the runtime's lines do. The wording after
    // "900 s after" is what tells the three requests apart.
    const CASE cases[] = {
        {"09:24:00 (31346): The job has not ended 900 s after a quit request - ending it here\n",
         ENDING_TEMPORARY, 0},
        {"09:24:00 (31346): The job has not ended 900 s after the client was lost - ending it "
         "here\n",
         ENDING_TEMPORARY, 0},
        {"09:24:00 (31346): The job has not ended 900 s after an abort request - ending it here\n",
         ENDING_ERROR, 194},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.line);
        DIAGNOSIS d = diagnose_job_log(read_job_log(run + c.line));
        EXPECT_EQ(c.kind, d.kind);
        EXPECT_EQ(c.exit_status, d.exit_status);
        // One section covers all three requests, whether the ending is temporary or an error.
        EXPECT_EQ("docs/endings.md#a-request-the-job-did-not-end", d.doc);
    }
}

// A temporary exit's reason is the one the wrapper wrote into tavro_temporary_exit.
TEST(DiagnoseJobLog, GivesTheTemporaryExitsReason) {
    EXPECT_EQ("Please update/recompile VirtualBox kernel drivers.", diagnose("bad_health").reason);
    EXPECT_EQ("VirtualBox is not installed or could not be found; please install it.",
              diagnose("no_hypervisor").reason);
    EXPECT_EQ("Communication with VM Hypervisor failed.",
              diagnose("vboxmanage_not_executable").reason);
    // The distributions' warning takes two lines; the reason is the one the marker holds.
    EXPECT_EQ(
        "The character device /dev/vboxdrv does not exist: the VirtualBox kernel driver is not "
        "loaded.",
        diagnose("no_vboxdrv").reason);
    EXPECT_EQ("VM job unmanageable, restarting later.", diagnose("snapshot_fails").reason);
    EXPECT_EQ("Please upgrade TAVRO to the latest version.",
              diagnose("start_64bit_without_acceleration").reason);
}

// The last line of a temporary exit gives its reason: one the explainer has no rule for is still
// a temporary exit, with that reason; a quit's has none.
TEST(DiagnoseJobLog, ReadsTheTemporaryExitsOwnLine) {
    std::string quit = fixture("quit.stderr.txt");
    std::string run = quit.substr(0, quit.find("Restoring VM Process priority."));
    run = run.substr(0, run.rfind('\n') + 1);
    DIAGNOSIS d = diagnose_job_log(read_job_log(
        run +
        "10:00:09 (5): Temporary exit: the client runs the job again in 86400 s: A reason "
        "of a later wrapper.\n"));
    EXPECT_EQ(ENDING_TEMPORARY, d.kind);
    EXPECT_EQ("temporary exit", d.title);
    EXPECT_EQ("A reason of a later wrapper.", d.reason);
    EXPECT_EQ(0, d.exit_status);
    EXPECT_EQ("docs/endings.md#temporary-exits", d.doc);
    EXPECT_EQ("", diagnose("quit").reason);
    // In the timeline it is the run's ending.
    JOB_LOG log = read_job_log(quit);
    std::string text = explain_text("stderr.txt", log, diagnose_job_log(log), DOCS);
    EXPECT_NE(std::string::npos,
              text.find("temporary exit: Temporary exit: the client runs the job again in 86400 s"))
        << text;
    std::string page = explain_html("stderr.txt", log, diagnose_job_log(log), nullptr, DOCS);
    EXPECT_NE(std::string::npos, page.find("<path class=\"marker e-temporary\""));
}

// The VM log's code behind a start failure or a stop, from the start's error text or the printed
// VM log, named with what it says.
TEST(DiagnoseJobLog, NamesTheVmLogsCode) {
    struct CASE {
        const char* scenario;
        const char* code;  // "" for none
    };
    const CASE cases[] = {
        {"start_acceleration_disabled",
         "VERR_SVM_DISABLED (AMD-V is switched off in the firmware)"},
        {"start_vmx_disabled", "VERR_VMX_MSR_ALL_VMX_DISABLED (VT-x is switched off"},
        {"start_svm_missing", "VERR_SVM_NO_SVM (the processor has no AMD-V)"},
        {"start_acceleration_unsupported", "VERR_VMX_NO_VMX (the processor has no VT-x)"},
        {"start_svm_in_use", "VERR_SVM_IN_USE (another hypervisor holds AMD-V)"},
        {"start_acceleration_in_use", "VERR_VMX_IN_VMX_ROOT_MODE"},
        {"start_host_memory", "VERR_EM_NO_MEMORY"},
        {"start_gmm_limit", "VERR_GMM_HIT_GLOBAL_LIMIT (the hypervisor's guest memory manager"},
        {"startup_disk_full_settings", "VERR_DISK_FULL"},
        {"start_other_error", ""},
        {"sample_job", ""},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.scenario);
        JOB_LOG log = read_job_log(fixture(std::string(c.scenario) + ".stderr.txt"));
        DIAGNOSIS d = diagnose_job_log(log);
        if (!*c.code) {
            EXPECT_EQ("", d.vm_code);
            continue;
        }
        EXPECT_EQ(0u, d.vm_code_text.find(c.code)) << d.vm_code_text;
        ASSERT_GT(d.vm_code_line, 0);
        EXPECT_NE(std::string::npos, diagnosis_text(d, "", DOCS).find("VERR code:   " + d.vm_code));
    }
    // Whole codes only, and never one the guest wrote into the printed VM log.
    EXPECT_EQ("VERR_NO_MEMORY", vm_log_code("failed (VERR_NO_MEMORY)"));
    EXPECT_EQ("", vm_log_code("VERR_NO_MEMORY_X XVERR_NO_MEMORY VERR_NO_MEM"));
    std::string guest = fixture("start_other_error.stderr.txt");
    size_t vm_log = guest.find("VM Execution Log:");
    ASSERT_NE(std::string::npos, vm_log);
    vm_log = guest.find('\n', vm_log) + 1;
    guest.insert(vm_log, "00:00:01.000000 Guest Log: Power up failed (vrc=VERR_NO_MEMORY)\n");
    EXPECT_EQ("", diagnose_job_log(read_job_log(guest)).vm_code);
}

// Every VERR code the documents name is one the explainer knows.
TEST(DiagnoseJobLog, KnowsEveryVmLogCodeTheDocumentsName) {
    std::set<std::string> known;
    for (const std::string& code : vm_log_codes()) known.insert(code);
    for (const char* doc : {"docs/endings.md", "docs/reading-stderr.md"}) {
        std::string text = read_file(std::string(SOURCE_DIR) + "/" + doc);
        ASSERT_FALSE(text.empty()) << doc;
        for (size_t at = text.find("VERR_"); at != std::string::npos;
             at = text.find("VERR_", at + 1)) {
            size_t end = at;
            while (end < text.size() &&
                   (isupper(static_cast<unsigned char>(text[end])) ||
                    isdigit(static_cast<unsigned char>(text[end])) || text[end] == '_'))
                ++end;
            std::string code = text.substr(at, end - at);
            if (code != "VERR_") {  // "the VERR_ words"
                EXPECT_EQ(1u, known.count(code)) << doc << ": " << code;
            }
        }
    }
}

// A disk controller the tool does not know: its command fails without a result code and is
// traced with "Exit Code: 0"; the next command fails for the missing controller. The cause is
// the earlier command.
TEST(DiagnoseJobLog, FindsTheCommandThatFailedWithoutAResultCode) {
    std::string text = fixture("bad_disk_controller.stderr.txt");
    DIAGNOSIS d = diagnose_job_log(read_job_log(text));
    EXPECT_EQ(ENDING_ERROR, d.kind);
    // The low byte of 0x80BB0001, the code of the command that failed second.
    EXPECT_EQ(1, d.exit_status);
    EXPECT_EQ("0x80BB0001 VBOX_E_OBJECT_NOT_FOUND (an object the command names does not exist)",
              d.code_text);
    // The code and its item belong to the later command, the attach, while the hidden fields
    // describe the earlier storagectl call that caused it.
    EXPECT_EQ("storage attach (fixed disk)", d.code_item);
    EXPECT_NE(std::string::npos, d.hidden_command.find("storagectl"));
    EXPECT_NE(std::string::npos, d.hidden_command.find("--add \"nvme\""));
    EXPECT_EQ("Syntax error: Invalid --add argument 'nvme'", d.hidden_output);
    // The line numbers point into the file.
    std::istringstream lines(text);
    std::string line;
    // Line numbers count from 1, so after hidden_line reads the string holds that very line. With
    // a hidden_line of 0 nothing is read, the string stays empty and the check below fails.
    for (int n = 0; n < d.hidden_line; ++n) std::getline(lines, line);
    EXPECT_EQ(0u, line.find("Command: VBoxManage -q storagectl"));
}

TEST(ReadJobLog, SplitsRunsAndFollowsTheirEvents) {
    JOB_LOG log = read_job_log(fixture("restart_from_checkpoint.stderr.txt"));
    ASSERT_EQ(2u, log.runs.size());
    EXPECT_NE(log.runs[0].pid, log.runs[1].pid);
    EXPECT_EQ("7.5.26095", log.runs[1].version);
    EXPECT_EQ(log.runs[0].last_line + 1, log.runs[1].first_line);
    auto count = [](const LOG_RUN& run, LOG_EVENT_KIND kind) {
        int n = 0;
        for (const LOG_EVENT& e : run.events) n += e.kind == kind;
        return n;
    };
    EXPECT_GE(count(log.runs[0], EVENT_CHECKPOINT), 1);
    EXPECT_EQ(0, count(log.runs[0], EVENT_FINISH));
    EXPECT_EQ(1, count(log.runs[1], EVENT_RESTORED));
    EXPECT_EQ(1, count(log.runs[1], EVENT_FINISH));

    // Suspended and resumed: the VM states in order.
    JOB_LOG suspended = read_job_log(fixture("suspend_resume.stderr.txt"));
    std::string states;
    for (const LOG_EVENT& e : suspended.runs.back().events) {
        if (e.kind == EVENT_STATE)
            states += e.state + " ";
    }
    EXPECT_EQ(0u, states.find("running paused running ")) << states;

    JOB_LOG network = read_job_log(fixture("preferences_and_network.stderr.txt"));
    std::string switches;
    for (const LOG_EVENT& e : network.runs.back().events) {
        if (e.kind == EVENT_NETWORK)
            switches += e.state + " ";
    }
    EXPECT_NE(std::string::npos, switches.find("off on")) << switches;

    // One event per trickle sent, the periodic one's status line folded into its own: two from
    // the trigger files, three periodic ones, each with its variety and size.
    JOB_LOG trickles = read_job_log(fixture("trickles.stderr.txt"));
    std::string sent;
    for (const LOG_EVENT& e : trickles.runs.back().events) {
        if (e.kind == EVENT_TRICKLE)
            sent += e.text.substr(0, e.text.find(',')) + "\n";
    }
    EXPECT_EQ(
        "Trickle-up sent: variety 'cpu_time'\nTrickle-up sent: variety 't1.xml'\n"
        "Trickle-up sent: variety 'cpu_time'\nTrickle-up sent: variety 'cpu_time'\n"
        "Trickle-up sent: variety 't2.xml'\n",
        sent);
    std::string text = explain_text("stderr.txt", trickles, diagnose_job_log(trickles), DOCS);
    EXPECT_NE(std::string::npos, text.find("trickle-up: variety 't1.xml', 8 bytes")) << text;
}

// The abort log contains other logs printed into it. Their lines stay in log.lines, marked
// in_dump, but must not turn into events of the run.
TEST(ReadJobLog, KeepsThePrintedLogsOutOfTheEvents) {
    JOB_LOG log = read_job_log(fixture("abort.stderr.txt"));
    ASSERT_EQ(1u, log.runs.size());
    int dump_lines = 0;
    for (const LOG_LINE& line : log.lines) dump_lines += line.in_dump;
    // Makes sure there is a real dump in the fixture; without one the loop below would pass
    // without testing anything.
    EXPECT_GT(dump_lines, 50);
    for (const LOG_EVENT& e : log.runs[0].events)
        EXPECT_FALSE(log.lines[static_cast<size_t>(e.line - 1)].in_dump) << e.text;
    // Leaving out the dump must not cost the run its command trace.
    EXPECT_FALSE(log.runs[0].trace.empty());
}

// Foreign text is still split into lines, but without a run the diagnosis has a title of its own,
// different from that of a run that ended before the VM was touched.
TEST(ReadJobLog, ATextWithoutTheWrappersLinesHasNoRun) {
    JOB_LOG log = read_job_log("hello\nworld\n");
    EXPECT_EQ(2u, log.lines.size());
    EXPECT_TRUE(log.runs.empty());
    DIAGNOSIS d = diagnose_job_log(log);
    EXPECT_EQ(ENDING_NONE, d.kind);
    EXPECT_EQ("no run of the wrapper", d.title);
}

// A runtime line has the time of day only: past midnight it still counts forward.
TEST(ReadJobLog, CountsTimeOverMidnight) {
    // The start is 86398 s into the day and the end 3 s, a plain difference of -86395. Carried
    // over midnight it is 5.
    JOB_LOG log = read_job_log(
        "2026-03-01 23:59:58 (7): vamorin (7.5.26095): starting\n"
        "00:00:03 (7): called tavro_finish(0)\n");
    ASSERT_EQ(1u, log.runs.size());
    EXPECT_DOUBLE_EQ(5, log.runs[0].end_clock - log.runs[0].start_clock);
}

TEST(DescribeResultCode, NamesCodesInHexAndErrorNumbersInDecimal) {
    EXPECT_EQ("0x80BB0001 VBOX_E_OBJECT_NOT_FOUND (an object the command names does not exist)",
              describe_result_code(-2135228415));
    EXPECT_EQ("-108 ERR_FOPEN (fopen() failed)", describe_result_code(-108));
    EXPECT_EQ("-1000 environment needs cleaning (the registration probe timed out)",
              describe_result_code(RESULT_ENVIRONMENT_UNCLEAN));
    EXPECT_EQ("0x80AB1234", describe_result_code(static_cast<int>(0x80AB1234u)));
    EXPECT_EQ("-135", describe_result_code(-135));
    // The Linux form of the unreachable service, as the Windows one is named.
    EXPECT_EQ("NS_ERROR_FACTORY_NOT_REGISTERED", result_code_name(static_cast<int>(0x80040154u)));
    // The start's own results.
    EXPECT_EQ("-1001 hypervisor did not answer (a command of the start hung past its time bound)",
              describe_result_code(-1001));
    EXPECT_EQ("disk full", result_code_name(-1002));
    EXPECT_EQ("VBoxManage not found", result_code_name(-1003));
    // A code without a name here takes the one of the tool's Details line, for that code only.
    const char* output =
        "VBoxManage: error: failed\n"
        "VBoxManage: error: Details: code VBOX_E_PASSWORD_INCORRECT (0x80bb000d), component X\n";
    EXPECT_EQ("VBOX_E_PASSWORD_INCORRECT",
              details_code_name(output, static_cast<int>(0x80BB000Du)));
    EXPECT_EQ("", details_code_name(output, static_cast<int>(0x80BB000Eu)));
    EXPECT_EQ("", details_code_name("Details: code (0x80bb000d)", static_cast<int>(0x80BB000Du)));
    // The exit status the client sees: the low byte, 194 for a code whose low byte is 0.
    EXPECT_EQ(148, exit_status_of_finish(-108));
    EXPECT_EQ(1, exit_status_of_finish(-2135228415));
    EXPECT_EQ(194, exit_status_of_finish(static_cast<int>(0x80BB0100u)));
    EXPECT_EQ(0, exit_status_of_finish(0));
}

TEST(ExplainText, ShowsTheTimelineAndTheDiagnosis) {
    JOB_LOG log = read_job_log(fixture("bad_disk_controller.stderr.txt"));
    std::string text = explain_text("stderr.txt", log, diagnose_job_log(log), DOCS);
    EXPECT_NE(std::string::npos, text.find("Run 1: pid "));
    EXPECT_NE(std::string::npos, text.find("VM created: Create VM."));
    EXPECT_NE(std::string::npos,
              text.find("ending:      error: start failure, tavro_finish(-2135228415), exit "
                        "status 1\n"));
    EXPECT_NE(std::string::npos, text.find("result code: 0x80BB0001 VBOX_E_OBJECT_NOT_FOUND"));
    EXPECT_NE(std::string::npos, text.find("real cause:  line "));
    EXPECT_NE(
        std::string::npos,
        text.find("read more:   /usr/share/doc/vamorin-tools/endings.md#any-other-start-failure"));
}

TEST(ExplainText, NamesTheSuspensionAndTheResumption) {
    JOB_LOG log = read_job_log(fixture("suspend_resume.stderr.txt"));
    std::string text = explain_text("stderr.txt", log, diagnose_job_log(log), DOCS);
    size_t suspended = text.find("VM state: paused (suspended by the client)\n");
    ASSERT_NE(std::string::npos, suspended) << text;
    EXPECT_NE(std::string::npos, text.find("VM state: running (resumed)\n", suspended));
}

TEST(ExplainText, FoldsARepeatedLineIntoOne) {
    std::string text = "2026-03-01 10:00:00 (5): vamorin (7.5.26095): starting\n";
    for (int i = 1; i <= 3; ++i)
        text += "2026-03-01 10:00:0" + std::to_string(i) +
                " (5): Status Report: virtualbox/vboxheadless is no longer running.\n";
    JOB_LOG log = read_job_log(text);
    std::string explained = explain_text("stderr.txt", log, diagnose_job_log(log), DOCS);
    EXPECT_NE(std::string::npos,
              explained.find("line 2     problem: Status Report: virtualbox/vboxheadless is no "
                             "longer running. (3 times, to line 4)\n"))
        << explained;
}

TEST(ExplainHtml, DrawsTheTimelineAndPlotsTheClientsRecords) {
    JOB_LOG log = read_job_log(fixture("sample_job.stderr.txt"));
    CLIENT_RECORDS records = read_client_records(fixture("sample_job.client.json"));
    ASSERT_GT(records.samples.size(), 10u);
    ASSERT_EQ(1u, records.trickles.size());
    std::string page = explain_html("stderr.txt", log, diagnose_job_log(log), &records, DOCS);
    EXPECT_EQ(0u, page.find("<!DOCTYPE html>"));
    EXPECT_NE(std::string::npos, page.find("<svg id=\"timeline\""));
    EXPECT_NE(std::string::npos, page.find("class=\"seg s-running\""));
    EXPECT_NE(std::string::npos, page.find("marker m-trickle"));
    std::string points = "data-points=\"" + std::to_string(records.samples.size()) + "\"";
    size_t cpu = page.find("<svg id=\"plot-cpu\"");
    size_t progress = page.find("<svg id=\"plot-progress\"");
    ASSERT_NE(std::string::npos, cpu);
    ASSERT_NE(std::string::npos, progress);
    EXPECT_NE(std::string::npos, page.find(points, cpu));
    EXPECT_NE(std::string::npos, page.find(points, progress));
    // Self-contained: nothing is loaded from elsewhere, and the one link is to the document.
    for (const char* outside : {"<script", "src=", "@import", "url("})
        EXPECT_EQ(std::string::npos, page.find(outside)) << outside;
    size_t link = page.find("href=");
    ASSERT_NE(std::string::npos, link);
    EXPECT_EQ(
        link,
        page.find("href=\"file:///usr/share/doc/vamorin-tools/endings.md#the-guest-powered-off\""));
    EXPECT_EQ(std::string::npos, page.find("href=", link + 1));
}

TEST(ExplainHtml, SaysSoWhenTheLogHasTooFewSamples) {
    JOB_LOG log = read_job_log(fixture("quit.stderr.txt"));
    std::string page = explain_html("stderr.txt", log, diagnose_job_log(log), nullptr, DOCS);
    EXPECT_NE(std::string::npos, page.find("too few status reports"));
    EXPECT_EQ(std::string::npos, page.find("class=\"series\""));
}

// Every document section a diagnosis points to is a heading of that document.
TEST(DiagnosisDocuments, EverySectionExists) {
    for (const std::string& doc : diagnosis_documents()) {
        SCOPED_TRACE(doc);
        // Splits an entry such as "docs/endings.md#any-other-start-failure" into the file before
        // the hash and the anchor after it.
        size_t hash = doc.find('#');
        ASSERT_NE(std::string::npos, hash);
        std::string markdown = read_file(std::string(SOURCE_DIR) + "/" + doc.substr(0, hash));
        // Separates a missing or empty document from a missing heading, which the next line would
        // otherwise report.
        ASSERT_FALSE(markdown.empty());
        // Rewording a heading changes its anchor, so the diagnosis that points to it has to change
        // along with the document.
        EXPECT_EQ(1u, heading_anchors(markdown).count(doc.substr(hash + 1)));
    }
}

namespace {

// A run of the wrapper as lines of text: the banner, the VM started, `middle`, then `ending`.
std::string run_of(const std::string& middle, const std::string& ending) {
    return "2026-03-01 10:00:00 (5): vamorin (7.5.26095): starting\n"
           "2026-03-01 10:00:01 (5): Create VM. (tavro_1, slot#0)\n"
           "2026-03-01 10:00:02 (5): Successfully started VM. (PID = '9')\n" +
           middle + ending;
}

// The fill colour the page's style gives a class.
std::string fill_of(const std::string& page, const std::string& cls) {
    size_t at = page.find("." + cls + "{fill:");
    if (at == std::string::npos)
        return "";
    at += cls.size() + 7;
    return page.substr(at, page.find_first_of(";}", at) - at);
}

// The element (its tag and class) that draws the first marker of class `cls`.
std::string marker_element(const std::string& svg, const std::string& cls) {
    size_t at = svg.find("class=\"marker " + cls + "\"");
    if (at == std::string::npos)
        return "";
    size_t open = svg.rfind('<', at);
    return svg.substr(open + 1, svg.find(' ', open) - open - 1);
}

}  // namespace

// The guest powering itself off is the normal ending, not a problem; a machine that went to
// another state is one.
TEST(ReadJobLog, TellsTheGuestsPowerOffFromAStop) {
    struct CASE {
        const char* state;
        bool problem;
    };
    const CASE cases[] = {{"poweroff", false}, {"aborted", true}, {"gurumeditation", true}};
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.state);
        JOB_LOG log = read_job_log(
            run_of("2026-03-01 10:00:09 (5): VM is no longer is a running state. It is in '" +
                       std::string(c.state) + "'.\n",
                   ""));
        int problems = 0;
        for (const LOG_EVENT& e : log.runs[0].events) problems += e.kind == EVENT_PROBLEM;
        EXPECT_EQ(c.problem ? 1 : 0, problems);
    }
    // The VM process's end before the state change to 'poweroff', or after a power-off, is the
    // normal way down; before 'aborted' it is part of the crash.
    for (const char* scenario : {"sample_job", "quit"}) {
        JOB_LOG log = read_job_log(fixture(std::string(scenario) + ".stderr.txt"));
        ASSERT_NE(std::string::npos, log.text->find("vboxheadless is no longer running."));
        for (const LOG_EVENT& e : log.runs[0].events)
            EXPECT_NE(EVENT_PROBLEM, e.kind) << scenario << ": " << e.text;
    }
    JOB_LOG crash = read_job_log(fixture("guest_crash.stderr.txt"));
    int process_ends = 0;
    for (const LOG_EVENT& e : crash.runs[0].events)
        process_ends +=
            e.kind == EVENT_PROBLEM && e.text.find("is no longer running.") != std::string::npos;
    EXPECT_EQ(1, process_ends);
}

// What the guest writes is relayed as "Guest Log:" lines: never an ending or a problem of the
// wrapper's, whatever it says.
TEST(DiagnoseJobLog, TakesNoGuestLineForTheWrappersOwn) {
    JOB_LOG log = read_job_log(fixture("quit.stderr.txt"));
    DIAGNOSIS quit = diagnose_job_log(log);
    std::string text = *log.text;
    size_t at = text.find("Powering off VM.");
    at = text.rfind('\n', at) + 1;
    std::string forged;
    for (const char* line : {"VM Premature Shutdown Detected.", "ERROR: VM failed",
                             "Virtual machine exited.", "called tavro_finish(0)"})
        forged += text.substr(at, 28) + "Guest Log: " + line + "\n";
    JOB_LOG with_guest = read_job_log(text.substr(0, at) + forged + text.substr(at));
    DIAGNOSIS d = diagnose_job_log(with_guest);
    EXPECT_EQ(quit.kind, d.kind);
    EXPECT_EQ(quit.title, d.title);
    EXPECT_EQ(log.runs.back().events.size(), with_guest.runs.back().events.size());
}

// A file whose first lines are the runtime's (time of day only) takes their date from the first
// dated line: the run lasts seconds, not the years since 1970; also across midnight.
TEST(ReadJobLog, DatesTheRuntimesLinesBeforeTheFirstDatedOne) {
    struct CASE {
        const char* text;
        double span;
    };
    const CASE cases[] = {
        {"10:00:00 (7): Diagnostics set up\n"
         "2026-03-01 10:00:05 (7): vamorin (7.5.26095): starting\n"
         "10:00:09 (7): called tavro_finish(0)\n",
         9},
        {"23:59:58 (7): Diagnostics set up\n"
         "2026-03-02 00:00:01 (7): vamorin (7.5.26095): starting\n",
         3},
        {"10:00:00 (7): Diagnostics set up\n10:00:04 (7): called tavro_finish(0)\n", 4},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.text);
        JOB_LOG log = read_job_log(c.text);
        ASSERT_EQ(1u, log.runs.size());
        EXPECT_DOUBLE_EQ(c.span, log.runs[0].end_clock - log.runs[0].start_clock);
        std::string heading = explain_text("stderr.txt", log, diagnose_job_log(log), DOCS);
        EXPECT_NE(std::string::npos, heading.find(", " + std::to_string(int(c.span)) + " s,"))
            << heading;
    }
}

TEST(ShownText, EscapesWhatWouldHideTextAndCutsLongLines) {
    struct CASE {
        std::string text;
        size_t limit;
        std::string shown;
    };
    const CASE cases[] = {
        {"plain\ttext", 400, "plain\ttext"},
        {std::string("a\0b", 3), 400, "a\\x00b"},
        {"bell\a\x7f", 400, "bell\\x07\\x7F"},
        {"caf\xc3\xa9", 400, "caf\xc3\xa9"},  // UTF-8 kept
        {"bad \xc3 \xff \xed\xa0\x80", 400,
         "bad \\xC3 \\xFF \\xED\\xA0\\x80"},  // invalid, surrogate
        {"abcdef", 3, "abc... (6 bytes)"},
        {"ab\xc3\xa9z", 3, "ab\xc3\xa9... (5 bytes)"},  // cut after a whole character
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.shown);
        EXPECT_EQ(c.shown, shown_text(c.text, c.limit));
    }
}

// A NUL byte inside a line hides nothing: the lines after it are read and shown, the byte as
// "\x00".
TEST(ExplainText, ShowsTheLinesAfterANul) {
    std::string text = run_of(std::string("2026-03-01 10:00:03 (5): Guest Log: odd \0 byte\n", 48),
                              "2026-03-01 10:00:09 (5): Virtual machine exited.\n"
                              "10:00:10 (5): called tavro_finish(0)\n");
    JOB_LOG log = read_job_log(text);
    DIAGNOSIS d = diagnose_job_log(log);
    EXPECT_EQ("guest powered off", d.title);
    std::string explained = explain_text("stderr.txt", log, d, DOCS);
    EXPECT_EQ(std::string::npos, explained.find('\0'));
    EXPECT_NE(std::string::npos, explained.find("finish: called tavro_finish(0)")) << explained;
    std::string page = explain_html("stderr.txt", log, d, nullptr, DOCS);
    EXPECT_EQ(std::string::npos, page.find('\0'));
}

// A line of megabytes is shown cut, with its length, in the text and on the page.
TEST(ExplainText, ShortensAHugeLine) {
    std::string huge(8 << 20, 'x');
    std::string text = run_of("", "2026-03-01 10:00:09 (5): VM Premature Shutdown Detected. " +
                                      huge + "\n10:00:10 (5): called tavro_finish(194)\n");
    JOB_LOG log = read_job_log(text);
    DIAGNOSIS d = diagnose_job_log(log);
    EXPECT_EQ("premature shutdown", d.title);
    std::string explained = explain_text("stderr.txt", log, d, DOCS);
    std::string page = explain_html("stderr.txt", log, d, nullptr, DOCS);
    EXPECT_LT(explained.size(), 8000u);
    EXPECT_LT(page.size(), 60000u);
    std::string length = "... (" + std::to_string(huge.size() + 32) + " bytes)";
    EXPECT_NE(std::string::npos, explained.find(length)) << explained.substr(0, 2000);
    EXPECT_NE(std::string::npos, page.find(length));
}

// "read more" names the installed document and section; on the page it is a link to it.
TEST(ExplainText, PointsAtTheInstalledDocuments) {
    JOB_LOG log = read_job_log(fixture("guest_crash.stderr.txt"));
    DIAGNOSIS d = diagnose_job_log(log);
    EXPECT_NE(
        std::string::npos,
        diagnosis_text(d, "", DOCS)
            .find("read more:   /usr/share/doc/vamorin-tools/endings.md#premature-shutdown\n"));
    std::string page = explain_html("stderr.txt", log, d, nullptr, "/opt/my docs/vamorin/");
    EXPECT_NE(std::string::npos, page.find("<a class=\"doc\" href=\"file:///opt/my%20docs/vamorin/"
                                           "endings.md#premature-shutdown\">/opt/my docs/vamorin/"
                                           "endings.md#premature-shutdown</a>"));
    EXPECT_EQ("docs/endings.md#x", document_location("docs/endings.md#x", ""));
}

// The ending's name says the kind once: "finished" with its cause, "crash" alone.
TEST(ExplainHtml, NamesTheEndingOnce) {
    JOB_LOG sample = read_job_log(fixture("sample_job.stderr.txt"));
    DIAGNOSIS finished = diagnose_job_log(sample);
    std::string page = explain_html("stderr.txt", sample, finished, nullptr, DOCS);
    EXPECT_NE(std::string::npos,
              page.find("<span class=\"badge e-finished\">finished</span> guest powered off,"));
    EXPECT_NE(
        std::string::npos,
        diagnosis_text(finished, "", DOCS).find("ending:      finished: guest powered off, "));
    JOB_LOG crashed = read_job_log(
        run_of("", "SIGSEGV: segmentation violation\nStack trace (2 frames):\n#0 a\n#1 b\n"));
    DIAGNOSIS crash = diagnose_job_log(crashed);
    ASSERT_EQ(ENDING_CRASH, crash.kind);
    EXPECT_NE(std::string::npos, explain_html("stderr.txt", crashed, crash, nullptr, DOCS)
                                     .find("<span class=\"badge e-error\">crash</span>, exit"));
    EXPECT_NE(std::string::npos,
              diagnosis_text(crash, "", DOCS).find("ending:      crash, exit status 193\n"));
}

// The cause's line is marked in the ending's colour: green for a finished job, red for an error.
TEST(ExplainHtml, MarksTheCauseInTheEndingsColour) {
    struct CASE {
        const char* scenario;
        const char* cls;
    };
    const CASE cases[] = {{"sample_job", "cause c-finished"},
                          {"quit", "cause c-temporary"},
                          {"guest_crash", "cause c-error"}};
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.scenario);
        JOB_LOG log = read_job_log(fixture(std::string(c.scenario) + ".stderr.txt"));
        DIAGNOSIS d = diagnose_job_log(log);
        std::string page = explain_html("stderr.txt", log, d, nullptr, DOCS);
        char line[32];
        snprintf(line, sizeof line, "%6d  ", d.cause_line);
        EXPECT_NE(std::string::npos,
                  page.find("<span class=\"" + std::string(c.cls) + "\">" + line));
        for (const char* other : {"cause c-finished", "cause c-temporary", "cause c-error"}) {
            if (strcmp(other, c.cls) != 0) {
                EXPECT_EQ(std::string::npos, page.find(other)) << other;
            }
        }
    }
}

// The timeline's markers: a preference change is not a client request; a problem, a crash and
// the ending differ in shape and in colour; each lane has a time axis.
TEST(ExplainHtml, DrawsMarkersOfTheirOwnAndATimeAxis) {
    JOB_LOG sample = read_job_log(fixture("sample_job.stderr.txt"));
    std::string page = explain_html("stderr.txt", sample, diagnose_job_log(sample), nullptr, DOCS);
    size_t timeline = page.find("<svg id=\"timeline\"");
    std::string svg = page.substr(timeline, page.find("</svg>", timeline) - timeline);
    size_t preference = svg.find("<title>line 31: Preference change detected</title>");
    ASSERT_NE(std::string::npos, preference);
    size_t element = svg.rfind('<', preference - 1);
    EXPECT_NE(std::string::npos,
              svg.substr(element, preference - element).find("class=\"marker m-preferences\""));
    EXPECT_NE(std::string::npos, svg.find(">preferences applied</text>"));
    // The run of 25 to 30 s: ticks every 5 s from 0 s to 25 s (or 30 s), none beyond.
    double span = sample.runs[0].end_clock - sample.runs[0].start_clock;
    ASSERT_GE(span, 25);
    ASSERT_LT(span, 35);
    int last = span >= 30 ? 30 : 25;
    for (int t : {0, 5, last})
        EXPECT_NE(std::string::npos, svg.find(">" + std::to_string(t) + " s</text>")) << t;
    EXPECT_EQ(std::string::npos, svg.find(">" + std::to_string(last + 5) + " s</text>"));

    JOB_LOG crashed = read_job_log(run_of("2026-03-01 10:00:05 (5): ERROR: something\n",
                                          "SIGSEGV: segmentation violation\n"
                                          "Stack trace (2 frames):\n#0 a\n#1 b\n"));
    std::string crash_page =
        explain_html("stderr.txt", crashed, diagnose_job_log(crashed), nullptr, DOCS);
    JOB_LOG erred = read_job_log(fixture("guest_crash.stderr.txt"));
    std::string error_page =
        explain_html("stderr.txt", erred, diagnose_job_log(erred), nullptr, DOCS);
    std::string problem = marker_element(crash_page, "m-problem");
    std::string crash = marker_element(crash_page, "m-crash");
    std::string ending = marker_element(error_page, "e-error");
    EXPECT_EQ("path", problem);
    EXPECT_EQ("path", crash);
    EXPECT_EQ("path", ending);
    auto shape = [](const std::string& svg_text, const std::string& cls) {
        size_t at = svg_text.find("class=\"marker " + cls + "\" d=\"");
        if (at == std::string::npos)
            return std::string();
        at = svg_text.find("d=\"", at) + 3;
        std::string d = svg_text.substr(at, svg_text.find('"', at) - at);
        return d.substr(d.find_first_of("lh"));  // without the starting point
    };
    std::set<std::string> shapes = {shape(crash_page, "m-problem"), shape(crash_page, "m-crash"),
                                    shape(error_page, "e-error")};
    EXPECT_EQ(3u, shapes.size());
    std::set<std::string> colours = {fill_of(crash_page, "m-problem"),
                                     fill_of(crash_page, "m-crash"),
                                     fill_of(error_page, "e-error")};
    EXPECT_EQ(3u, colours.size());
    EXPECT_EQ(0u, colours.count(""));
}

// A run whose machine never ran has nothing to plot, and says so instead of asking for more
// status reports.
TEST(ExplainHtml, SaysThereIsNothingToPlotForAStartFailure) {
    JOB_LOG log = read_job_log(fixture("missing_memory.stderr.txt"));
    std::string page = explain_html("stderr.txt", log, diagnose_job_log(log), nullptr, DOCS);
    EXPECT_NE(std::string::npos, page.find("the machine did not run in this run"));
    EXPECT_EQ(std::string::npos, page.find("too few status reports"));
}

// The real cause's excerpt holds both its command and the error line the tool printed.
TEST(ExplainHtml, ShowsTheRealCausesErrorLine) {
    JOB_LOG log = read_job_log(fixture("bad_disk_controller.stderr.txt"));
    DIAGNOSIS d = diagnose_job_log(log);
    ASSERT_GT(d.hidden_output_line, d.hidden_line);
    EXPECT_EQ(d.hidden_output, log.lines[static_cast<size_t>(d.hidden_output_line - 1)].text);
    std::string page = explain_html("stderr.txt", log, d, nullptr, DOCS);
    char command[32];
    char output[32];
    snprintf(command, sizeof command, "%6d  Command:", d.hidden_line);
    snprintf(output, sizeof output, "%6d  Syntax error", d.hidden_output_line);
    size_t excerpt = page.find("<span class=\"hidden\">" + std::string(command));
    ASSERT_NE(std::string::npos, excerpt);
    size_t error = page.find("<span class=\"hidden\">" + std::string(output), excerpt);
    ASSERT_NE(std::string::npos, error);
    EXPECT_LT(error, page.find("</pre>", excerpt));
}

// A log of a wrapper that wrote only the periodic trickle's status line keeps its trickles; a
// trickle sent from a trigger file right after one is a trickle of its own.
TEST(ReadJobLog, KeepsTheTricklesOfAnOlderWrapper) {
    JOB_LOG log =
        read_job_log(run_of("2026-03-01 10:00:05 (5): Status Report: Trickle-Up Event.\n"
                            "2026-03-01 10:00:11 (5): Status Report: Trickle-Up Event.\n"
                            "2026-03-01 10:00:12 (5): Trickle-up sent: variety 't1.xml', 8 bytes\n",
                            ""));
    std::string trickles;
    for (const LOG_EVENT& e : log.runs[0].events) {
        if (e.kind == EVENT_TRICKLE)
            trickles += std::to_string(e.line) + " ";
    }
    EXPECT_EQ("4 6 ", trickles);
}
