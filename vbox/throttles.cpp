// CPU and network caps on the running machine, and its network traffic counters.
#include <cstdlib>
#include <cstring>

#include "lib/vbox_log.h"
#include "vbox/vbox_machine.h"

// Adds up the number in each c="..." attribute of the statistics text, so that several devices
// matching one pattern give a single total: c="1500" and c="500" yield 2000, and text without the
// marker yields 0.
double sum_traffic_counters(const std::string& output) {
    double total = 0;
    const char* marker = "c=\"";
    size_t at = output.find(marker);
    while (at != std::string::npos) {
        at += strlen(marker);
        size_t end = output.find('"', at);
        // Without a closing quote the rest of the text is taken; strtod stops at the first
        // character that cannot belong to a number and gives 0 for an empty value.
        std::string value = output.substr(at, end == std::string::npos ? end : end - at);
        total += strtod(value.c_str(), nullptr);
        at = output.find(marker, at);
    }
    return total;
}

int VBOX_MACHINE::set_cpu_cap(int percent) {
    vbox_log("Setting CPU throttle for VM. (%d%%)\n", percent);
    return vbm_run(
        vbm_command("controlvm %q cpuexecutioncap %n ", {command_target, std::to_string(percent)}),
        "CPU throttle", VBM_ALL);
}

// Zero means no cap. The bandwidth group then gets 1024G as a practically unreachable limit, while
// the modifyvm branch passes the 0 through unchanged.
int VBOX_MACHINE::set_network_limit(int kilobytes_per_sec) {
    if (kilobytes_per_sec) {
        vbox_log("Setting network throttle for VM. (%dKB)\n", kilobytes_per_sec);
    } else {
        vbox_log("Setting network throttle for VM. (1024GB)\n");
    }
    std::string value = std::to_string(kilobytes_per_sec);
    if (!virtualbox_newer_than(4, 2, 0)) {
        return vbm_run(vbm_command("modifyvm %q --nicspeed1 %n ", {command_target, value}),
                       "network throttle", VBM_ALL);
    }
    std::string group = command_target + "_net";
    if (kilobytes_per_sec) {
        // The K after %n is copied literally, so 512 becomes "--limit 512K".
        return vbm_run(
            vbm_command("bandwidthctl %q set %q --limit %nK ", {command_target, group, value}),
            "network throttle (set)", VBM_ALL);
    }
    return vbm_run(vbm_command("bandwidthctl %q set %q --limit 1024G ", {command_target, group}),
                   "network throttle (set default value)", VBM_ALL);
}

namespace {

// On failure `total` keeps the caller's value, because it is assigned only after the command has
// succeeded.
int read_traffic(const std::string& target, const char* pattern, const char* item, double& total) {
    std::string command =
        vbm_command("debugvm %q statistics --pattern %q ", {target, std::string(pattern)});
    std::string output;
    int retval = vbm_popen(command, output, item, VBM_ALL);
    if (retval)
        return retval;
    total = sum_traffic_counters(output);
    return 0;
}

}  // namespace

int VBOX_MACHINE::read_bytes_received(double& total) {
    return read_traffic(command_target, "/Devices/*/ReceiveBytes", "get bytes received", total);
}

int VBOX_MACHINE::read_bytes_sent(double& total) {
    return read_traffic(command_target, "/Devices/*/TransmitBytes", "get bytes sent", total);
}
