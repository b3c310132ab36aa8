// vamorin-explain --summary on a corpus made of the end-to-end scenarios' stderr.txt files
// (tests/tools/logs/: every ending the stand-ins produce), each taken one to three times and
// spread over nested directories, a tar archive and a gzip-compressed one, as a project's result
// store exports them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "tests/support/temp_dir.h"
#include "tools/log_sources.h"
#include "tools/log_summary.h"

namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// How each scenario's log is diagnosed: its group, as "ending: cause" and the result code's name.
struct SCENARIO {
    const char* name;
    const char* group;
    const char* code;  // "" for none
};
const SCENARIO SCENARIOS[] = {
    {"abort", "error: aborted", ""},
    {"bad_disk_controller", "error: start failure", "VBOX_E_OBJECT_NOT_FOUND"},
    {"bad_health", "temporary exit: hypervisor not healthy", ""},
    {"client_gone", "temporary exit: client gone", ""},
    {"completion_trigger", "finished: completion trigger", ""},
    {"duration_reached", "finished: job duration reached", ""},
    {"guest_crash", "error: premature shutdown", ""},
    {"guest_guru_meditation", "error: premature shutdown", ""},
    {"guest_out_of_memory", "error: guest out of memory", ""},
    {"heartbeat_lost", "temporary exit: client lost", ""},
    {"host_out_of_memory", "temporary exit: not enough host memory", ""},
    {"hung_power_off", "temporary exit: hypervisor command hung", "ERR_TIMEOUT"},
    {"incompatible_version", "temporary exit: incompatible hypervisor", ""},
    {"malformed_job_file", "error: job file unreadable", "ERR_XML_SYNTAX"},
    {"marker_unwritable", "error: temporary exit failed", ""},
    {"missing_job_file", "error: job file unreadable", "ERR_FOPEN"},
    {"missing_memory", "error: start failure", "E_INVALIDARG"},
    {"no_hypervisor", "temporary exit: hypervisor not healthy", ""},
    {"pause_session_lock", "temporary exit: pause failed", "VBOX_E_INVALID_OBJECT_STATE"},
    {"preferences_and_network", "temporary exit: quit", ""},
    {"premature_shutdown", "error: premature shutdown", ""},
    {"quit", "temporary exit: quit", ""},
    {"register_only", "error: register only", "ERR_FOPEN"},
    {"restart_after_sigkill", "finished: guest powered off", ""},
    {"restart_from_checkpoint", "finished: guest powered off", ""},
    {"resume_session_lock", "temporary exit: resume failed", "VBOX_E_INVALID_OBJECT_STATE"},
    {"sample_job", "finished: guest powered off", ""},
    {"sandbox_with_window", "temporary exit: incompatible configuration", ""},
    {"snapshot_fails", "temporary exit: checkpoint failed", "VBOX_E_FILE_ERROR"},
    {"start_64bit_without_acceleration", "temporary exit: 64-bit guest without acceleration", ""},
    {"start_acceleration_disabled", "error: acceleration disabled", "NS_ERROR_FAILURE"},
    {"start_acceleration_in_use", "temporary exit: acceleration in use", "NS_ERROR_FAILURE"},
    {"start_acceleration_unsupported", "error: acceleration unsupported", "NS_ERROR_FAILURE"},
    {"start_environment_unclean", "temporary exit: environment needs cleaning", ""},
    {"start_host_memory", "temporary exit: not enough host memory to start", "NS_ERROR_FAILURE"},
    {"start_other_error", "error: start failure", "VBOX_E_VM_ERROR"},
    {"start_restore_service_gone", "error: snapshot restore failed", "RPC_S_SERVER_UNAVAILABLE"},
    {"start_session_lock", "temporary exit: session locked", "VBOX_E_INVALID_OBJECT_STATE"},
    {"start_vm_still_running", "temporary exit: VM left running", "VBOX_E_INVALID_VM_STATE"},
    {"suspend_resume", "finished: job duration reached", ""},
    {"time_used_up", "no ending: ended before the VM was touched", ""},
    {"trickles", "temporary exit: quit", ""},
};

std::string group_of(const SUMMARY_GROUP& g) {
    std::string kind = ending_kind_name(g.kind);
    return (g.title == kind ? kind : kind + ": " + g.title) + " / " + g.code_name;
}

int run(const std::string& command) {
    return system(command.c_str());
}

