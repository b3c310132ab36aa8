// VBoxManage front end over QEMU: see sim/qemu/README.md.
#include "sim/vboxmanage/sim_commands.h"

namespace {

const char USAGE[] =
    "Usage: VBoxManage [-q] COMMAND [ARGUMENT...]\n"
    "       VBoxManage --help | -h | --version\n"
    "\n"
    "The VBoxManage front end over QEMU of vamorin " SIM_VERSION
    ": keeps machines, media and snapshots under\n"
    "VBOX_USER_HOME (else ~/.VirtualBox), answers the commands the wrapper runs as the real tool\n"
    "does, and runs each machine as a QEMU guest (qemu-system-x86_64, qemu-img and Samba's smbd\n"
    "are needed). --version prints the VirtualBox version it plays. See docs/qemu.md in the\n"
    "sources.\n";

}  // namespace

int main(int argc, char** argv) {
    return simvbox::vboxmanage_main(argc, argv, USAGE);
}
