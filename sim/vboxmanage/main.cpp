// VBoxManage stand-in: see sim/vboxmanage/README.md.
#include "sim/vboxmanage/sim_commands.h"

namespace {

const char USAGE[] =
    "Usage: VBoxManage [-q] COMMAND [ARGUMENT...]\n"
    "       VBoxManage --help | -h | --version\n"
    "\n"
    "The VBoxManage stand-in of vamorin " SIM_VERSION
    ": keeps machines, media and snapshots under\n"
    "VBOX_USER_HOME (else ~/.VirtualBox) and answers the commands the wrapper runs as the real\n"
    "tool does; a guest script in the disk image plays the guest, and faults.txt in the home\n"
    "makes chosen commands fail. --version prints the VirtualBox version it plays. See\n"
    "sim/vboxmanage/README.md in the sources.\n";

}  // namespace

int main(int argc, char** argv) {
    return simvbox::vboxmanage_main(argc, argv, USAGE);
}