// The number of times the corpus takes a scenario's log.
size_t copies_of(const std::string& name) {
    for (size_t i = 0; i < sizeof SCENARIOS / sizeof SCENARIOS[0]; ++i) {
        if (name == SCENARIOS[i].name)
            return 1 + i % 3;
    }
    return 0;
}

// A name longer than a tar header holds (100 bytes): the archive carries it in a record of its
// own, GNU's or pax's.
const std::string LONG_DIR = "batch_" + std::string(110, 'x');

// The corpus: scenario i is taken 1 + i % 3 times: in a nested directory, in a tar archive, in a
// gzip-compressed pax archive. Beside them the killed first run of restart_after_sigkill (a log
// without an ending), a file that is no log, and an archive cut short. Returns the counts the
// groups must have.
std::map<std::string, size_t> make_corpus(const TEMP_DIR& dir) {
    std::map<std::string, size_t> expected;
    std::string copies[3] = {dir.file("store/plain"), dir.file("tar"), dir.file("tgz")};
    for (size_t i = 0; i < sizeof SCENARIOS / sizeof SCENARIOS[0]; ++i) {
        const SCENARIO& s = SCENARIOS[i];
        std::string log = read_file(std::string(LOGS_DIR) + "/" + s.name + ".stderr.txt");
        EXPECT_FALSE(log.empty()) << s.name;
        for (size_t c = 0; c < copies_of(s.name); ++c) {
            std::string sub = copies[c] + "/" + LONG_DIR + "/" + s.name;
            EXPECT_EQ(0, run("mkdir -p '" + sub + "'"));
            std::ofstream(sub + "/stderr.txt", std::ios::binary) << log;
        }
        expected[std::string(s.group) + " / " + s.code] += copies_of(s.name);
    }
    std::string restarted = read_file(std::string(LOGS_DIR) + "/restart_after_sigkill.stderr.txt");
    size_t second = restarted.find("vamorin (", restarted.find("vamorin (") + 1);
    second = restarted.rfind('\n', second) + 1;
    EXPECT_EQ(0,
              run("mkdir -p '" + dir.file("store/killed") + "' '" + dir.file("store/notes") + "'"));
    EXPECT_TRUE(dir.write("store/killed/stderr.txt", restarted.substr(0, second)));
    expected["no ending / "] += 1;
    EXPECT_TRUE(dir.write("store/notes/README", "exported on 2026-12-22\n"));
    expected["no ending: no run of the wrapper / "] += 1;
    EXPECT_EQ(0, run("tar -cf '" + dir.file("store/results.tar") + "' -C '" + copies[1] + "' ."));
    EXPECT_EQ(0, run("tar --format=pax -czf '" + dir.file("store/results.tar.gz") + "' -C '" +
                     copies[2] + "' ."));
    EXPECT_EQ(0, run("head -c 300 '" + dir.file("store/results.tar.gz") + "' > '" +
                     dir.file("store/zz_cut.tgz") + "'"));
    return expected;
}

}  // namespace

TEST(SummarizeLogs, CountsEachGroupOfTheScenariosLogs) {
    TEMP_DIR dir("vamorin-summary");
    std::map<std::string, size_t> expected = make_corpus(dir);
    LOG_SUMMARY s = summarize_logs({dir.file("store")}, 4);
    std::map<std::string, size_t> counted;
    size_t total = 0;
    for (const SUMMARY_GROUP& g : s.groups) {
        counted[group_of(g)] = g.count;
        total += g.count;
    }
    EXPECT_EQ(expected, counted);
    EXPECT_EQ(total, s.logs);
    ASSERT_EQ(1u, s.unreadable.size());
    EXPECT_EQ(0u, s.unreadable[0].find(dir.file("store/zz_cut.tgz") + ":")) << s.unreadable[0];
    EXPECT_NE(std::string::npos, s.unreadable[0].find(": the archive breaks off"))
        << s.unreadable[0];
    // Largest first, and the first files of a group in input order: the plain files (sorted),
    // then the tar archive's members, then the compressed archive's.
    for (size_t i = 1; i < s.groups.size(); ++i)
        EXPECT_GE(s.groups[i - 1].count, s.groups[i].count);
    const SUMMARY_GROUP& premature =
        *std::find_if(s.groups.begin(), s.groups.end(),
                      [](const SUMMARY_GROUP& g) { return g.title == "premature shutdown"; });
    std::string plain = dir.file("store/plain/") + LONG_DIR;
    std::string tar = dir.file("store/results.tar") + ":./" + LONG_DIR;
    // guest_crash once, guest_guru_meditation twice, premature_shutdown three times.
    ASSERT_EQ(1u, copies_of("guest_crash"));
    ASSERT_EQ(2u, copies_of("guest_guru_meditation"));
    std::vector<std::string> first = {
        plain + "/guest_crash/stderr.txt", plain + "/guest_guru_meditation/stderr.txt",
        plain + "/premature_shutdown/stderr.txt", tar + "/guest_guru_meditation/stderr.txt",
        tar + "/premature_shutdown/stderr.txt"};
    EXPECT_EQ(6u, premature.count);
    EXPECT_EQ(first, premature.files);
    EXPECT_EQ(premature.files[0], premature.example_name);
    EXPECT_EQ("premature shutdown", premature.example.title);
    // The same summary on one thread.
    LOG_SUMMARY one = summarize_logs({dir.file("store")}, 1);
    EXPECT_EQ(summary_text(s, "/docs"), summary_text(one, "/docs"));
    EXPECT_EQ(summary_json(s, "/docs"), summary_json(one, "/docs"));
}

