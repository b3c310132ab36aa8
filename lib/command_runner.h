#pragma once
// The seam for external commands. The VM controller runs every hypervisor command through the
// installed COMMAND_RUNNER: one program with its argument vector in, its exit status and
// everything it printed out. The real runner starts the program without a shell, in a process
// group of its own, and kills that group when the command outlives its time limit. Tests install
// a fake (tests/support/fake_runner.h). Main thread only.
#include <cstddef>
#include <string>
#include <vector>

#include "lib/seam.h"

// Enough for any listing the hypervisor tool prints; what a runaway command prints beyond it is
// read and dropped, so that it cannot grow our memory.
constexpr size_t COMMAND_OUTPUT_LIMIT = 4 * 1024 * 1024;

struct COMMAND {
    std::string line;               // the command as one line, for traces and messages only
    std::vector<std::string> argv;  // argv[0] is looked up on PATH; each entry one argument
    double time_limit = 0;          // seconds of real time before the run is ended; 0: none
    size_t output_limit = COMMAND_OUTPUT_LIMIT;  // bytes of output kept
};

struct COMMAND_RESULT {
    std::string output;       // standard output and standard error, interleaved as printed
    bool output_cut = false;  // the command printed more than its output_limit
    int exit_status = -1;     // exit code (0 to 255) when it exited; -1: it did not, or not known
    int signal = 0;           // the signal that ended it; 0 when it exited or is not known
    int error = 0;            // errno of the failure when the command could not be started
};

struct COMMAND_RUNNER {
    virtual ~COMMAND_RUNNER() = default;
    // Runs `command` once and waits for it. Standard input is /dev/null; standard output and
    // standard error go to one pipe whose contents end in `result` (reset first).
    // Returns 0 once the program ran and ended, whatever its exit status; ERR_TIMEOUT when it was
    // still running at its time limit: then its whole process group has been killed (SIGKILL)
    // and it has been reaped, and `output` holds what it printed until then; ERR_EXEC when it
    // could not be started (argv empty, program missing or not executable, no pipe or process):
    // `error` says why.
    virtual int run(const COMMAND& command, COMMAND_RESULT& result) = 0;
};

// The real runner: posix_spawn, a pipe and poll.
extern SEAM<COMMAND_RUNNER> command_runner_seam;
