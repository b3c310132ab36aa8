// The option reader and the bandwidth limits that the stand-in's commands share.
#include "sim/vboxmanage/sim_context.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Calls the option reader and the bandwidth limit parser directly in the test process, without
// running the tool. Both tests walk a table of inputs and compare the status and the values
// written through the output arguments.
TEST(ReadOptions, TakesValuesFlagsAndPositionalWords) {
    struct CASE {
        std::vector<std::string> args;  // after the command word
        bool positional_allowed;
        int status;
        std::string name, words;
        bool flag;
    };
    // A repeated option keeps its last value, and only the first "=" separates name from value. A
    // lone "-" is a word, but an unknown option is refused even where words are allowed.
    const CASE cases[] = {
        {{"--name", "a", "--flag"}, false, 0, "a", "", true},
        {{"--name=a=b"}, false, 0, "a=b", "", false},
        {{"--name", "-x"}, false, 0, "-x", "", false},  // a value may start with a dash
        {{"--name", "a", "--name", "b"}, false, 0, "b", "", false},
        {{"vm", "-", "--flag", "other"}, true, 0, "", "vm|-|other|", true},
        {{"vm"}, false, 2, "", "", false},
        {{"--name"}, false, 2, "", "", false},
        {{"--flag=on"}, false, 2, "", "", false},
        {{"--nam", "a"}, false, 2, "", "", false},
        {{"--names", "a"}, true, 2, "", "", false},
    };
    for (const CASE& c : cases) {
        std::string joined;
        for (const std::string& a : c.args) joined += a + " ";
        SCOPED_TRACE(joined);
        // Reading starts at index 1, so the command word in front must not turn up among the
        // results.
        std::vector<std::string> a{"cmd"};
        a.insert(a.end(), c.args.begin(), c.args.end());
        std::string name;
        bool flag = false, have_name = false;
        std::vector<std::string> words;
        int status =
            simvbox::read_options(a, 1, {{"--name", &name, &have_name}, {"--flag", nullptr, &flag}},
                                  c.positional_allowed ? &words : nullptr);
        EXPECT_EQ(c.status, status);
        if (status != 0)
            continue;
        EXPECT_EQ(c.name, name);
        EXPECT_EQ(!c.name.empty(), have_name);
        EXPECT_EQ(c.flag, flag);
        // The separator after each word makes number and order of the words count.
        std::string got;
        for (const std::string& w : words) got += w + "|";
        EXPECT_EQ(c.words, got);
    }
}

TEST(BandwidthLimit, CountsBitsInLowerAndBytesInUpperCase) {
    struct CASE {
        const char* text;
        bool valid;
        int64_t bytes;
    };
    // Upper case is bytes in powers of 1024: 10K is 10 * 1024 = 10240. Lower case is bits in
    // powers of 1000: 8k is 8000 / 8 = 1000. Values too large are held at INT64_MAX.
    const CASE cases[] = {
        {"10K", true, 10240},   {"1024G", true, 1024LL << 30},
        {"5", true, 5LL << 20},  // megabytes when bare
        {"8k", true, 1000},     {"2m", true, 250000},
        {"0K", true, 0},        {"99999999999999999999999G", true, INT64_MAX},
        {"", false, -1},        {"K", false, -1},
        {"10KB", false, -1},    {"10T", false, -1},
        {"-1K", false, -1},     {"1 K", false, -1},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.text);
        // Starting from -1 shows that a refused text leaves the output untouched.
        int64_t bytes = -1;
        EXPECT_EQ(c.valid, simvbox::parse_bandwidth_limit(c.text, bytes));
        EXPECT_EQ(c.bytes, bytes);
    }
}

}  // namespace
