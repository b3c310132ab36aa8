// VirtualBox's logs: copies in the slot, their tails, the guest's own lines and the failure texts.
#include <cstdio>
#include <cstring>
#include <iterator>

#include "lib/error_numbers.h"
#include "lib/file_helpers.h"
#include "lib/parse_helpers.h"
#include "lib/vbox_log.h"
#include "vbox/vbox_machine.h"

namespace {

// Bytes read from the end of a log when only its tail is wanted. It lies above the 7999 bytes that
// trim_log_tail leaves alone, so a full tail gets its cut-off first line removed.
constexpr size_t LOG_TAIL_LIMIT = 8192;

bool contains_any(const std::string& text, std::initializer_list<const char*> words) {
    for (const char* word : words) {
        if (text.find(word) != std::string::npos)
            return true;
    }
    return false;
}

// `text` without its zero bytes, for printing: a zero block (left by a host crash) or a zero the
// guest wrote hides nothing that follows it.
std::string printable(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c != '\0')
            out += c;
    }
    return out;
}

// Reads a slot copy into `text`, zero bytes kept; false when there is no copy.
bool read_copy(const std::string& copy, std::string& text, READ_PART part) {
    if (!path_exists(copy.c_str()))
        return false;
    read_file_bytes(copy.c_str(), text, part == READ_TAIL ? LOG_TAIL_LIMIT : 0, part);
    if (part == READ_TAIL)
        trim_log_tail(text);
    return true;
}

// Refreshes the slot copy of `source` and reads it.
int read_copied_log(const std::string& source, const std::string& copy, std::string& text,
                    READ_PART part, const char* stale_used, const char* stale_missing) {
    if (path_exists(source.c_str())) {
        copy_file_keeping_owner(source.c_str(), copy.c_str());
    } else {
        vbox_log("%s", stale_used);
    }
    if (read_copy(copy, text, part))
        return 0;
    vbox_log("%s", stale_missing);
    return ERR_NOT_FOUND;
}

}  // namespace

// The first differing field decides, from hours down: 0:1:10.5 is later than 0:1:9.900 because 10
// > 9. Equal stamps are not later. The fraction is compared as a whole number, so both stamps need
// the same number of digits.
bool LOG_TIME::is_later_than(const LOG_TIME& other) const {
    if (hours != other.hours)
        return hours > other.hours;
    if (minutes != other.minutes)
        return minutes > other.minutes;
    if (seconds != other.seconds)
        return seconds > other.seconds;
    return fraction > other.fraction;
}

void trim_log_tail(std::string& text) {
    // A shorter text is taken as a whole log whose first line is complete. A longer one probably
    // starts in mid-line and loses everything through its first line feed; without a line feed it
    // is kept as it is.
    if (text.size() <= 7999)
        return;
    size_t newline = text.find('\n');
    if (newline != std::string::npos)
        text.erase(0, newline + 1);
}

std::vector<std::string> new_guest_log_lines(const std::string& log, LOG_TIME& last) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end = log.find('\n'); end != std::string::npos;
         start = end + 1, end = log.find('\n', start)) {
        // A zero block (left by a host crash) before the line's time stamp is not part of it.
        size_t begin = log.find_first_not_of('\0', start);
        if (begin == std::string::npos || begin > end)
            begin = end;
        std::string line = log.substr(begin, end - begin);
        size_t at = line.find("Guest Log:");
        if (at == std::string::npos)
            continue;
        LOG_TIME stamp;
        if (sscanf(line.c_str(), "%d:%d:%d.%d", &stamp.hours, &stamp.minutes, &stamp.seconds,
                   &stamp.fraction) != 4) {
            continue;
        }
        if (!stamp.is_later_than(last))
            continue;
        last = stamp;
        lines.push_back(printable(line.substr(at)));
    }
    return lines;
}

bool STATE_CHANGE_SCANNER::feed(const char* data, size_t size) {
    static const char MARKER[] = "Changing the VM state ";
    static const char GUEST[] = "Guest Log:";
    bool seen = false;
    const char* end = data + size;
    while (data < end) {
        const char* newline =
            static_cast<const char*>(memchr(data, '\n', static_cast<size_t>(end - data)));
        const char* stop = newline ? newline : end;
        size_t room = STATE_LINE_HEAD - head_.size();
        size_t length = static_cast<size_t>(stop - data);
        size_t take = length < room ? length : room;
        head_.append(data, take);
        if (!newline)
            break;
        size_t marker = head_.find(MARKER);
        if (marker != std::string::npos && head_.rfind(GUEST, marker) == std::string::npos)
            seen = true;
        head_.clear();
        data = newline + 1;
    }
    return seen;
}

