#include "lib/command_runner.h"

#include <cstdio>

namespace {

struct POPEN_RUNNER : COMMAND_RUNNER {
    int run(const std::string& shell_line, std::string& output) override {
        output.clear();
        FILE* pipe = popen(shell_line.c_str(), "re");
        if (!pipe) return -1;
        char buf[256];
        while (fgets(buf, sizeof(buf), pipe)) output += buf;
        pclose(pipe);
        return 0;
    }
};

POPEN_RUNNER popen_runner;
COMMAND_RUNNER* installed_runner = &popen_runner;

}  // namespace

void install_command_runner(COMMAND_RUNNER* runner) {
    installed_runner = runner ? runner : &popen_runner;
}
COMMAND_RUNNER& current_command_runner() { return *installed_runner; }
