#include "tools/result_codes.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "api/tavro_api.h"
#include "lib/error_numbers.h"
#include "vbox/vbm_popen.h"
#include "vbox/vbox_machine.h"

namespace {

struct NAMED_CODE {
    uint32_t code;
    const char* name;
    const char* meaning;  // for people; empty where the name says it
};

// The hypervisor's result codes that the tool prints as "(0x...)" and the wrapper passes on.
const NAMED_CODE HYPERVISOR_CODES[] = {
    {0x80BB0001, "VBOX_E_OBJECT_NOT_FOUND", "an object the command names does not exist"},
    {0x80BB0002, "VBOX_E_INVALID_VM_STATE", "the machine is not in a state for this command"},
    {0x80BB0003, "VBOX_E_VM_ERROR", "the virtual machine itself reported an error"},
    {0x80BB0004, "VBOX_E_FILE_ERROR", "a file could not be read or written"},
    {0x80BB0005, "VBOX_E_IPRT_ERROR", "a runtime error inside the hypervisor"},
    {0x80BB0006, "VBOX_E_PDM_ERROR", "a device of the virtual machine failed"},
    {0x80BB0007, "VBOX_E_INVALID_OBJECT_STATE",
     "the machine's session is locked by another process"},
    {0x80BB0008, "VBOX_E_HOST_ERROR", "the host refused"},
    {0x80BB0009, "VBOX_E_NOT_SUPPORTED", "not supported by this hypervisor"},
    {0x80BB000A, "VBOX_E_XML_ERROR", "a settings file is damaged"},
    {0x80BB000B, "VBOX_E_INVALID_SESSION_STATE", "the session is not in a state for this command"},
    {0x80BB000C, "VBOX_E_OBJECT_IN_USE", "the object is in use"},
    {0x80004001, "E_NOTIMPL", "not implemented"},
    {0x80004003, "E_POINTER", "invalid pointer"},
    {0x80004005, "NS_ERROR_FAILURE", "unspecified failure"},
    {0x8000FFFF, "E_UNEXPECTED", "unexpected failure"},
    {0x80070005, "E_ACCESSDENIED", "access denied"},
    {0x8007000E, "E_OUTOFMEMORY", "out of memory"},
    {0x80070057, "E_INVALIDARG", "an argument was refused"},
    {0x80040154, "NS_ERROR_FACTORY_NOT_REGISTERED",
     "on Linux, with \"Failed to create the VirtualBox object!\": the hypervisor's service could "
     "not be reached"},
    {0x80080005, "CO_E_SERVER_EXEC_FAILURE",
     "the hypervisor's service could not be reached or started"},
    {0x800706BA, "RPC_S_SERVER_UNAVAILABLE", "the hypervisor's service went away"},
};

// The start's and the tool runner's own results, beyond the ERR_* numbers.
const NAMED_CODE WRAPPER_RESULTS[] = {
    {static_cast<uint32_t>(VBOX_RESULT_ENVIRONMENT_UNCLEAN), "environment needs cleaning",
     "the registration probe timed out"},
    {static_cast<uint32_t>(VBOX_RESULT_COMMAND_HUNG), "hypervisor did not answer",
     "a command of the start hung past its time bound"},
    {static_cast<uint32_t>(VBOX_RESULT_DISK_FULL), "disk full",
     "the disk that holds the slot filled up while the machine was created"},
    {static_cast<uint32_t>(VBOX_RESULT_TOOL_MISSING), "VBoxManage not found",
     "there is no VBoxManage on the search path: the hypervisor is not installed"},
};

const NAMED_CODE* wrapper_result(int code) {
    for (const NAMED_CODE& c : WRAPPER_RESULTS) {
        if (c.code == static_cast<uint32_t>(code))
            return &c;
    }
    return nullptr;
}

// The VM log's codes (the "VERR_" words of "Power up failed (vrc=CODE, rc=...)" and of the
// start's error text) that choose an ending, with what they say.
struct VM_CODE {
    const char* name;
    const char* meaning;
};
const VM_CODE VM_CODES[] = {
    {"VERR_VMX_MSR_ALL_VMX_DISABLED", "VT-x is switched off in the firmware for all CPU modes"},
    {"VERR_VMX_MSR_VMX_DISABLED", "VT-x is switched off in the firmware"},
    {"VERR_VMX_MSR_LOCKING_FAILED", "the firmware left VT-x unlocked and it could not be locked"},
    {"VERR_VMX_MSR_VMX_ENABLE_FAILED", "VT-x could not be switched on"},
    {"VERR_VMX_MSR_SMX_VMX_ENABLE_FAILED", "VT-x could not be switched on in SMX mode"},
    {"VERR_VMX_MSR_LOCKED_OR_DISABLED", "VT-x is switched off in the firmware"},
    {"VERR_VMX_MSR_VMXON_DISABLED", "VT-x is switched off in the firmware"},
    {"VERR_VMX_MSR_SMX_VMXON_DISABLED", "VT-x is switched off in the firmware in SMX mode"},
    {"VERR_SVM_DISABLED", "AMD-V is switched off in the firmware"},
    {"VERR_VMX_NO_VMX", "the processor has no VT-x"},
    {"VERR_SVM_NO_SVM", "the processor has no AMD-V"},
    {"VERR_VMX_IN_VMX_ROOT_MODE", "another hypervisor holds VT-x"},
    {"VERR_SVM_IN_USE", "another hypervisor holds AMD-V"},
    {"VERR_NO_MEMORY", "the host is out of memory"},
    {"VERR_EM_NO_MEMORY", "the host is out of memory"},
    {"VERR_NO_LOW_MEMORY", "the host has too little memory below 4 GB for the hypervisor"},
    {"VERR_NO_VM_MEMORY", "the host could not give the machine its memory"},
    {"VERR_GMM_OUT_OF_MEMORY", "the hypervisor's guest memory manager is exhausted"},
    {"VERR_GMM_HIT_GLOBAL_LIMIT", "the hypervisor's guest memory manager is at its limit"},
    {"VERR_DISK_FULL", "the host's disk is full"},
};

bool is_code_byte(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

struct NAMED_ERROR {
    int number;
    const char* name;
};

#define NAMED(e) \
    { e, #e }
const NAMED_ERROR ERRORS[] = {
    NAMED(ERR_ABORTED_ON_EXIT),
    NAMED(ERR_ABORTED_VIA_GUI),
    NAMED(ERR_ACCOUNT_CREATION_DISABLED),
    NAMED(ERR_ACCOUNT_FILE_WRITE),
    NAMED(ERR_ALREADY_ATTACHED),
    NAMED(ERR_ALREADY_RUNNING),
    NAMED(ERR_ASYNC_SELECT),
    NAMED(ERR_AUTHENTICATION),
    NAMED(ERR_BAD_EMAIL),
    NAMED(ERR_BAD_FILENAME),
    NAMED(ERR_BAD_FILE_FORMAT),
    NAMED(ERR_BAD_HEX_KEY),
    NAMED(ERR_BAD_MAJOR_VERSION),
    NAMED(ERR_BAD_PASSWORD),
    NAMED(ERR_BAD_RESULT_STATE),
    NAMED(ERR_BENCHMARK),
    NAMED(ERR_BIND),
    NAMED(ERR_BUFFER_OVERFLOW),
    NAMED(ERR_CAUGHT_SIGNAL),
    NAMED(ERR_CHOWN),
    NAMED(ERR_CONNECT),
    NAMED(ERR_CRYPTO),
    NAMED(ERR_DB_CONNECT),
    NAMED(ERR_DB_CONN_LOST),
    NAMED(ERR_DB_INIT),
    NAMED(ERR_DB_NOT_UNIQUE),
    NAMED(ERR_DB_NO_ROWS),
    NAMED(ERR_DOWNLOAD_TIMEOUT),
    NAMED(ERR_DUP),
    NAMED(ERR_EXEC),
    NAMED(ERR_FCNTL),
    NAMED(ERR_FFLUSH),
    NAMED(ERR_FGETS),
    NAMED(ERR_FILE_MISSING),
    NAMED(ERR_FILE_TOO_BIG),
    NAMED(ERR_FOPEN),
    NAMED(ERR_FORK),
    NAMED(ERR_FREAD),
    NAMED(ERR_FSCANF),
    NAMED(ERR_FSYNC),
    NAMED(ERR_FTOK),
    NAMED(ERR_FWRITE),
    NAMED(ERR_GETGRNAM),
    NAMED(ERR_GETHOSTNAME),
    NAMED(ERR_GETRUSAGE),
    NAMED(ERR_INSUFFICIENT_RESOURCES),
    NAMED(ERR_INVALID_ACCOUNT_KEY),
    NAMED(ERR_INVALID_EVENT),
    NAMED(ERR_INVALID_PARAM),
    NAMED(ERR_INVALID_URL),
    NAMED(ERR_IN_PROGRESS),
    NAMED(ERR_LISTEN),
    NAMED(ERR_MALLOC),
    NAMED(ERR_MASTER_PAGE_DOWNLOAD),
    NAMED(ERR_MASTER_PAGE_PARSE),
    NAMED(ERR_MASTER_PAGE_START),
    NAMED(ERR_MD5_CHECKSUM),
    NAMED(ERR_MKDIR),
    NAMED(ERR_NEGATIVE_VALUE),
    NAMED(ERR_NETOPEN),
    NAMED(ERR_NOT_FOUND),
    NAMED(ERR_NOT_IMPLEMENTED),
    NAMED(ERR_NO_APP_VERSION),
    NAMED(ERR_NO_EXIT_STATUS),
    NAMED(ERR_NO_NETWORK),
    NAMED(ERR_NO_OPTION),
    NAMED(ERR_NO_SIGNATURE),
    NAMED(ERR_NULL_POINTER),
    NAMED(ERR_OPEN),
    NAMED(ERR_OPENDIR),
    NAMED(ERR_PERMANENT_HTTP),
    NAMED(ERR_PERMANENT_UPLOAD),
    NAMED(ERR_PREFS_NO_WORK),
    NAMED(ERR_PROCESS_DIDNT_EXIT),
    NAMED(ERR_PROC_PARSE),
    NAMED(ERR_PROJECT_DOWN),
    NAMED(ERR_READ),
    NAMED(ERR_READDIR),
    NAMED(ERR_REDUNDANT_STATE),
    NAMED(ERR_RENAME),
    NAMED(ERR_RESOLVE_HOSTNAME),
    NAMED(ERR_RESULT_DOWNLOAD),
    NAMED(ERR_RESULT_START),
    NAMED(ERR_RESULT_UPLOAD),
    NAMED(ERR_RETRY),
    NAMED(ERR_RMDIR),
    NAMED(ERR_RSA_KEY_CHECK),
    NAMED(ERR_SCHED_SHMEM),
    NAMED(ERR_SELECT),
    NAMED(ERR_SEMCTL),
    NAMED(ERR_SEMGET),
    NAMED(ERR_SEMOP),
    NAMED(ERR_SHMAT),
    NAMED(ERR_SHMCTL),
    NAMED(ERR_SHMEM_NAME),
    NAMED(ERR_SHMGET),
    NAMED(ERR_SIGNAL_OP),
    NAMED(ERR_SOCKET),
    NAMED(ERR_SOCKS_BAD_PASSWORD),
    NAMED(ERR_SOCKS_REFUSED),
    NAMED(ERR_SOCKS_REQUEST),
    NAMED(ERR_SOCKS_SERVER_VERSION),
    NAMED(ERR_SOCKS_UNKNOWN),
    NAMED(ERR_SOCKS_UNREACHABLE),
    NAMED(ERR_SOCKS_UNSUPPORTED),
    NAMED(ERR_SYMLINK),
    NAMED(ERR_SYSTEM_IO),
    NAMED(ERR_THREAD),
    NAMED(ERR_TIMEOUT),
    NAMED(ERR_TIMER_INIT),
    NAMED(ERR_TOO_MANY_EXITS),
    NAMED(ERR_TRANSIENT_HTTP),
    NAMED(ERR_TRANSIENT_UPLOAD),
    NAMED(ERR_TRUNCATE),
    NAMED(ERR_UNLINK),
    NAMED(ERR_UPLOAD_TIMEOUT),
    NAMED(ERR_USER_PERMISSION),
    NAMED(ERR_WRITE),
    NAMED(ERR_WRONG_SIZE),
    NAMED(ERR_WU_USER_DONE),
    NAMED(ERR_XML_SYNTAX),
};
#undef NAMED

}  // namespace

std::string result_code_name(int code) {
    if (const NAMED_CODE* own = wrapper_result(code))
        return own->name;
    if (code < 0 && code > -1000) {
        for (const NAMED_ERROR& e : ERRORS) {
            if (e.number == code)
                return e.name;
        }
        return "";
    }
    for (const NAMED_CODE& c : HYPERVISOR_CODES) {
        if (c.code == static_cast<uint32_t>(code))
            return c.name;
    }
    return "";
}

std::string describe_result_code(int code) {
    char number[32];
    std::string meaning;
    if (const NAMED_CODE* own = wrapper_result(code)) {
        snprintf(number, sizeof number, "%d", code);
        meaning = own->meaning;
    } else if (code < 0 && code > RESULT_ENVIRONMENT_UNCLEAN) {
        snprintf(number, sizeof number, "%d", code);
        meaning = error_number_text(code);
    } else {
        snprintf(number, sizeof number, "0x%08X", static_cast<unsigned>(code));
        for (const NAMED_CODE& c : HYPERVISOR_CODES) {
            if (c.code == static_cast<uint32_t>(code))
                meaning = c.meaning;
        }
    }
    std::string name = result_code_name(code);
    std::string text = number;
    if (!name.empty())
        text += " " + name;
    if (!meaning.empty() && meaning.compare(0, 6, "Error ") != 0)
        text += " (" + meaning + ")";
    return text;
}

int exit_status_of_finish(int status) {
    int low = status & 0xff;
    // A non-zero status whose low byte is 0 would read as success: the wrapper ends with
    // ABORT_EXIT_STATUS.
    return status != 0 && low == 0 ? ABORT_EXIT_STATUS : low;
}

std::string details_code_name(std::string_view output, int code) {
    const std::string_view DETAILS = "Details: code ";
    for (size_t at = output.find(DETAILS); at != std::string_view::npos;
         at = output.find(DETAILS, at + 1)) {
        size_t name = at + DETAILS.size();
        size_t end = name;
        while (end < output.size() && is_code_byte(output[end])) ++end;
        // "NAME (0x80bb0001)": the name counts only for the code it names.
        if (end == name || output.compare(end, 4, " (0x") != 0)
            continue;
        unsigned long value = strtoul(std::string(output.substr(end + 4, 8)).c_str(), nullptr, 16);
        if (static_cast<uint32_t>(value) == static_cast<uint32_t>(code))
            return std::string(output.substr(name, end - name));
    }
    return "";
}

std::string vm_log_code(std::string_view text) {
    for (size_t at = text.find("VERR_"); at != std::string_view::npos;
         at = text.find("VERR_", at + 1)) {
        if (at > 0 && is_code_byte(text[at - 1]))
            continue;
        size_t end = at;
        while (end < text.size() && is_code_byte(text[end])) ++end;
        std::string_view word = text.substr(at, end - at);
        for (const VM_CODE& c : VM_CODES) {
            if (word == c.name)
                return c.name;
        }
    }
    return "";
}

std::string describe_vm_log_code(const std::string& name) {
    for (const VM_CODE& c : VM_CODES) {
        if (name == c.name)
            return name + " (" + c.meaning + ")";
    }
    return name;
}

std::vector<std::string> vm_log_codes() {
    std::vector<std::string> names;
    for (const VM_CODE& c : VM_CODES) names.push_back(c.name);
    return names;
}
