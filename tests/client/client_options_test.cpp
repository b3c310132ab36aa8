#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/client/client_result.h"
#include "sim/client/client_run.h"

namespace {

// Takes the arguments by value because it puts a program name in front, as argv[0]. The pointers
// are collected only after that insertion, which moves the strings, and they hold only until this
// function returns. The closing null is not counted in argc, just as for main.
int parse(std::vector<std::string> args, CLIENT_OPTIONS& options, std::string& error) {
    args.insert(args.begin(), "tavro_client");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    return parse_client_options(static_cast<int>(args.size()), argv.data(), options, error);
}

}  // namespace

TEST(ParseClientOptions, ReadsARunAndMakesPathsAbsolute) {
    CLIENT_OPTIONS o;
    std::string error;
    ASSERT_EQ(PARSE_RUN,
              parse({"--slot", "/tmp/slots/2/", "--shm", "mmap", "--timeout", "2.5", "--set",
                     "ncpus=2", "--scenario", "at 3 quit", "--scenario", "at 1 suspend",
                     "--leave-trickle-files", "--", "bin/job", "--trickle", "5"},
                    o, error))
        << error;
    EXPECT_EQ("/tmp/slots/2", o.slot);
    EXPECT_EQ(SEGMENT_MMAP, o.shm);
    EXPECT_EQ(2.5, o.timeout);
    EXPECT_EQ(std::vector<std::string>{"ncpus=2"}, o.settings);
    EXPECT_TRUE(o.leave_trickle_files);
    ASSERT_EQ(2u, o.steps.size());
    EXPECT_EQ("suspend", o.steps[0].step);  // both texts make one sorted scenario
    ASSERT_EQ(3u, o.command.size());
    EXPECT_EQ('/', o.command[0][0]);  // a relative program path no longer depends on the slot
    EXPECT_EQ("bin/job", o.command[0].substr(o.command[0].size() - 7));
    EXPECT_EQ("--trickle", o.command[1]);  // options after the program belong to it
}

TEST(ParseClientOptions, KeepsAProgramNameWithoutSlashForThePathSearch) {
    CLIENT_OPTIONS o;
    std::string error;
    ASSERT_EQ(PARSE_RUN, parse({"--slot", "s", "vamorin"}, o, error)) << error;
    EXPECT_EQ("vamorin", o.command[0]);
}

TEST(ParseClientOptions, RejectsUsageErrors) {
    // The first three lines lack something required; the others have a slot and a program, so only
    // the option between them can cause the refusal.
    const std::vector<std::vector<std::string>> bad = {
        {"probe"},                                   // no slot
        {"--slot", "s"},                             // no command
        {"--slot"},                                  // option without its value
        {"--slot", "s", "--timeout", "0", "probe"},  // time-out must be positive
        {"--slot", "s", "--timeout", "5x", "probe"},
        {"--slot", "s", "--shm", "posix", "probe"},
        {"--slot", "s", "--set", "ncpus=two", "probe"},  // checked before the run
        {"--slot", "s", "--scenario", "at 2 reread nosuch=1", "probe"},
        {"--slot", "s", "--scenario", "at 2 jump", "probe"},
        {"--slot", "s", "--scenario-file", "/nonexistent/scenario", "probe"},
        {"--slot", "s", "--frobnicate", "probe"},
    };
    for (const auto& args : bad) {
        SCOPED_TRACE(::testing::PrintToString(args));
        // Fresh for each line, so an error text left by an earlier one cannot satisfy the check
        // below.
        CLIENT_OPTIONS o;
        std::string error;
        EXPECT_EQ(CLIENT_BAD_USAGE, parse(args, o, error));
        EXPECT_FALSE(error.empty());
    }
}
