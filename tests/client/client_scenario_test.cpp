/*
 * Checks the small language in which timed client actions are written, from text to a sorted list
 * of SCENARIO_STEP. One table covers the spelling of each action together with the fields it
 * fills, and further tests cover steps with values, sorting and comments. The last test holds the
 * parser to all or nothing: a refused text returns CLIENT_BAD_USAGE, gives an error and adds no
 * step to the caller's list.
 */
#include "sim/client/client_scenario.h"

#include <gtest/gtest.h>

#include <csignal>

#include "sim/client/client_result.h"

TEST(ParseScenario, ReadsEachActionInBothTimeForms) {
    // One text and the step it must give. Fields that an action does not use are expected at their
    // empty values: "", false or 0.
    struct CASE {
        const char* text;
        double at;
        STEP_ACTION action;
        const char* message;  // STEP_CONTROL / STEP_REREAD
        bool on;
        int signal;
        const char* step;
    };
    // The time may stand before or after the action, with or without the unit s, and with extra
    // blanks. The expected step name is the action without its time, blanks reduced to one but
    // letter case kept, so "kill usr1" stays as written while its signal becomes SIGUSR1. A kill
    // without an argument means SIGTERM.
    const CASE cases[] = {
        {"at 5 suspend", 5, STEP_CONTROL, "<suspend/>", false, 0, "suspend"},
        {"at 5 s resume", 5, STEP_CONTROL, "<resume/>", false, 0, "resume"},
        {"at 2.5s quit", 2.5, STEP_CONTROL, "<quit/>", false, 0, "quit"},
        {"abort at 7", 7, STEP_CONTROL, "<abort/>", false, 0, "abort"},
        {"  exit   at 12 s ", 12, STEP_EXIT, "", false, 0, "exit"},
        {"stop heartbeats at 10", 10, STEP_HEARTBEATS, "", false, 0, "stop heartbeats"},
        {"at 11 start heartbeats", 11, STEP_HEARTBEATS, "", true, 0, "start heartbeats"},
        {"at 3 network suspend", 3, STEP_NETWORK, "", true, 0, "network suspend"},
        {"network resume at 4", 4, STEP_NETWORK, "", false, 0, "network resume"},
        {"at 1 kill SIGSEGV", 1, STEP_KILL, "", false, SIGSEGV, "kill SIGSEGV"},
        {"at 1 kill usr1", 1, STEP_KILL, "", false, SIGUSR1, "kill usr1"},
        {"at 1 kill 9", 1, STEP_KILL, "", false, 9, "kill 9"},
        {"at 1 kill", 1, STEP_KILL, "", false, SIGTERM, "kill"},
        {"at 0 control <suspend/>  <resume/>", 0, STEP_CONTROL, "<suspend/> <resume/>", false, 0,
         "control <suspend/> <resume/>"},
        {"at 6 reread", 6, STEP_REREAD, "<reread_app_info/>", false, 0, "reread"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<SCENARIO_STEP> steps;
        std::string error;
        ASSERT_EQ(0, parse_scenario(c.text, steps, error)) << error;
        ASSERT_EQ(1u, steps.size());
        const SCENARIO_STEP& s = steps[0];
        EXPECT_EQ(c.at, s.at);
        EXPECT_EQ(c.action, s.action);
        EXPECT_EQ(c.message, s.text);
        // The flag follows the action: true starts heartbeats, but for the network true means
        // suspended.
        EXPECT_EQ(c.on, s.on);
        EXPECT_EQ(c.signal, s.signal);
        EXPECT_EQ(c.step, s.step);
    }
}

TEST(ParseScenario, KeepsValuesOfRereadAndWorkingSetSteps) {
    std::vector<SCENARIO_STEP> steps;
    std::string error;
    // The literals join into one text, so the semicolon after 1000 is what separates the first two
    // steps.
    ASSERT_EQ(0, parse_scenario("at 6 reread cpu_usage_limit=50 max_bytes_sec_down=1000;"
                                "at 7 wss 2e6; at 8 max_wss 1500.5",
                                steps, error))
        << error;
    ASSERT_EQ(3u, steps.size());
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ((std::vector<std::string>{"cpu_usage_limit=50", "max_bytes_sec_down=1000"}),
              steps[0].assignments);
    EXPECT_EQ(STEP_WSS, steps[1].action);
    EXPECT_EQ(2e6, steps[1].value);
    EXPECT_EQ(STEP_MAX_WSS, steps[2].action);
    EXPECT_EQ(1500.5, steps[2].value);
}

TEST(ParseScenario, SortsByTimeKeepingWrittenOrderAndSkipsComments) {
    std::vector<SCENARIO_STEP> steps;
    std::string error;
    // A comment runs to the end of its line, past any semicolon, while empty steps such as the one
    // in ";;" are skipped. The times left are 8, 5, 5 and 0.5. Sorting gives 0.5, 5, 5, 8, and the
    // two steps at 5 must stay in written order, suspend before quit.
    ASSERT_EQ(0, parse_scenario("at 8 resume # back again; at 1 abort\n"
                                "\n# only a comment\n"
                                "at 5 suspend;;at 5 quit ; at 0.5 reread",
                                steps, error))
        << error;
    std::vector<std::string> order;
    for (const SCENARIO_STEP& s : steps) order.push_back(s.step);
    // "at 1 abort" sits inside the comment after "resume" and is not a step.
    EXPECT_EQ((std::vector<std::string>{"reread", "suspend", "quit", "resume"}), order);
}

TEST(ParseScenario, RejectsBadStepsAndLeavesTheListAlone) {
    const char* bad[] = {
        "suspend",                      // no time
        "at x suspend",                 // time not a number
        "at -1 suspend",                // negative time
        "at 5",                         // no action
        "at 5 s",                       // no action after the unit
        "at 5 dance",                   // unknown action
        "at 5 suspend now",             // argument where none is taken
        "at 5 kill SIGNOPE",            // unknown signal
        "at 5 kill 0",                  // not a signal number
        "at 5 reread cpu_usage_limit",  // assignment without '='
        "at 5 network pause",
        "at 5 wss lots",
        "at 5 control",
        "at 1 suspend; at 2 frobnicate",  // one bad step rejects the whole text
    };
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        // The list starts with one earlier step, so the checks below notice both a lost step and
        // an added one. For the last text this means that the valid "at 1 suspend" must not be
        // kept either.
        std::vector<SCENARIO_STEP> steps(1);
        steps[0].step = "earlier";
        std::string error;
        EXPECT_EQ(CLIENT_BAD_USAGE, parse_scenario(text, steps, error));
        EXPECT_FALSE(error.empty());
        ASSERT_EQ(1u, steps.size());
        EXPECT_EQ("earlier", steps[0].step);
    }
}
