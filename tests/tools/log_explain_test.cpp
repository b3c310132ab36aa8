// The explainer on stderr.txt files that the end-to-end scenarios left (tests/tools/logs/, made
// with capture_logs.sh): every ending of the wrapper, with the run's events and the page.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "tools/explain_report.h"
#include "tools/log_diagnosis.h"
#include "tools/log_reader.h"
#include "tools/result_codes.h"

namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string fixture(const std::string& name) {
    std::string text = read_file(std::string(LOGS_DIR) + "/" + name);
    EXPECT_FALSE(text.empty()) << name;
    return text;
}

DIAGNOSIS diagnose(const std::string& scenario) {
    return diagnose_job_log(read_job_log(fixture(scenario + ".stderr.txt")));
}

// The anchors of a Markdown file's headings, as the usual renderers make them: lower case,
// punctuation dropped, blanks as hyphens.
std::set<std::string> heading_anchors(const std::string& markdown) {
    std::set<std::string> anchors;
    std::istringstream lines(markdown);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] != '#')
            continue;
        std::string anchor;
        for (char c : line.substr(line.find_first_not_of('#'))) {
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
        {"sample_job", ENDING_FINISHED, "finished", 0, "Virtual machine exited.", ""},
        {"restart_from_checkpoint", ENDING_FINISHED, "finished", 0, "Virtual machine exited.", ""},
        {"duration_reached", ENDING_FINISHED, "job duration reached", 0, "tavro_finish(0)", ""},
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
        {"no_hypervisor", ENDING_TEMPORARY, "hypervisor not healthy", 0,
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
    std::string run = fixture("quit.stderr.txt");
    run = run.substr(0, run.find("Powering off VM."));
    run = run.substr(0, run.rfind('\n') + 1);
    struct CASE {
        const char* line;
        ENDING_KIND kind;
        int exit_status;
    };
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
        EXPECT_EQ("docs/endings.md#a-request-the-job-did-not-end", d.doc);
    }
}

// A temporary exit's reason is the one the wrapper wrote into tavro_temporary_exit.
TEST(DiagnoseJobLog, GivesTheTemporaryExitsReason) {
    EXPECT_EQ("Please update/recompile VirtualBox kernel drivers.", diagnose("bad_health").reason);
    EXPECT_EQ("Communication with VM Hypervisor failed.", diagnose("no_hypervisor").reason);
    EXPECT_EQ("VM job unmanageable, restarting later.", diagnose("snapshot_fails").reason);
    EXPECT_EQ("Please upgrade TAVRO to the latest version.",
              diagnose("start_64bit_without_acceleration").reason);
}

// A disk controller the tool does not know: its command fails without a result code and is
// traced with "Exit Code: 0"; the next command fails for the missing controller. The cause is
// the earlier command.
TEST(DiagnoseJobLog, FindsTheCommandThatFailedWithoutAResultCode) {
    std::string text = fixture("bad_disk_controller.stderr.txt");
    DIAGNOSIS d = diagnose_job_log(read_job_log(text));
    EXPECT_EQ(ENDING_ERROR, d.kind);
    EXPECT_EQ(1, d.exit_status);
    EXPECT_EQ("0x80BB0001 VBOX_E_OBJECT_NOT_FOUND (an object the command names does not exist)",
              d.code_text);
    EXPECT_EQ("storage attach (fixed disk)", d.code_item);
    EXPECT_NE(std::string::npos, d.hidden_command.find("storagectl"));
    EXPECT_NE(std::string::npos, d.hidden_command.find("--add \"nvme\""));
    EXPECT_EQ("Syntax error: Invalid --add argument 'nvme'", d.hidden_output);
    // The line numbers point into the file.
    std::istringstream lines(text);
    std::string line;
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

    JOB_LOG trickles = read_job_log(fixture("trickles.stderr.txt"));
    EXPECT_GE(count(trickles.runs.back(), EVENT_TRICKLE), 1);
}

TEST(ReadJobLog, KeepsThePrintedLogsOutOfTheEvents) {
    JOB_LOG log = read_job_log(fixture("abort.stderr.txt"));
    ASSERT_EQ(1u, log.runs.size());
    int dump_lines = 0;
    for (const LOG_LINE& line : log.lines) dump_lines += line.in_dump;
    EXPECT_GT(dump_lines, 50);
    for (const LOG_EVENT& e : log.runs[0].events)
        EXPECT_FALSE(log.lines[static_cast<size_t>(e.line - 1)].in_dump) << e.text;
    EXPECT_FALSE(log.runs[0].trace.empty());
}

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
    // The exit status the client sees: the low byte, 194 for a code whose low byte is 0.
    EXPECT_EQ(148, exit_status_of_finish(-108));
    EXPECT_EQ(1, exit_status_of_finish(-2135228415));
    EXPECT_EQ(194, exit_status_of_finish(static_cast<int>(0x80BB0100u)));
    EXPECT_EQ(0, exit_status_of_finish(0));
}

TEST(ExplainText, ShowsTheTimelineAndTheDiagnosis) {
    JOB_LOG log = read_job_log(fixture("bad_disk_controller.stderr.txt"));
    std::string text = explain_text("stderr.txt", log, diagnose_job_log(log));
    EXPECT_NE(std::string::npos, text.find("Run 1: pid "));
    EXPECT_NE(std::string::npos, text.find("VM created: Create VM."));
    EXPECT_NE(std::string::npos,
              text.find("ending:      error: start failure, tavro_finish(-2135228415), exit "
                        "status 1\n"));
    EXPECT_NE(std::string::npos, text.find("result code: 0x80BB0001 VBOX_E_OBJECT_NOT_FOUND"));
    EXPECT_NE(std::string::npos, text.find("real cause:  line "));
    EXPECT_NE(std::string::npos, text.find("read more:   docs/endings.md#any-other-start-failure"));
}

TEST(ExplainText, NamesTheSuspensionAndTheResumption) {
    JOB_LOG log = read_job_log(fixture("suspend_resume.stderr.txt"));
    std::string text = explain_text("stderr.txt", log, diagnose_job_log(log));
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
    std::string explained = explain_text("stderr.txt", log, diagnose_job_log(log));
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
    std::string page = explain_html("stderr.txt", log, diagnose_job_log(log), &records);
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
    // Self-contained: nothing is loaded from elsewhere.
    for (const char* outside : {"<script", "src=", "href=", "@import", "url("})
        EXPECT_EQ(std::string::npos, page.find(outside)) << outside;
}

TEST(ExplainHtml, SaysSoWhenTheLogHasTooFewSamples) {
    JOB_LOG log = read_job_log(fixture("quit.stderr.txt"));
    std::string page = explain_html("stderr.txt", log, diagnose_job_log(log), nullptr);
    EXPECT_NE(std::string::npos, page.find("too few status reports"));
    EXPECT_EQ(std::string::npos, page.find("class=\"series\""));
}

// Every document section a diagnosis points to is a heading of that document.
TEST(DiagnosisDocuments, EverySectionExists) {
    for (const std::string& doc : diagnosis_documents()) {
        SCOPED_TRACE(doc);
        size_t hash = doc.find('#');
        ASSERT_NE(std::string::npos, hash);
        std::string markdown = read_file(std::string(SOURCE_DIR) + "/" + doc.substr(0, hash));
        ASSERT_FALSE(markdown.empty());
        EXPECT_EQ(1u, heading_anchors(markdown).count(doc.substr(hash + 1)));
    }
}