// The lines each group's logs hold most: the guest's, and the hypervisor's error lines, with the
// words that hold digits made "#" so that they fall together across hosts.
TEST(SummarizeLogs, GivesTheMostCommonLinesOfEachGroup) {
    TEMP_DIR dir("vamorin-summary");
    make_corpus(dir);
    LOG_SUMMARY s = summarize_logs({dir.file("store")}, 3);
    auto group = [&](const char* title, const char* code_name) -> const SUMMARY_GROUP& {
        for (const SUMMARY_GROUP& g : s.groups) {
            if (g.title == title && g.code_name == code_name)
                return g;
        }
        ADD_FAILURE() << title;
        return s.groups[0];
    };
    // In how many of the group's logs a text occurs, counted from the files themselves.
    auto logs_holding = [](std::initializer_list<const char*> scenarios, const char* text) {
        size_t n = 0;
        for (const char* name : scenarios) {
            std::string log = read_file(std::string(LOGS_DIR) + "/" + name + ".stderr.txt");
            n += log.find(text) != std::string::npos ? copies_of(name) : 0;
        }
        return n;
    };
    auto logs_of = [](const SUMMARY_GROUP& g, const std::string& text) -> size_t {
        for (const SUMMARY_LINE& l : g.hypervisor_lines)
            if (l.text == text)
                return l.logs;
        for (const SUMMARY_LINE& l : g.guest_lines)
            if (l.text == text)
                return l.logs;
        return 0;
    };
    const SUMMARY_GROUP& crash = group("premature shutdown", "");
    auto premature = {"guest_crash", "guest_guru_meditation", "premature_shutdown"};
    size_t terminated =
        logs_holding(premature, "VM process terminated unexpectedly: the guest crashed");
    ASSERT_GT(terminated, 0u);
    EXPECT_EQ(terminated, logs_of(crash, "VM process terminated unexpectedly: the guest crashed"));
    size_t starting = logs_holding(premature, "Guest Log: guest starting");
    ASSERT_GT(starting, 0u);
    EXPECT_EQ(starting, logs_of(crash, "guest starting"));
    const SUMMARY_GROUP& controller = group("start failure", "VBOX_E_OBJECT_NOT_FOUND");
    ASSERT_FALSE(controller.hypervisor_lines.empty());
    bool syntax = false;
    bool details = false;
    for (const SUMMARY_LINE& l : controller.hypervisor_lines) {
        syntax = syntax || l.text == "Syntax error: Invalid --add argument 'nvme'";
        details = details || l.text.find("code VBOX_E_OBJECT_NOT_FOUND (#)") != std::string::npos;
    }
    EXPECT_TRUE(syntax);
    EXPECT_TRUE(details);
    for (const SUMMARY_GROUP& g : s.groups) {
        EXPECT_LE(g.guest_lines.size(), SUMMARY_TOP_LINES);
        for (size_t i = 1; i < g.guest_lines.size(); ++i)
            EXPECT_GE(g.guest_lines[i - 1].logs, g.guest_lines[i].logs);
    }
}

