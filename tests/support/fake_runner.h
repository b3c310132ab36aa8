#pragma once
// A COMMAND_RUNNER double: records each command line and answers from a table of replies.
// A reply is picked by the first rule whose text occurs in the command line; a rule with a
// count is used that many times and then skipped. Lines that match no rule print nothing.
// Full fidelity belongs in the hypervisor stand-in, not here.
#include <string>
#include <vector>

#include "lib/command_runner.h"

struct FAKE_RUNNER : COMMAND_RUNNER {
    struct RULE {
        std::string match;   // substring of the command line
        std::string output;  // what the command prints
        int times = -1;      // uses left; -1 for always
    };
    std::vector<RULE> rules;
    std::vector<std::string> lines;  // every command line run, in order
    bool fail_to_start = false;      // makes run() fail as if the shell could not start

    FAKE_RUNNER() { install_command_runner(this); }
    ~FAKE_RUNNER() override { install_command_runner(nullptr); }

    void reply(const std::string& match, const std::string& output, int times = -1) {
        rules.push_back({match, output, times});
    }

    int run(const std::string& shell_line, std::string& output) override {
        lines.push_back(shell_line);
        output.clear();
        if (fail_to_start) return -1;
        for (RULE& rule : rules) {
            if (rule.times == 0 || shell_line.find(rule.match) == std::string::npos) continue;
            if (rule.times > 0) --rule.times;
            output = rule.output;
            break;
        }
        return 0;
    }

    // Number of recorded lines that contain `text`.
    int count(const std::string& text) const {
        int n = 0;
        for (const std::string& line : lines) n += line.find(text) != std::string::npos;
        return n;
    }
};
