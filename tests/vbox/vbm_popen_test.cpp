#include "vbox/vbm_popen.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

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

namespace {

// What a POSIX shell makes of `words` as arguments: each one bracketed, in order.
std::string shell_words(const std::string& words) {
    std::string line = "set -- " + words + "; for a; do printf '[%s]' \"$a\"; done";
    FILE* pipe = popen(line.c_str(), "r");
    if (!pipe)
        return "popen failed";
    std::string out;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) out.append(buf, n);
    pclose(pipe);
    return out;
}

std::string bracketed(const std::vector<std::string>& words) {
    std::string out;
    for (const std::string& word : words) out += "[" + word + "]";
    return out;
}

}  // namespace

// The trace files hold the command lines for replaying through a shell, and the tool gets the
// words that `split_command_words` reads back from the same line: both must be the value itself,
// as exactly one argument, with nothing in it run.
TEST(VbmCommand, ValuesReachTheShellAndTheToolAsOneLiteralArgument) {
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
        "\\\ncontinued",
        "",
        "  spaced  ",
        "caf\xc3\xa9 \xff",
    };
    for (const std::string& value : values) {
        SCOPED_TRACE(value);
        const std::string command = vbm_command("modifyvm %q --description %q ", {"t", value});
        const std::string expected = "[modifyvm][t][--description][" + value + "]";
        EXPECT_EQ(expected, shell_words(command));
        std::vector<std::string> words;
        ASSERT_EQ(0, split_command_words(command, words));
        EXPECT_EQ(expected, bracketed(words));
    }
    for (const char* canary : {"ran1", "ran2", "ran3", "ran4"}) EXPECT_FALSE(dir.exists(canary));
}

TEST(SplitCommandWords, AgreesWithTheShellOrRefuses) {
    const std::string taken[] = {
        "VBoxManage -q --version ",
        "snapshot \"t\" take tavro_3600",
        "bandwidthctl \"t\" set \"t_net\" --limit 512K ",
        "storageattach \"t\" --storagectl \"Hard Disk Controller\" --port 0",
        "a\tb  c\"\"d \"\" e",
        "x\"a\\qb\"y",            // a backslash before an ordinary character stays
        "\"line\\\ncontinued\"",  // a backslash before a line feed goes with it
        "100% --opt=a,b:c/d@e+f",
        "",
        "   ",
    };
    for (const std::string& text : taken) {
        SCOPED_TRACE(text);
        std::vector<std::string> words;
        ASSERT_EQ(0, split_command_words(text, words));
        EXPECT_EQ(shell_words(text), bracketed(words));
    }
    const std::string refused[] = {
        "list vms 2>&1",
        "a;b",
        "a|b",
        "$HOME",
        "`id`",
        "a\\ b",
        "'quoted'",
        "\"$HOME\"",
        "\"`id`\"",
        "\"open",
        "*",
        "~/x",
        "a\nb",
        "#c",
        "(a)",
        "a&",
        "x\"a\"\"",
        "a[1]",
        std::string("nul\0byte", 8),
    };
    const std::vector<std::string> before = {"kept"};
    for (const std::string& text : refused) {
        SCOPED_TRACE(text);
        std::vector<std::string> words = before;
        EXPECT_EQ(ERR_INVALID_PARAM, split_command_words(text, words));
        EXPECT_EQ(before, words);
    }
}

