#include "vbox/vbm_popen.h"

#include <gtest/gtest.h>

#include "lib/command_runner.h"
#include "lib/error_numbers.h"
#include "tests/vbox/vbox_fixture.h"

TEST(ShellQuote, EscapesEveryCharacterSpecialInDoubleQuotes) {
    struct CASE {
        std::string value;
        std::string quoted;
    };
    const CASE cases[] = {
        {"plain", "\"plain\""},
        {"", "\"\""},
        {"a\"b", "\"a\\\"b\""},
        {"a\\b", "\"a\\\\b\""},
        {"$(id)", "\"\\$(id)\""},
        {"`id`", "\"\\`id\\`\""},
        {"a;b|c&d'e", "\"a;b|c&d'e\""},
        {"line\nbreak", "\"line\nbreak\""},
        {std::string("nul\0byte", 8), "\"nulbyte\""},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(c.quoted, shell_quote(c.value));
    }
}

TEST(VbmCommand, QuotesValuesAndPassesOnlyDigitsUnquoted) {
    struct CASE {
        const char* pattern;
        std::vector<std::string> values;
        std::string command;
    };
    const CASE cases[] = {
        {"modifyvm %q --cpus %n ", {"tavro_x", "2"}, "modifyvm \"tavro_x\" --cpus 2 "},
        {"modifyvm %q --cpus %n ",
         {"tavro_x", "2; rm -rf /"},
         "modifyvm \"tavro_x\" --cpus \"2; rm -rf /\" "},
        {"modifyvm %q --memory %n ", {"x", ""}, "modifyvm \"x\" --memory \"\" "},
        {"modifyvm %q --memory %n ", {"x", "-5"}, "modifyvm \"x\" --memory \"-5\" "},
        {"take tavro_%n", {"3600"}, "take tavro_3600"},
        {"100%% %q", {"a"}, "100% \"a\""},
        {"%q and %q", {"only"}, "\"only\" and \"\""},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.pattern);
        std::string command;
        if (c.values.size() == 1) {
            command = vbm_command(c.pattern, {c.values[0]});
        } else {
            command = vbm_command(c.pattern, {c.values[0], c.values[1]});
        }
        EXPECT_EQ(c.command, command);
    }
}

// The quoting is checked against the real shell: each value must come back as exactly one
// argument, unchanged, and nothing in it may run.
TEST(VbmCommand, ValuesReachTheShellAsOneLiteralArgument) {
    TEMP_DIR dir("vbox-quote");
    SCOPED_CHDIR in_dir(dir.path);
    const std::string values[] = {
        "a\"b",
        "back\\slash\\",
        "$(touch ran1)",
        "`touch ran2`",
        "x; touch ran3",
        "new\nline",
        "${HOME}",
        "'single'",
        "tab\there",
        "*",
        "a && touch ran4 || b",
        "trail\\",
    };
    for (const std::string& value : values) {
        SCOPED_TRACE(value);
        std::string output;
        ASSERT_EQ(0,
                  current_command_runner().run(
                      vbm_command("set -- %q; printf '%%s|%%s' \"$#\" \"$1\"", {value}), output));
        EXPECT_EQ("1|" + value, output);
    }
    for (const char* canary : {"ran1", "ran2", "ran3", "ran4"}) EXPECT_FALSE(dir.exists(canary));
}

TEST(ExtractResultCode, TakesTheFirstCodeAndTheServiceGoneText) {
    struct CASE {
        std::string output;
        int result;
    };
    const CASE cases[] = {
        {"", 0},
        {"all fine\n", 0},
        {"error: Details: code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007), component", -2135228409},
        {"code CO_E_SERVER_EXEC_FAILURE (0x80080005)", -2146959355},
        {"(0x80bb0007", -2135228409},            // no closing parenthesis
        {"value (0xzz) later (0x80bb0007)", 0},  // only the first "(0x" counts
        {"RPC_S_SERVER_UNAVAILABLE (0x80bb0007)", -2147023174},
        {"text RPC_S_SERVER_UNAVAILABLE", -2147023174},
        {"(0x80004005)", static_cast<int>(0x80004005u)},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.output);
        EXPECT_EQ(c.result, extract_result_code(c.output));
    }
}

using VbmPopen = VBOX_FIXTURE;

