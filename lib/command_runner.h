#pragma once
// The seam for external commands. The VM controller runs every hypervisor command as one shell
// command line through the installed COMMAND_RUNNER and reads back everything it printed.
// Main thread only. Tests install a fake; the real runner uses the shell through popen.
#include <string>

struct COMMAND_RUNNER {
    virtual ~COMMAND_RUNNER() = default;
    // Runs `shell_line` once through /bin/sh and stores what it printed on standard output into
    // `output` (emptied first; the caller joins standard error in the line itself).
    // Returns 0 once the command ran, whatever its exit status, or -1 when the shell could not
    // be started, with errno set.
    virtual int run(const std::string& shell_line, std::string& output) = 0;
};

// Installs a replacement; nullptr restores the real runner. Not owned.
void install_command_runner(COMMAND_RUNNER* runner);
COMMAND_RUNNER& current_command_runner();
