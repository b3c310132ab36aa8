// The readers of what VBoxManage prints: the machine state, the snapshot listing, the traffic
// statistics, the host information, the version and the result code. The first byte picks the
// reader; the rest is what the tool printed, handed to the controller through a FAKE_RUNNER (every
// command prints it) and to the reader's free function directly. The command trace and the log
// lines stay in memory.
#include <cstdint>
#include <string>
#include <vector>

#include "tests/fuzz/fuzz_support.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_runner.h"
#include "tests/support/memory_trace.h"
#include "vbox/vbm_popen.h"
#include "vbox/vbox_machine.h"

namespace {

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

void check_state(VBOX_MACHINE& vm, const std::string& output) {
    // From a paused machine: a state the table does not know leaves every flag as it was.
    vm.online = vm.suspended = true;
    vm.current_state = "paused";
    vm.poll_state(STATE_CHANGES_LOGGED);
    size_t at = output.find("VMState=\"");
    bool known = false;
    if (at != std::string::npos) {
        size_t end = output.find('"', at + 9);
        flags_for_vm_state(output.substr(at + 9, end == std::string::npos ? end : end - at - 9),
                           &known);
    }
    if (!known || extract_result_code(output) != 0)
        FUZZ_CHECK(vm.online && vm.suspended && vm.current_state == "paused");
    // A paused machine is always also online, a crashed one never.
    FUZZ_CHECK(!vm.suspended || vm.online);
    FUZZ_CHECK(!(vm.crashed && vm.online));
    FUZZ_CHECK(!vm.has_stopped() || !vm.online);
}

void check_snapshots(VBOX_MACHINE& vm, FAKE_RUNNER& runner, MEMORY_TRACE& trace,
                     const std::string& output) {
    for (SNAPSHOT_SET which : {SNAPSHOTS_BUT_CURRENT, SNAPSHOTS_AND_CURRENT}) {
        std::vector<std::string> uuids = snapshots_to_delete(output, which);
        for (const std::string& uuid : uuids) {
            FUZZ_CHECK(!contains(uuid, "\n") && contains(output, uuid));
        }
    }
    // Each UUID read back reaches the delete command as one quoted word.
    std::vector<std::string> uuids = snapshots_to_delete(output, SNAPSHOTS_BUT_CURRENT);
    runner.lines.clear();
    vm.delete_snapshots(SNAPSHOTS_BUT_CURRENT);
    size_t deletes = 0;
    std::string replay;
    for (const std::string& line : runner.lines) {
        if (contains(line, " delete "))
            FUZZ_CHECK(deletes < uuids.size() && contains(line, shell_quote(uuids[deletes++])));
        replay += line + "\n";
    }
    // Every run is traced, in order.
    FUZZ_CHECK(trace.files["vbox_replay.txt"] == replay);
}

void check_statistics(VBOX_MACHINE& vm, const std::string& output) {
    double total = -1;
    int result = vm.read_bytes_received(total);
    if (result == 0)
        FUZZ_CHECK(total == sum_traffic_counters(output) || total != total);
}

void check_host_information(VBOX_MACHINE& vm, const std::string& output) {
    std::string message;
    if (vm.check_hypervisor_health(message)) {
        FUZZ_CHECK(contains(output, "Processor count:"));
        FUZZ_CHECK(!contains(output, "WARNING: The vboxdrv kernel module is not loaded."));
        FUZZ_CHECK(!contains(output, "WARNING: The character device /dev/vboxdrv does not exist."));
    }
}

void check_version(VBOX_MACHINE& vm, const std::string& output) {
    int major = -1, minor = -1, release = -1;
    if (!parse_virtualbox_version(output, major, minor, release))
        FUZZ_CHECK(major == -1 && minor == -1 && release == -1);
    vm.virtualbox_version = output;
    bool newer = vm.virtualbox_newer_than(4, 3, 0);
    if (newer)
        FUZZ_CHECK(parse_virtualbox_version(output, major, minor, release));
    // The version is one line of the output, or the whole output without its line breaks.
    std::string version = version_text(output);
    std::string flat;
    for (char c : output) {
        if (c != '\r' && c != '\n')
            flat += c;
    }
    FUZZ_CHECK(version == flat || (contains(output, version) && !contains(version, "\n") &&
                                   parse_virtualbox_version(version, major, minor, release)));
}

void check_result_code(const std::string& output) {
    int code = extract_result_code(output);
    if (code != 0)
        FUZZ_CHECK(contains(output, "(0x") || contains(output, "RPC_S_SERVER_UNAVAILABLE"));
    if (is_service_unreachable(code, output))
        FUZZ_CHECK(code == VBOX_RESULT_SERVICE_UNREACHABLE ||
                   contains(output, "Failed to create the VirtualBox object!"));
    std::string printed;
    FUZZ_CHECK(run_vboxmanage_once("list vms", printed) == code);
    FUZZ_CHECK(printed == output);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    return enter_scratch_dir_with_log_in_memory();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint8_t selector;
    std::string output;
    if (!split_selector(data, size, selector, output))
        return 0;
    FAKE_CLOCK clock;
    FAKE_RUNNER runner;
    MEMORY_TRACE trace;
    runner.reply("", output);
    VBOX_MACHINE vm;
    vm.machine_name = vm.command_target = "tavro_fuzz";
    vm.virtualbox_version = "4.3.12r93733";
    switch (selector % 6) {
        case 0:
            check_state(vm, output);
            break;
        case 1:
            check_snapshots(vm, runner, trace, output);
            break;
        case 2:
            check_statistics(vm, output);
            break;
        case 3:
            check_host_information(vm, output);
            break;
        case 4:
            check_version(vm, output);
            break;
        default:
            check_result_code(output);
            break;
    }
    take_log();
    return 0;
}