TEST_F(VbmPopen, RetriesTransientFailuresWithDoublingDelaysAndNotesThemOnce) {
    struct CASE {
        const char* output;
        const char* note;
    };
    const CASE cases[] = {
        {"error (0x80bb0007)",
         "Another VirtualBox management application has locked the session for\n"
         "this VM. TAVRO cannot properly monitor this VM\n"
         "and so this job will be aborted.\n\n"},
        {"error (0x80080005)",
         "Unable to communicate with VirtualBox.  VirtualBox may need to\n"
         "be reinstalled.\n\n"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.output);
        runner.rules.clear();
        runner.lines.clear();
        clock.sleeps.clear();
        runner.reply("pause", c.output);
        std::string command = "controlvm \"x\" pause";
        std::string output;
        testing::internal::CaptureStderr();
        int result = vbm_popen(command, output, "pause VM", VBM_LOG_ERROR);  // no retry option
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(extract_result_code(c.output), result);
        EXPECT_EQ(6u, runner.lines.size());
        EXPECT_EQ((std::vector<double>{1, 2, 4, 8, 16}), clock.sleeps);
        EXPECT_EQ("VBoxManage -q controlvm \"x\" pause", command);
        EXPECT_EQ(std::string(c.output) + "\nNotes:\n\n" + c.note, output);
        EXPECT_TRUE(contains(err, " Error in pause VM for VM: " + std::to_string(result) +
                                      "\nCommand:\nVBoxManage -q controlvm \"x\" pause\nOutput:\n" +
                                      output + "\n"))
            << err;
    }
}

TEST_F(VbmPopen, OtherFailuresRunOnceOrRetryEverySecond) {
    runner.reply("showvminfo", "error (0x80004005)");
    struct CASE {
        unsigned options;
        size_t runs;
        std::vector<double> sleeps;
    };
    const CASE cases[] = {
        {VBM_QUIET, 1, {}},
        {VBM_RETRY_FAILURES, 6, {1, 1, 1, 1, 1}},
    };
    for (const CASE& c : cases) {
        runner.lines.clear();
        clock.sleeps.clear();
        std::string command = "showvminfo \"x\"";
        std::string output;
        testing::internal::CaptureStderr();
        EXPECT_EQ(static_cast<int>(0x80004005u), vbm_popen(command, output, "VM state", c.options));
        EXPECT_EQ("", testing::internal::GetCapturedStderr());  // no VBM_LOG_ERROR, no report
        EXPECT_EQ(c.runs, runner.lines.size());
        EXPECT_EQ(c.sleeps, clock.sleeps);
        EXPECT_EQ("error (0x80004005)", output);
    }
}

TEST_F(VbmPopen, StopsRetryingOnceTheCommandSucceeds) {
    runner.reply("pause", "(0x80bb0007)", 2);
    std::string command = "controlvm \"x\" pause";
    std::string output;
    EXPECT_EQ(0, vbm_popen(command, output, "pause VM", VBM_ALL));
    EXPECT_EQ(3u, runner.lines.size());
    EXPECT_EQ((std::vector<double>{1, 2}), clock.sleeps);
}

TEST_F(VbmPopen, TracesEveryRunIncludingRetries) {
    runner.reply("pause", "(0x80bb0007)\n", 1);
    std::string command = "controlvm \"x\" pause";
    std::string output;
    EXPECT_EQ(0, vbm_popen(command, output, "pause VM", VBM_LOG_TRACE));
    EXPECT_EQ("VBoxManage -q controlvm \"x\" pause\nVBoxManage -q controlvm \"x\" pause\n",
              slot.read("vbox_replay.txt"));
    std::string trace = slot.read("vbox_trace.txt");
    EXPECT_TRUE(contains(trace,
                         "\nCommand: VBoxManage -q controlvm \"x\" pause\nExit Code: "
                         "-2135228409\nOutput:\n(0x80bb0007)\n\n"))
        << trace;
    EXPECT_TRUE(contains(trace,
                         "\nCommand: VBoxManage -q controlvm \"x\" pause\nExit Code: "
                         "0\nOutput:\n\n"))
        << trace;

    command = "list vms";
    EXPECT_EQ(0, vbm_popen(command, output, "list", VBM_QUIET));
    EXPECT_FALSE(contains(slot.read("vbox_replay.txt"), "list vms"));
}

TEST_F(VbmPopen, AShellThatCannotStartGivesFopen) {
    runner.fail_to_start = true;
    std::string command = "list vms";
    std::string output;
    testing::internal::CaptureStderr();
    EXPECT_EQ(ERR_FOPEN, vbm_popen(command, output, "list", VBM_QUIET));
    EXPECT_TRUE(
        contains(testing::internal::GetCapturedStderr(), " vbm_popen popen failed! errno = "));
    EXPECT_EQ(1u, runner.lines.size());
}
