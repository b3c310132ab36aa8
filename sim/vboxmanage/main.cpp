// VBoxManage stand-in: see sim/vboxmanage/README.md.
#include <string>
#include <vector>

#include "sim/vboxmanage/sim_commands.h"

// Passes on the arguments after the program name and returns the command's status.
int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    return simvbox::run_vboxmanage(args);
}