void STATE_CHANGE_SCANNER::restart() {
    head_.clear();
}

bool VM_LOG_COPY::sync(const std::string& source, const std::string& copy) {
    grew = false;
    FILE_IDENTITY from;
    if (!file_identity(source.c_str(), from))
        return false;
    source_seen = true;
    FILE_IDENTITY to;
    bool same_file = valid && from.device == device && from.inode == inode && from.size >= copied &&
                     file_identity(copy.c_str(), to) && to.size == copied;
    if (same_file && from.size == copied)
        return true;
    if (same_file && append_from(source, copy, from.size))
        return true;
    // A new log (VirtualBox starts one per VM process), one that shrank, or a copy that was
    // touched: copied whole. Its lines are not looked through: a new log is itself a sign that
    // the machine's state changed.
    valid = false;
    grew = true;
    state_changed = true;
    scanner_.restart();
    if (copy_file_keeping_owner(source.c_str(), copy.c_str()) != 0 ||
        !file_identity(copy.c_str(), to))
        return true;
    valid = true;
    device = from.device;
    inode = from.inode;
    copied = to.size;
    return true;
}

bool VM_LOG_COPY::append_from(const std::string& source, const std::string& copy, off_t size) {
    FILE* in = open_file_retrying(source.c_str(), "r");
    if (!in)
        return false;
    FILE* out = fseeko(in, copied, SEEK_SET) == 0 ? open_file_retrying(copy.c_str(), "a") : nullptr;
    bool ok = out != nullptr;
    char block[16384];
    while (ok && copied < size) {
        off_t left = size - copied;
        size_t want =
            left < static_cast<off_t>(sizeof(block)) ? static_cast<size_t>(left) : sizeof(block);
        size_t n = fread(block, 1, want, in);
        if (n == 0)
            break;
        ok = fwrite(block, 1, n, out) == n;
        copied += static_cast<off_t>(n);
        grew = true;
        if (scanner_.feed(block, n))
            state_changed = true;
    }
    if (out && fclose(out) != 0)
        ok = false;
    fclose(in);
    return ok;
}

std::string VBOX_MACHINE::vm_log_source() const {
    return machine_name + "/Logs/VBox.log";
}

void VBOX_MACHINE::sync_vm_log_copy() {
    std::string source = vm_log_source();
    if (path_exists(source.c_str()))
        vm_log_copy.sync(source, slot_path("VBox.log"));
}

int VBOX_MACHINE::read_vm_log(std::string& text, READ_PART part) {
    // The slot copy follows the source by what the source grew by; the text is read from the
    // source itself, whose tail costs the same whatever the log's size.
    std::string source = vm_log_source();
    std::string copy = slot_path("VBox.log");
    if (!vm_log_copy.sync(source, copy)) {
        // A machine that never ran has no log to miss, here or in the slot.
        if (!vm_log_copy.source_seen && !path_exists(copy.c_str())) {
            text.clear();
            return ERR_NOT_FOUND;
        }
        vbox_log("WARNING: Stale VirtualBox VM Log used.\n");
    } else if (read_file_bytes(source.c_str(), text, part == READ_TAIL ? LOG_TAIL_LIMIT : 0,
                               part) == 0) {
        if (part == READ_TAIL)
            trim_log_tail(text);
        return 0;
    }
    if (read_copy(copy, text, part))
        return 0;
    vbox_log("WARNING: Stale VirtualBox VM Log Not Found.\n");
    return ERR_NOT_FOUND;
}

int VBOX_MACHINE::read_service_log(std::string& text, READ_PART part) {
    return read_copied_log(virtualbox_home + "/VBoxSVC.log", slot_path("VBoxSVC.log"), text, part,
                           "WARNING: Stale VirtualBox System Log used.\n",
                           "WARNING: Stale VirtualBox System Log Not Found.\n");
}

int VBOX_MACHINE::read_trace_log(std::string& text, READ_PART part) {
    return read_copy(slot_path("vbox_trace.txt"), text, part) ? 0 : ERR_NOT_FOUND;
}

