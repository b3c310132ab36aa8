#pragma once
// Names and meanings of the numbers a job's log carries: the wrapper's ERR_* numbers
// (lib/error_numbers.h) and the hypervisor's result codes (32-bit values with the top bit set,
// held in an int). Pure functions, any thread.
#include <string>

// What the start sequence returns when the hypervisor's environment needs cleaning.
constexpr int RESULT_ENVIRONMENT_UNCLEAN = -1000;

// "ERR_FOPEN", "VBOX_E_OBJECT_NOT_FOUND", ...; "" for a number without a name.
std::string result_code_name(int code);
// For people: "-108 ERR_FOPEN (fopen() failed)", "0x80BB0001 VBOX_E_OBJECT_NOT_FOUND (an object
// the command names does not exist)", "0x80AB1234" for an unknown code.
std::string describe_result_code(int code);
// The process exit status that tavro_finish(status) gives: the status's low byte, or 194 when a
// non-zero status has a low byte of 0.
int exit_status_of_finish(int status);
