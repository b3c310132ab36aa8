#pragma once
// The command-line surface of the VBoxManage stand-in. Single-threaded; one call per process.
//
// Commands (arguments are taken literally; `<vm>` is a machine name or UUID):
//   [-q|--nologo] --version
//   list vms|runningvms|hostinfo|extpacks|hdds|dvds|floppies
//   showvminfo <vm> [--machinereadable] [--details]
//   createvm --name N [--basefolder D] [--ostype T] [--register] [--uuid U]
//   registervm <settings file>            unregistervm <vm> [--delete]
//   modifyvm <vm> <option value>...       (see MODIFY_OPTIONS in sim_config_commands.cpp)
//   storagectl <vm> --name N [--add BUS] [--controller MODEL] [--portcount|--sataportcount N]
//              [--hostiocache on|off] [--bootable on|off] [--remove]
//   storageattach <vm> --storagectl N --port P --device D [--type hdd|dvddrive|fdd]
//              [--medium PATH|UUID|none|emptydrive] [--setuuid U]
//   closemedium [disk|dvd|floppy] <path|uuid> [--delete]
//   showhdinfo <path|uuid>                showmediuminfo [disk|dvd|floppy] <path|uuid>
//   bandwidthctl <vm> add N --type network|disk --limit L | set N --limit L | remove N | list
//   sharedfolder add <vm> --name N --hostpath P [--readonly] [--automount] | remove <vm> --name N
//   startvm <vm> [--type headless|gui|sdl|separate]
//   controlvm <vm> pause|resume|poweroff|savestate|acpipowerbutton|cpuexecutioncap N|
//              setlinkstate1 on|off
//   snapshot <vm> take N [--description D] [--live] | delete N | restore N | restorecurrent |
//              list [--details|--machinereadable] | showvminfo N
//   debugvm <vm> statistics [--pattern P]
#include <string>
#include <vector>

namespace simvbox {

// Runs one invocation with the arguments after the program name. Returns the exit status: 0,
// 1 for a failed command, 2 for wrong or missing arguments.
int run_vboxmanage(const std::vector<std::string>& args);

// The program's main: skips "-q" and "--nologo", prints `usage` for "--help" or "-h" (exit 0),
// and runs the rest with run_vboxmanage.
int vboxmanage_main(int argc, char** argv, const char* usage);

}  // namespace simvbox
