#pragma once
// A COMMAND_RUNNER double: records each command and answers from a table of replies.
// A reply is picked by the first rule whose text occurs in the command line; a rule with a
// count is used that many times and then skipped. Lines that match no rule print nothing and
// succeed. In place from construction to destruction. Full fidelity belongs in the hypervisor
// stand-in, not here.
#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "lib/command_runner.h"
#include "lib/error_numbers.h"

struct FAKE_RUNNER : COMMAND_RUNNER {
    struct RULE {
        std::string match;   // substring of the command line
        std::string output;  // what the command prints
        int times = -1;      // uses left; -1 for always
        int result = 0;      // what run() returns: 0, ERR_TIMEOUT or ERR_EXEC
    };
    std::vector<RULE> rules;
    std::vector<std::string> lines;  // every command line run, in order
    std::vector<COMMAND> commands;   // the same runs with their arguments and bounds
    int exec_error = ENOENT;         // why a run answered with ERR_EXEC could not start
    // Called with each line before it is answered: what the command does besides printing
    // (the start of a VM writes its log).
    std::function<void(const std::string& line)> on_run;

    void reply(const std::string& match, const std::string& output, int times = -1,
               int result = 0) {
        rules.push_back({match, output, times, result});
    }

    int run(const COMMAND& command, COMMAND_RESULT& result) override {
        commands.push_back(command);
        result = COMMAND_RESULT();
        int retval = run(command.line, result.output);
        if (retval == ERR_EXEC) {
            result.output.clear();
            result.error = exec_error;
        } else {
            result.exit_status = retval == ERR_TIMEOUT ? -1 : 0;
            result.signal = retval == ERR_TIMEOUT ? 9 : 0;
        }
        return retval;
    }

    // Records `line` and answers from the table: the output, and what run() returns (0,
    // ERR_TIMEOUT or ERR_EXEC). A derived fake may wrap it.
    virtual int run(const std::string& line, std::string& output) {
        lines.push_back(line);
        output.clear();
        if (on_run)
            on_run(line);
        for (RULE& rule : rules) {
            if (rule.times == 0 || line.find(rule.match) == std::string::npos)
                continue;
            if (rule.times > 0)
                --rule.times;
            output = rule.output;
            return rule.result;
        }
        return 0;
    }

    // Number of recorded lines that contain `text`.
    int count(const std::string& text) const {
        int n = 0;
        for (const std::string& line : lines) n += line.find(text) != std::string::npos;
        return n;
    }

    SCOPED_SEAM<COMMAND_RUNNER> installed{command_runner_seam, *this};  // last: taken out first
};
