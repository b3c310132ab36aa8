// The VM log as the controller reads it: the tail of VBox.log, the slot's copy that follows the
// log as it grows and starts afresh with a new log, the echo of the guest's own lines, the VM
// process id and the failure texts. The input is what VirtualBox wrote: its first two bytes split
// the rest into a first log, what was appended to it, and the log of the next VM process. The log
// lines the readers write stay in memory.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

#include "tests/fuzz/fuzz_support.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_runner.h"
#include "vbox/vbox_machine.h"

namespace {

const char* const LOG = "tavro_fuzz/Logs/VBox.log";

bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

std::string read_file(const char* path) {
    std::string text;
    if (FILE* f = fopen(path, "rb")) {
        char block[4096];
        size_t n;
        while ((n = fread(block, 1, sizeof(block), f)) > 0) text.append(block, n);
        fclose(f);
    }
    return text;
}

// VirtualBox starts a new file for each VM process: written beside the old one, renamed over it.
void new_log(const std::string& text) {
    write_input_file("VBox.log.new", reinterpret_cast<const uint8_t*>(text.data()), text.size());
    FUZZ_CHECK(rename("VBox.log.new", LOG) == 0);
}

void append_to_log(const std::string& text) {
    FILE* f = fopen(LOG, "ab");
    FUZZ_CHECK(f && fwrite(text.data(), 1, text.size(), f) == text.size() && fclose(f) == 0);
}

// What a tail read of `log` gives: its last 8192 bytes, zero bytes kept, trimmed at the front to
// a line start.
std::string expected_tail(const std::string& log) {
    std::string tail = log.size() > 8192 ? log.substr(log.size() - 8192) : log;
    trim_log_tail(tail);
    return tail;
}

// Reads the log's tail as the state poll does and checks it and the slot's copy against `log`.
std::string read_and_check(VBOX_MACHINE& vm, const std::string& log) {
    std::string tail;
    FUZZ_CHECK(vm.read_vm_log(tail, READ_TAIL) == 0);
    FUZZ_CHECK(tail == expected_tail(log));
    FUZZ_CHECK(read_file("VBox.log") == log);
    return tail;
}

// The reading of a log's text as the state poll sees it, in memory: the tail, the echo of the
// guest's lines and the failure detectors.
void check_text(const std::string& log) {
    std::string tail = expected_tail(log);
    FUZZ_CHECK(tail.size() <= 8192 && ends_with(log, tail));

    // Each guest line is echoed once: a second pass over the same log finds nothing new. A zero
    // byte ends no line and stays in none.
    LOG_TIME last;
    std::vector<std::string> lines = new_guest_log_lines(log, last);
    for (const std::string& line : lines) {
        FUZZ_CHECK(line.compare(0, 10, "Guest Log:") == 0 && line.find('\n') == std::string::npos &&
                   line.find('\0') == std::string::npos);
    }
    LOG_TIME again = last;
    FUZZ_CHECK(new_guest_log_lines(log, again).empty());

    VBOX_MACHINE vm;
    vm.vm_log = tail;
    vm.echo_guest_output();
    // A detector that fires names one of its codes in the text, as a whole word.
    auto names_one_of = [&](std::initializer_list<const char*> codes) {
        for (const char* code : codes) {
            if (contains_code(tail, code))
                return true;
        }
        return false;
    };
    if (vm.log_shows_host_out_of_memory()) {
        FUZZ_CHECK(names_one_of({"VERR_EM_NO_MEMORY", "VERR_NO_MEMORY", "VERR_NO_LOW_MEMORY",
                                 "VERR_NO_VM_MEMORY", "VERR_GMM_OUT_OF_MEMORY",
                                 "VERR_GMM_HIT_GLOBAL_LIMIT"}));
    }
    if (vm.log_shows_acceleration_unsupported())
        FUZZ_CHECK(names_one_of({"VERR_VMX_NO_VMX", "VERR_SVM_NO_SVM"}));
    if (vm.log_shows_acceleration_in_use())
        FUZZ_CHECK(names_one_of({"VERR_VMX_IN_VMX_ROOT_MODE", "VERR_SVM_IN_USE"}));
    vm.log_shows_acceleration_disabled();
    vm.log_shows_guest_out_of_memory();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    enter_scratch_dir_with_log_in_memory();
    mkdir("tavro_fuzz", 0700);
    mkdir("tavro_fuzz/Logs", 0700);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    std::string rest(reinterpret_cast<const char*>(data) + 2, size - 2);
    size_t first_end = data[0] * rest.size() / 255;
    size_t grown_end = first_end + data[1] * (rest.size() - first_end) / 255;
    std::string first = rest.substr(0, first_end);
    std::string grown = rest.substr(0, grown_end);
    std::string next = rest.substr(grown_end);
    check_text(grown);
    check_text(next);

    // The files themselves, for one input in four (by its length, which most mutations change),
    // so that the readers of the text above get most of the time: the slot's copy follows the
    // log as it grows and starts afresh with a new one, and the process id is read from it.
    if (size % 4 != 0) {
        take_log();
        return 0;
    }
    FAKE_CLOCK clock;
    FAKE_RUNNER runner;
    VBOX_MACHINE vm;
    vm.machine_name = vm.command_target = "tavro_fuzz";
    new_log(first);
    read_and_check(vm, first);
    append_to_log(grown.substr(first.size()));
    read_and_check(vm, grown);
    new_log(next);
    read_and_check(vm, next);
    if (vm.read_vm_process_id() == 0)
        FUZZ_CHECK(vm.vm_pid >= 0);
    take_log();
    return 0;
}
