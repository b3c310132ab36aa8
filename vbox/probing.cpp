// Finding VirtualBox's home and version, the host's health and whether the machine is registered.
#include <cstdio>
#include <cstdlib>

#include "lib/error_numbers.h"
#include "lib/file_helpers.h"
#include "lib/vbox_log.h"
#include "vbox/vbox_machine.h"

// The outputs are written only when all three numbers are read. "7.0.10r1234" gives 7, 0 and 10,
// as reading stops at the "r"; "7.1" gives false and leaves them untouched.
bool parse_virtualbox_version(const std::string& version, int& major, int& minor, int& release) {
    int a = 0, b = 0, c = 0;
    if (sscanf(version.c_str(), "%d.%d.%d", &a, &b, &c) != 3)
        return false;
    major = a;
    minor = b;
    release = c;
    return true;
}

namespace {

// A version line: "7.0.22r165102", "4.3.18_Ubuntur96516", "6.1.38_Debianr153438": three
// numbers with points between them at its start, and only the characters of a build suffix
// after them.
bool is_version_line(const std::string& line) {
    int major, minor, release;
    if (!parse_virtualbox_version(line, major, minor, release) || line.empty() || line[0] < '0' ||
        line[0] > '9') {
        return false;
    }
    for (char c : line) {
        bool suffix_char = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                           (c >= 'A' && c <= 'Z') || c == '.' || c == '_' || c == '-' || c == '+' ||
                           c == '~';
        if (!suffix_char)
            return false;
    }
    return true;
}

// The start script's warning that the user may not use the kernel driver: a "WARNING:" line that
// names the "vboxusers" group.
bool has_group_warning(const std::string& output) {
    for (size_t at = output.find("WARNING:"); at != std::string::npos;
         at = output.find("WARNING:", at + 1)) {
        size_t end = output.find('\n', at);
        std::string line = output.substr(at, end == std::string::npos ? end : end - at);
        if (line.find("vboxusers") != std::string::npos)
            return true;
    }
    return false;
}

}  // namespace

std::string version_text(const std::string& output) {
    // A distribution's start script may print its warnings first ("WARNING: The character device
    // /dev/vboxdrv does not exist."), so the version is the line that has its form.
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos)
            end = output.size();
        std::string line = output.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (is_version_line(line))
            return line;
        start = end + 1;
    }
    std::string text;
    for (char c : output) {
        if (c != '\r' && c != '\n')
            text += c;
    }
    return text;
}

int VBOX_MACHINE::prepare_environment() {
    const char* user_home = getenv("VBOX_USER_HOME");
    const char* home = getenv("HOME");
    if (user_home) {
        virtualbox_home = user_home;
    } else if (home) {
        virtualbox_home = std::string(home) + "/.VirtualBox";
    }
    if (init_data.using_sandbox || !home) {
        virtualbox_home = init_data.project_dir + "/../virtualbox";
        if (!path_exists(virtualbox_home.c_str()))
            create_dir(virtualbox_home.c_str());
        if (setenv("VBOX_USER_HOME", virtualbox_home.c_str(), 1) != 0) {
            vbox_log("Failed to modify the VBOX_USER_HOME path.\n");
        }
    }

    std::string command = "--version ";
    std::string output;
    int retval = vbm_popen(command, output, "version check", VBM_ALL);
    virtualbox_version = version_text(output);
    return retval;
}

// Strict comparison: 4.2.0 is not newer than 4.2.0, but 4.2.1 and 5.0.0 are. An unreadable version
// counts as not newer, so callers leave out the newer feature.
bool VBOX_MACHINE::virtualbox_newer_than(int major, int minor, int release) const {
    int have_major, have_minor, have_release;
    if (!parse_virtualbox_version(virtualbox_version, have_major, have_minor, have_release)) {
        return false;
    }
    if (have_major != major)
        return have_major > major;
    if (have_minor != minor)
        return have_minor > minor;
    return have_release > release;
}

bool VBOX_MACHINE::has_remote_desktop_extension() {
    std::string command = "list extpacks";
    std::string output;
    if (vbm_popen(command, output, "extpack detection", VBM_LOG_TRACE) != 0)
        return false;
    // Both the pack's name and its VBoxVRDP module must be listed; another extension pack alone
    // does not provide this server.
    return output.find("Oracle VM VirtualBox Extension Pack") != std::string::npos &&
           output.find("VBoxVRDP") != std::string::npos;
}

bool VBOX_MACHINE::check_hypervisor_health(std::string& message) {
    std::string command = "list hostinfo ";
    std::string output;
    bool healthy = vbm_popen(command, output, "host info", VBM_ALL) == 0;
    if (output.empty()) {
        vbox_log("WARNING: Communication with VM Hypervisor failed. (Possibly Out of Memory).\n");
        message = "Communication with VM Hypervisor failed. (Possibly Out of Memory).";
        healthy = false;
    }
    if (output.find("Processor count:") == std::string::npos) {
        vbox_log("WARNING: Communication with VM Hypervisor failed.\n");
        message = "Communication with VM Hypervisor failed.";
        healthy = false;
    }
    if (output.find("WARNING: The vboxdrv kernel module is not loaded.") != std::string::npos) {
        vbox_log("WARNING: The vboxdrv kernel module is not loaded.\n");
        vbox_log("WARNING: Please update/recompile VirtualBox kernel drivers.\n");
        message = "Please update/recompile VirtualBox kernel drivers.";
        healthy = false;
    }
    // The distributions' packages say so in their own words, before any command's output.
    if (output.find("WARNING: The character device /dev/vboxdrv does not exist.") !=
        std::string::npos) {
        vbox_log("WARNING: The character device /dev/vboxdrv does not exist.\n");
        vbox_log("WARNING: Please install or load the VirtualBox kernel driver.\n");
        message =
            "The character device /dev/vboxdrv does not exist: the VirtualBox kernel driver is "
            "not loaded.";
        healthy = false;
    }
    if (has_group_warning(output)) {
        vbox_log("WARNING: The user running the job is not a member of the 'vboxusers' group.\n");
        message =
            "The user running the job is not a member of the 'vboxusers' group and cannot start "
            "VMs.";
        healthy = false;
    }
    return healthy;
}

int VBOX_MACHINE::check_registration() {
    std::string command = vbm_command("showvminfo %q --machinereadable ", {machine_name});
    // The closing quote keeps a machine whose name merely begins with this one from matching.
    std::string expected = "name=\"" + machine_name + "\"";
    std::string output;
    int retval = vbm_popen(command, output, "registration detection", VBM_LOG_TRACE);
    // Checked before the output, which may be incomplete after a timeout. prepare_and_start gives
    // up on this result rather than creating a machine.
    if (retval == ERR_TIMEOUT)
        return ERR_TIMEOUT;
    // The text decides, since the command's failure alone does not tell an unregistered machine
    // from other errors. Only this result leads prepare_and_start to register or create the
    // machine.
    if (output.find("VBOX_E_OBJECT_NOT_FOUND") != std::string::npos)
        return ERR_NOT_FOUND;
    if (retval == 0 && output.find(expected) != std::string::npos)
        return 0;
    vbox_log("Error in registration for VM: %d\nArguments:\n%s\nOutput:\n%s\n", retval,
             command.c_str(), output.c_str());
    return retval;
}
