#include "tools/result_codes.h"

#include <cstdint>
#include <cstdio>

#include "api/tavro_api.h"
#include "lib/error_numbers.h"

namespace {

struct NAMED_CODE {
    // Unsigned because the table's values do not fit a positive int. The lookups cast their int
    // argument to match: -2135228415 becomes 0x80BB0001 and finds the first entry.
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

struct NAMED_ERROR {
    // Signed, unlike NAMED_CODE::code, since these numbers are small negative values compared
    // without a cast.
    int number;
    const char* name;
};

// One argument gives both the number and its spelling, so the two cannot drift apart. The #
// operator takes the argument unexpanded: the text stays "ERR_FOPEN" even if that name is itself a
// macro for a number.
#define NAMED(e) \
    { e, #e }
// A number without an entry here gets no name, so a new error constant needs a line in this list
// too. Order matters only if two constants share a number: the first one listed then gives the
// name.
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

// Returns an empty string, not a placeholder, when nothing matches; describe_result_code relies on
// this to leave the name out.
std::string result_code_name(int code) {
    // Tested first because -1000 lies just outside the range below and would otherwise be searched
    // for as 0xFFFFFC18 in the hypervisor table, which has no such entry.
    if (code == RESULT_ENVIRONMENT_UNCLEAN)
        return "environment needs cleaning";
    // The two kinds of negative number cannot collide: the hypervisor codes in the table, read as
    // int, are all around minus two thousand million, far below -1000.
    if (code < 0 && code > -1000) {
        for (const NAMED_ERROR& e : ERRORS) {
            if (e.number == code)
                return e.name;
        }
        return "";
    }
    // Zero and positive codes get here as well. They match nothing, since each entry has its top
    // bit set, and end with the empty string.
    for (const NAMED_CODE& c : HYPERVISOR_CODES) {
        if (c.code == static_cast<uint32_t>(code))
            return c.name;
    }
    return "";
}

std::string describe_result_code(int code) {
    // Room enough for both formats: a 32-bit int needs at most 11 characters in decimal and 10 as
    // 0x with eight digits, plus the final zero.
    char number[32];
    std::string meaning;
    // Unlike the range in result_code_name, this one includes -1000, so that code is printed in
    // decimal too. Everything else is printed in hexadecimal, success included: 0 gives
    // "0x00000000".
    if (code < 0 && code >= RESULT_ENVIRONMENT_UNCLEAN) {
        snprintf(number, sizeof number, "%d", code);
        if (code > RESULT_ENVIRONMENT_UNCLEAN)
            meaning = error_number_text(code);
        else
            meaning = "the registration probe timed out";
    } else {
        snprintf(number, sizeof number, "0x%08X", static_cast<unsigned>(code));
        // Only the meaning is taken here; the name comes from the second search in
        // result_code_name. For an unlisted code both stay empty and the result is the bare
        // number.
        for (const NAMED_CODE& c : HYPERVISOR_CODES) {
            if (c.code == static_cast<uint32_t>(code))
                meaning = c.meaning;
        }
    }
    std::string name = result_code_name(code);
    std::string text = number;
    if (!name.empty())
        text += " " + name;
    // A text that starts with "Error " is left out, so the number and name stand alone. Otherwise
    // the parts join up: -1000 gives "-1000 environment needs cleaning (the registration probe
    // timed out)".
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
