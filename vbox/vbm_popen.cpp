#include "vbox/vbm_popen.h"

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "lib/clock.h"
#include "lib/command_runner.h"
#include "lib/error_numbers.h"
#include "lib/wrapper_msg_prefix.h"
#include "vbox/vbox_log.h"

std::string shell_quote(const std::string& value) {
    std::string quoted = "\"";
    for (char c : value) {
        if (c == '\0')
            continue;
        if (c == '"' || c == '\\' || c == '$' || c == '`')
            quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

namespace {

bool all_decimal_digits(const std::string& value) {
    if (value.empty())
        return false;
    for (char c : value) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

// Appends `command` + "\n" to vbox_replay.txt in the current directory (created when missing;
// skipped silently when it cannot be opened).
void append_replay(const std::string& command) {
    FILE* f = fopen("vbox_replay.txt", "ae");
    if (!f)
        return;
    fprintf(f, "%s\n", command.c_str());
    fclose(f);
}

// `append_replay`, then appends one record (prefix, command, result, output) to vbox_trace.txt.
void append_trace(const std::string& command, const std::string& output, int result) {
    append_replay(command);
    FILE* f = fopen("vbox_trace.txt", "ae");
    if (!f)
        return;
    char prefix[256];
    fprintf(f, "%s\nCommand: %s\nExit Code: %d\nOutput:\n%s\n",
            wrapper_msg_prefix(prefix, sizeof(prefix)), command.c_str(), result, output.c_str());
    fclose(f);
}

}  // namespace

std::string vbm_command(const char* pattern, std::initializer_list<std::string> values) {
    std::string command;
    auto next = values.begin();
    auto take = [&]() -> std::string {
        if (next == values.end())
            return std::string();
        return *next++;
    };
    for (const char* p = pattern; *p; ++p) {
        if (*p != '%') {
            command += *p;
            continue;
        }
        char kind = p[1];
        if (kind == 'q') {
            command += shell_quote(take());
            ++p;
        } else if (kind == 'n') {
            std::string value = take();
            command += all_decimal_digits(value) ? value : shell_quote(value);
            ++p;
        } else if (kind == '%') {
            command += '%';
            ++p;
        } else {
            command += '%';
        }
    }
    return command;
}

int extract_result_code(const std::string& output) {
    int result = 0;
    size_t start = output.find("(0x");
    if (start != std::string::npos) {
        size_t end = output.find(')', start + 1);
        std::string code = output.substr(
            start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
        char* stop = nullptr;
        unsigned long long value = strtoull(code.c_str(), &stop, 16);
        if (stop != code.c_str())
            result = static_cast<int>(static_cast<uint32_t>(value));
    }
    if (output.find("RPC_S_SERVER_UNAVAILABLE") != std::string::npos) {
        result = VBOX_RESULT_SERVICE_GONE;
    }
    return result;
}

int run_vboxmanage_once(const std::string& command, std::string& output) {
    output.clear();
    if (current_command_runner().run(command + " 2>&1", output) != 0) {
        vbox_log("vbm_popen popen failed! errno = %d\n", errno);
        return ERR_FOPEN;
    }
    return extract_result_code(output);
}

int vbm_popen(std::string& command, std::string& output, const char* item, unsigned options) {
    command = "VBoxManage -q " + command;
    int retry_count = 0;
    double retry_delay = 1.0;
    std::string notes;
    int result = 0;
    for (;;) {
        result = run_vboxmanage_once(command, output);
        if (options & VBM_LOG_TRACE)
            append_trace(command, output, result);
        if (result == 0)
            break;

        bool transient = false;
        if (result == VBOX_RESULT_SESSION_LOCKED) {
            transient = true;
            if (notes.find("Another VirtualBox management") == std::string::npos) {
                notes +=
                    "Another VirtualBox management application has locked the session for\n"
                    "this VM. TAVRO cannot properly monitor this VM\n"
                    "and so this job will be aborted.\n\n";
            }
            if (retry_count)
                retry_delay *= 2;
        }
        if (result == VBOX_RESULT_SERVICE_UNREACHABLE) {
            transient = true;
            if (notes.find("Unable to communicate with VirtualBox") == std::string::npos) {
                notes +=
                    "Unable to communicate with VirtualBox.  VirtualBox may need to\n"
                    "be reinstalled.\n\n";
            }
            if (retry_count)
                retry_delay *= 2;
        }
        if (!(options & VBM_RETRY_FAILURES) && !transient)
            break;
        if (retry_count > 4)
            break;
        ++retry_count;
        sleep_seconds(retry_delay);
    }
    if (result != 0 && (options & VBM_LOG_ERROR)) {
        if (!notes.empty())
            output += "\nNotes:\n\n" + notes;
        vbox_log("Error in %s for VM: %d\nCommand:\n%s\nOutput:\n%s\n", item, result,
                 command.c_str(), output.c_str());
    }
    return result;
}

int vbm_run(std::string command, const char* item, unsigned options) {
    std::string output;
    return vbm_popen(command, output, item, options);
}
