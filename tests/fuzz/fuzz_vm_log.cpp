// The VM log as the controller reads it: the tail of VBox.log copied into the slot, the echo of
// the guest's own lines, the VM process id and the failure texts. The input is the log that
// VirtualBox wrote.
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/fuzz/fuzz_support.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_runner.h"
#include "vbox/vbox_machine.h"

namespace {

bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    enter_scratch_dir();
    mkdir("tavro_fuzz", 0700);
    mkdir("tavro_fuzz/Logs", 0700);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string log(reinterpret_cast<const char*>(data), size);
    write_input_file("tavro_fuzz/Logs/VBox.log", data, size);
    FAKE_CLOCK clock;
    FAKE_RUNNER runner;
    VBOX_MACHINE vm;
    vm.machine_name = vm.command_target = "tavro_fuzz";

    std::string tail;
    FUZZ_CHECK(vm.read_vm_log(tail, true) == 0);
    FUZZ_CHECK(tail.size() <= 8192);
    // The last 8192 bytes, cut at a zero byte and trimmed at the front to a line start.
    FUZZ_CHECK(log.find(tail) != std::string::npos);

    std::string plain = log.substr(0, log.find('\0'));
    std::string trimmed = plain;
    trim_log_tail(trimmed);
    FUZZ_CHECK(ends_with(plain, trimmed));

    // Each guest line is echoed once: a second pass over the same log finds nothing new.
    LOG_TIME last;
    std::vector<std::string> lines = new_guest_log_lines(plain, last);
    for (const std::string& line : lines) {
        FUZZ_CHECK(line.compare(0, 10, "Guest Log:") == 0 && line.find('\n') == std::string::npos);
    }
    LOG_TIME again = last;
    FUZZ_CHECK(new_guest_log_lines(plain, again).empty());

    vm.vm_log = tail;
    vm.echo_guest_output();
    vm.log_shows_guest_out_of_memory();
    vm.log_shows_host_out_of_memory();
    vm.log_shows_acceleration_unsupported();
    vm.log_shows_acceleration_in_use();
    vm.log_shows_acceleration_disabled();

    if (vm.read_vm_process_id() == 0)
        FUZZ_CHECK(vm.vm_pid >= 0);
    return 0;
}