TEST(VbmCommandKind, BoundsEachKindOfCommand) {
    struct CASE {
        const char* command;
        VBM_KIND kind;
        double seconds;
    };
    const CASE cases[] = {
        {"VBoxManage -q --version ", VBM_KIND_QUERY, 60},
        {"VBoxManage -q list hostinfo ", VBM_KIND_QUERY, 60},
        {"VBoxManage -q showvminfo \"t\" --machinereadable ", VBM_KIND_QUERY, 60},
        {"VBoxManage -q showhdinfo \"/s/vm.vdi\" ", VBM_KIND_QUERY, 60},
        {"VBoxManage -q debugvm \"t\" statistics --pattern \"/Devices/*\" ", VBM_KIND_QUERY, 60},
        {"VBoxManage -q snapshot \"t\" list ", VBM_KIND_QUERY, 60},
        {"VBoxManage -q snapshot \"list\" take tavro_60", VBM_KIND_SNAPSHOT, 600},
        {"VBoxManage -q snapshot \"t\" delete \"uuid\" ", VBM_KIND_SNAPSHOT, 600},
        {"VBoxManage -q snapshot \"t\" restorecurrent ", VBM_KIND_SNAPSHOT, 600},
        {"VBoxManage -q startvm \"t\" --type headless", VBM_KIND_SNAPSHOT, 600},
        {"VBoxManage -q controlvm \"t\" savestate", VBM_KIND_SNAPSHOT, 600},
        {"VBoxManage -q unregistervm \"t\" --delete ", VBM_KIND_SNAPSHOT, 600},
        {"VBoxManage -q closemedium disk \"/s/vm.vdi\" --delete ", VBM_KIND_SNAPSHOT, 600},
        {"VBoxManage -q closemedium disk \"/s/vm.vdi\" ", VBM_KIND_CONFIGURATION, 120},
        {"VBoxManage -q controlvm \"poweroff\" poweroff", VBM_KIND_POWER_OFF, 120},
        {"VBoxManage -q controlvm \"t\" pause", VBM_KIND_CONFIGURATION, 120},
        {"VBoxManage -q controlvm \"t\" cpuexecutioncap 50 ", VBM_KIND_CONFIGURATION, 120},
        {"VBoxManage -q createvm --name \"t\" --register", VBM_KIND_CONFIGURATION, 120},
        {"VBoxManage -q registervm \"/s/t.vbox\" ", VBM_KIND_CONFIGURATION, 120},
        {"VBoxManage -q modifyvm \"t\" --cpus 2 ", VBM_KIND_CONFIGURATION, 120},
        {"VBoxManage -q storagectl \"t\" --name \"c\" --add ide ", VBM_KIND_CONFIGURATION, 120},
        {"VBoxManage -q storageattach \"t\" --port 0 ", VBM_KIND_CONFIGURATION, 120},
        {"VBoxManage -q bandwidthctl \"t\" set \"t_net\" --limit 8K ", VBM_KIND_CONFIGURATION, 120},
        {"VBoxManage -q sharedfolder add \"t\" --name \"shared\"", VBM_KIND_CONFIGURATION, 120},
        {"modifyvm \"t\" --usb off ", VBM_KIND_CONFIGURATION, 120},    // the argument text alone
        {"VBoxManage -q somethingnew \"t\"", VBM_KIND_SNAPSHOT, 600},  // unknown: the longest
        {"VBoxManage -q ", VBM_KIND_SNAPSHOT, 600},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(c.kind, vbm_command_kind(c.command));
        EXPECT_DOUBLE_EQ(c.seconds, vbm_time_limit(c.kind));
    }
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

// What VirtualBox 4.3 to 7.2 print when a command fails, and the result read from it.
TEST(ExtractResultCode, ReadsTheDetailsLineOfTodaysTool) {
    struct CASE {
        std::string output;
        int result;
    };
    const CASE cases[] = {
        // 5.x to 7.x: the exit code of the VM process comes first, the call's code on Details
        {"Waiting for VM \"tavro_x\" to power on...\n"
         "VBoxManage: error: The virtual machine 'tavro_x' has terminated unexpectedly during "
         "startup with exit code 1 (0x1).  More details may be available in "
         "'/slot/tavro_x/Logs/VBoxHardening.log'\n"
         "VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), component MachineWrap, "
         "interface IMachine\n",
         static_cast<int>(0x80004005u)},
        {"VBoxManage: error: Could not find a registered machine named 'tavro_x'\n"
         "VBoxManage: error: Details: code VBOX_E_OBJECT_NOT_FOUND (0x80bb0001), component "
         "VirtualBoxWrap, interface IVirtualBox, callee nsISupports\n"
         "VBoxManage: error: Context: \"FindMachine(Bstr(a->argv[0]).raw(), "
         "machine.asOutParam())\" "
         "at line 2772 of file VBoxManageInfo.cpp\n",
         static_cast<int>(0x80bb0001u)},
        // Linux: the service cannot be reached; no Details line, the first "(0x" stands
        {"VBoxManage: error: Failed to create the VirtualBox object!\n"
         "VBoxManage: error: Code NS_ERROR_FACTORY_NOT_REGISTERED (0x80040154) - Class not "
         "registered (extended info not available)\n"
         "VBoxManage: error: Most likely, the VirtualBox COM server is not running or failed to "
         "start.\n",
         VBOX_RESULT_FACTORY_NOT_REGISTERED},
        // Windows
        {"VBoxManage.exe: error: Failed to create the VirtualBox object!\n"
         "VBoxManage.exe: error: Code CO_E_SERVER_EXEC_FAILURE (0x80080005) - Server execution "
         "failed (extended info not available)\n",
         VBOX_RESULT_SERVICE_UNREACHABLE},
        // 4.x: the Details line alone
        {"VBoxManage: error: Details: code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007), component "
         "Machine, interface IMachine, callee nsISupports\n",
         VBOX_RESULT_SESSION_LOCKED},
        // A Details line without the code's form leaves the first "(0x"
        {"error (0x80bb0007)\nDetails: code (0x1)\n", VBOX_RESULT_SESSION_LOCKED},
        {"VBoxManage: error: Details: code E_ACCESSDENIED (0x80070005), component SessionMachine, "
         "interface IMachine\nRPC_S_SERVER_UNAVAILABLE\n",
         VBOX_RESULT_SERVICE_GONE},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.output);
        EXPECT_EQ(c.result, extract_result_code(c.output));
    }
    EXPECT_TRUE(is_service_unreachable(VBOX_RESULT_FACTORY_NOT_REGISTERED, cases[2].output));
    EXPECT_TRUE(is_service_unreachable(VBOX_RESULT_SERVICE_UNREACHABLE, cases[3].output));
    // The same code from another call is no sign of the service.
    EXPECT_FALSE(is_service_unreachable(VBOX_RESULT_FACTORY_NOT_REGISTERED,
                                        "Code NS_ERROR_FACTORY_NOT_REGISTERED (0x80040154)"));
    EXPECT_FALSE(is_service_unreachable(static_cast<int>(0x80004005u), cases[0].output));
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
        {"VBoxManage: error: Failed to create the VirtualBox object!\n"
         "VBoxManage: error: Code NS_ERROR_FACTORY_NOT_REGISTERED (0x80040154) - Class not "
         "registered (extended info not available)\n",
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

TEST_F(VbmPopen, RunsTheToolWithItsWordsAndTheBoundOfItsKind) {
    std::string command = vbm_command("snapshot %q take tavro_%n", {"my \"vm\"", "60"});
    std::string output;
    EXPECT_EQ(0, vbm_popen(command, output, "checkpoint", VBM_QUIET));
    ASSERT_EQ(1u, runner.commands.size());
    const COMMAND& run = runner.commands[0];
    EXPECT_EQ("VBoxManage -q snapshot \"my \\\"vm\\\"\" take tavro_60", run.line);
    EXPECT_EQ(
        (std::vector<std::string>{"VBoxManage", "-q", "snapshot", "my \"vm\"", "take", "tavro_60"}),
        run.argv);
    EXPECT_DOUBLE_EQ(600, run.time_limit);
}

TEST_F(VbmPopen, AMissingToolPrintsWhyAndNoProcessIsFopen) {
    struct CASE {
        int error;
        int result;
        std::string output;
        std::string log;
    };
    const CASE cases[] = {
        // Not installed: its own result, and not run again however the call asks for retries.
        {ENOENT, VBOX_RESULT_TOOL_MISSING, "VBoxManage: " + std::string(strerror(ENOENT)) + "\n",
         " vbm_popen: VBoxManage could not be run: " + std::string(strerror(ENOENT)) + "\n"},
        {EACCES, 0, "VBoxManage: " + std::string(strerror(EACCES)) + "\n",
         " vbm_popen: VBoxManage could not be run: " + std::string(strerror(EACCES)) + "\n"},
        {EAGAIN, ERR_FOPEN, "",
         " vbm_popen popen failed! errno = " + std::to_string(EAGAIN) + "\n"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.error);
        runner.rules.clear();
        runner.lines.clear();
        runner.reply("", "", -1, ERR_EXEC);
        runner.exec_error = c.error;
        std::string command = "list vms";
        std::string output;
        testing::internal::CaptureStderr();
        EXPECT_EQ(c.result, vbm_popen(command, output, "list",
                                      c.error == EAGAIN ? VBM_QUIET : VBM_RETRY_FAILURES));
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(contains(err, c.log)) << err;
        EXPECT_EQ(c.output, output);
        EXPECT_EQ(1u, runner.lines.size());
    }
}

TEST_F(VbmPopen, AHungToolIsReportedAndNotRunAgain) {
    runner.reply("pause", "partial output", -1, ERR_TIMEOUT);
    std::string command = "controlvm \"x\" pause";
    std::string output;
    testing::internal::CaptureStderr();
    EXPECT_EQ(ERR_TIMEOUT, vbm_popen(command, output, "pause VM", VBM_ALL));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(1u, runner.lines.size());
    EXPECT_TRUE(clock.sleeps.empty());
    EXPECT_TRUE(contains(err,
                         " vbm_popen: no end after 120 seconds; its processes were killed: "
                         "VBoxManage -q controlvm \"x\" pause\n"))
        << err;
    EXPECT_TRUE(contains(err, " Error in pause VM for VM: -182\n")) << err;
    EXPECT_TRUE(
        contains(slot.read("vbox_trace.txt"), "Exit Code: -182\nOutput:\npartial output\n"));
}

// A tool that ended with `exit_status`, or was ended by `signal`.
struct ENDED_RUNNER : FAKE_RUNNER {
    int exit_status = -1;
    int signal = SIGKILL;
    int run(const COMMAND& command, COMMAND_RESULT& result) override {
        int retval = FAKE_RUNNER::run(command, result);
        result.exit_status = exit_status;
        result.signal = signal;
        return retval;
    }
};

TEST_F(VbmPopen, AToolEndedByASignalFailsUnlessItPrintedItsCode) {
    struct CASE {
        const char* output;
        int exit_status, signal;
        int result;
        bool logged;
    };
    const CASE cases[] = {
        {"0%...10%...", -1, SIGKILL, ERR_CAUGHT_SIGNAL, true},
        {"error (0x80bb0007)", -1, SIGKILL, VBOX_RESULT_SESSION_LOCKED, false},
        // A tool that exits with 137 has exited: the status is not used, and no code means 0.
        {"0%...100%", 137, 0, 0, false},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.output);
        ENDED_RUNNER killed;
        killed.exit_status = c.exit_status;
        killed.signal = c.signal;
        killed.reply("snapshot", c.output);
        std::string output;
        testing::internal::CaptureStderr();
        EXPECT_EQ(c.result, run_vboxmanage_once("VBoxManage -q snapshot \"x\" take \"t\"", output));
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(c.logged, contains(err,
                                     " vbm_popen: VBoxManage was ended by signal 9: VBoxManage "
                                     "-q snapshot \"x\" take \"t\"\n"))
            << err;
    }
}

TEST_F(VbmPopen, ALineThatDoesNotSplitIsNotRun) {
    std::string command = "list vms; touch x";
    std::string output;
    testing::internal::CaptureStderr();
    EXPECT_EQ(ERR_INVALID_PARAM, vbm_popen(command, output, "list", VBM_QUIET));
    EXPECT_TRUE(contains(testing::internal::GetCapturedStderr(),
                         " vbm_popen: the command line cannot be split into arguments: "
                         "VBoxManage -q list vms; touch x\n"));
    EXPECT_TRUE(runner.lines.empty());
}