TEST(SummaryReports, ShowGroupsInTextJsonAndHtml) {
    TEMP_DIR dir("vamorin-summary");
    make_corpus(dir);
    LOG_SUMMARY s = summarize_logs({dir.file("store")}, 2);
    std::string text = summary_text(s, "/usr/share/doc/vamorin-tools");
    EXPECT_EQ(0u, text.find(std::to_string(s.logs) + " logs (")) << text.substr(0, 200);
    EXPECT_NE(std::string::npos, text.find("error: start failure\n"));
    EXPECT_NE(std::string::npos,
              text.find("result code: 0x80BB0001 VBOX_E_OBJECT_NOT_FOUND (an object the command "
                        "names does not exist)\n"));
    EXPECT_NE(
        std::string::npos,
        text.find("read more:   /usr/share/doc/vamorin-tools/endings.md#premature-shutdown\n"));
    EXPECT_NE(std::string::npos, text.find("unreadable: " + dir.file("store/zz_cut.tgz")));
    std::string json = summary_json(s, "/usr/share/doc/vamorin-tools");
    EXPECT_EQ(0u, json.find("{\"logs\":" + std::to_string(s.logs) + ","));
    EXPECT_NE(std::string::npos,
              json.find("{\"ending\":\"error\",\"cause\":\"start failure\",\"count\":" +
                        std::to_string(copies_of("bad_disk_controller")) + ",\"share\":"));
    EXPECT_NE(std::string::npos, json.find("\"result_code\":-2135228415,\"result_code_name\":"
                                           "\"VBOX_E_OBJECT_NOT_FOUND\""));
    std::string page = summary_html(s, "/usr/share/doc/vamorin-tools");
    size_t bars = 0;
    for (size_t at = page.find("<rect class=\"bar "); at != std::string::npos;
         at = page.find("<rect class=\"bar ", at + 1))
        ++bars;
    EXPECT_EQ(s.groups.size(), bars);
    EXPECT_NE(std::string::npos, page.find("data-count=\"" + std::to_string(s.groups[0].count)));
    // Each group's example explained, each with its own id.
    for (size_t i = 1; i <= s.groups.size(); ++i)
        EXPECT_NE(std::string::npos,
                  page.find("<dl class=\"diagnosis\" id=\"diagnosis-" + std::to_string(i) + "\">"));
    EXPECT_EQ(std::string::npos, page.find("id=\"diagnosis\""));
    EXPECT_EQ(std::string::npos, page.find("<script"));
}

// Hostile names and bytes: a member's name and a log's bytes come out escaped, and the JSON
// stays valid UTF-8.
TEST(SummaryReports, EscapeWhatTheLogsHold) {
    TEMP_DIR dir("vamorin-summary");
    std::string log = read_file(std::string(LOGS_DIR) + "/sample_job.stderr.txt");
    size_t at = log.find("Guest Log: sample job starting");
    log.insert(at + 11, std::string("\xff\x01\"</td>\0", 9));
    ASSERT_EQ(0, run("mkdir '" + dir.file("in") + "'"));
    ASSERT_TRUE(dir.write("in/one\xfe.txt", log));
    LOG_SUMMARY s = summarize_logs({dir.file("in")}, 1);
    ASSERT_EQ(1u, s.groups.size());
    std::string json = summary_json(s, "");
    EXPECT_NE(std::string::npos, json.find("one\\\\xFE.txt")) << json;
    EXPECT_NE(std::string::npos, json.find("\\\\xFF\\\\x01\\\"</td>\\\\x00sample job starting"))
        << json;
    std::string page = summary_html(s, "");
    EXPECT_EQ(std::string::npos, page.find("\"</td>"));
    EXPECT_NE(std::string::npos, page.find("&quot;&lt;/td&gt;"));
}

TEST(ReadLogFile, ReadsNulBytesAndTheTailOfAHugeFile) {
    TEMP_DIR dir("vamorin-summary");
    ASSERT_TRUE(dir.write("nul.txt", std::string("one\0two\nthree\n", 14)));
    std::string text;
    std::string why;
    ASSERT_TRUE(read_log_file(dir.file("nul.txt"), 1000, text, why));
    EXPECT_EQ(std::string("one\0two\nthree\n", 14), text);
    // Past the bound: the last bytes, from the first whole line in them.
    ASSERT_TRUE(read_log_file(dir.file("nul.txt"), 9, text, why));
    EXPECT_EQ("three\n", text);
    EXPECT_FALSE(read_log_file(dir.file("missing.txt"), 1000, text, why));
    EXPECT_EQ("does not exist", why);
    EXPECT_FALSE(read_log_file(dir.path, 1000, text, why));
    EXPECT_EQ("not a regular file", why);
    ASSERT_EQ(0, mkfifo(dir.file("fifo").c_str(), 0600));
    EXPECT_FALSE(read_log_file(dir.file("fifo"), 1000, text, why));  // never blocks on a reader
}
