#pragma once
// Names and meanings of the numbers a job's log carries: the wrapper's ERR_* numbers
// (lib/error_numbers.h) and the hypervisor's result codes (32-bit values with the top bit set,
// held in an int). Pure functions, any thread.
#include <string>
#include <string_view>
#include <vector>

#include "vbox/vbox_machine.h"

// What the start sequence returns when the hypervisor's environment needs cleaning.
constexpr int RESULT_ENVIRONMENT_UNCLEAN = VBOX_RESULT_ENVIRONMENT_UNCLEAN;

// "ERR_FOPEN", "VBOX_E_OBJECT_NOT_FOUND", ...; "" for a number without a name.
std::string result_code_name(int code);
// For people: "-108 ERR_FOPEN (fopen() failed)", "0x80BB0001 VBOX_E_OBJECT_NOT_FOUND (an object
// the command names does not exist)", "0x80AB1234" for an unknown code.
std::string describe_result_code(int code);
// The process exit status that tavro_finish(status) gives: the status's low byte, or 194 when a
// non-zero status has a low byte of 0.
int exit_status_of_finish(int status);

// The name a failed command's output gives `code` on its line "Details: code NAME (0x...)"; ""
// when no such line names that code.
std::string details_code_name(std::string_view output, int code);

// The first of the VM log's codes that choose an ending ("VERR_SVM_DISABLED", ...) that `text`
// holds as a whole word; "" for none.
std::string vm_log_code(std::string_view text);
// For people: "VERR_SVM_DISABLED (AMD-V is switched off in the firmware)".
std::string describe_vm_log_code(const std::string& name);
// Every code vm_log_code knows.
std::vector<std::string> vm_log_codes();