void VBOX_MACHINE::dump_failure_logs(FAILURE_DUMP dump) {
    std::string service_log, execution_log, trace_log;
    read_service_log(service_log, READ_TAIL);
    read_vm_log(execution_log, READ_TAIL);
    read_trace_log(trace_log, READ_TAIL);
    int status = vm_exit_status();
    if (dump == WITH_LOGS) {
        fprintf(stderr,
                "\n    Hypervisor System Log:\n\n%s\n    VM Execution Log:\n\n%s\n    VM Trace "
                "Log:\n\n%s",
                printable(service_log).c_str(), printable(execution_log).c_str(),
                printable(trace_log).c_str());
    }
    if (status)
        fprintf(stderr, "\n    VM Exit Code: %d (0x%x)\n\n", status, status);
    fflush(stderr);
}

void VBOX_MACHINE::echo_guest_output() {
    // Passing the member `last_guest_log_time` is what keeps repeated calls from logging a guest
    // line twice.
    for (const std::string& line : new_guest_log_lines(vm_log, last_guest_log_time)) {
        vbox_log("%s\n", line.c_str());
    }
}

bool contains_code(const std::string& text, const char* code) {
    // A code is a word of capitals, digits and underscores: VERR_NO_MEMORY is not found inside
    // VERR_NO_MEMORY_FOO, nor VERR_SVM_DISABLED inside XVERR_SVM_DISABLED.
    auto is_code_char = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '_';
    };
    size_t length = strlen(code);
    if (length == 0)
        return false;
    for (size_t at = text.find(code); at != std::string::npos; at = text.find(code, at + 1)) {
        bool starts = at == 0 || !is_code_char(text[at - 1]);
        bool ends = at + length == text.size() || !is_code_char(text[at + length]);
        if (starts && ends)
            return true;
    }
    return false;
}

namespace {

const char* const HOST_OUT_OF_MEMORY_CODES[] = {
    "VERR_EM_NO_MEMORY", "VERR_NO_MEMORY",         "VERR_NO_LOW_MEMORY",
    "VERR_NO_VM_MEMORY", "VERR_GMM_OUT_OF_MEMORY", "VERR_GMM_HIT_GLOBAL_LIMIT",
};
const char* const ACCELERATION_UNSUPPORTED_CODES[] = {"VERR_VMX_NO_VMX", "VERR_SVM_NO_SVM"};
const char* const ACCELERATION_IN_USE_CODES[] = {"VERR_VMX_IN_VMX_ROOT_MODE", "VERR_SVM_IN_USE"};
const char* const ACCELERATION_DISABLED_CODES[] = {
    // VirtualBox 5 and later
    "VERR_VMX_MSR_ALL_VMX_DISABLED",
    "VERR_VMX_MSR_VMX_DISABLED",
    "VERR_VMX_MSR_LOCKING_FAILED",
    "VERR_VMX_MSR_VMX_ENABLE_FAILED",
    "VERR_VMX_MSR_SMX_VMX_ENABLE_FAILED",
    "VERR_SVM_DISABLED",
    // VirtualBox 4
    "VERR_VMX_MSR_LOCKED_OR_DISABLED",
    "VERR_VMX_MSR_VMXON_DISABLED",
    "VERR_VMX_MSR_SMX_VMXON_DISABLED",
};

}  // namespace

// Like the checks below, this searches `vm_log` as it stands and reads no file, so the text must
// be loaded beforehand; an empty one gives false.
bool VBOX_MACHINE::log_shows_guest_out_of_memory() const {
    return contains_any(vm_log, {"EXIT_OUT_OF_MEMORY"});
}

bool VBOX_MACHINE::shows_any_code(const char* const* codes, size_t count) const {
    for (size_t i = 0; i < count; ++i) {
        if (contains_code(vm_log, codes[i]) || contains_code(start_output, codes[i]))
            return true;
    }
    return false;
}

bool VBOX_MACHINE::log_shows_host_out_of_memory() const {
    return shows_any_code(HOST_OUT_OF_MEMORY_CODES, std::size(HOST_OUT_OF_MEMORY_CODES));
}

bool VBOX_MACHINE::log_shows_acceleration_unsupported() const {
    return shows_any_code(ACCELERATION_UNSUPPORTED_CODES,
                          std::size(ACCELERATION_UNSUPPORTED_CODES));
}

bool VBOX_MACHINE::log_shows_acceleration_in_use() const {
    return shows_any_code(ACCELERATION_IN_USE_CODES, std::size(ACCELERATION_IN_USE_CODES));
}

bool VBOX_MACHINE::log_shows_acceleration_disabled() const {
    return shows_any_code(ACCELERATION_DISABLED_CODES, std::size(ACCELERATION_DISABLED_CODES));
}

bool VBOX_MACHINE::is_session_lock_error(int result) {
    return result == VBOX_RESULT_SESSION_LOCKED;
}
