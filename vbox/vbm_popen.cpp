#include "vbox/vbm_popen.h"

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/clock.h"
#include "lib/command_runner.h"
#include "lib/error_numbers.h"
#include "lib/vbox_log.h"
#include "lib/wrapper_msg_prefix.h"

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

// Characters that mean nothing to a shell outside quotes.
bool is_plain_word_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           (c != 0 && strchr("-_.,:/=+@%", c) != nullptr);
}

// VAMORIN_VBM_TIMEOUT_SCALE, or 1 when it is unset or not a positive number.
double timeout_scale() {
    const char* text = getenv("VAMORIN_VBM_TIMEOUT_SCALE");
    if (!text)
        return 1;
    char* end = nullptr;
    double scale = strtod(text, &end);
    if (end == text || *end != 0 || !(scale > 0) || !std::isfinite(scale)) {
        vbox_log("VAMORIN_VBM_TIMEOUT_SCALE '%s' ignored: not a positive number\n", text);
        return 1;
    }
    return scale;
}

// Errors of a program that is missing or cannot be executed, rather than of the means to start one.
bool program_not_runnable(int error) {
    return error == ENOENT || error == EACCES || error == ENOEXEC || error == ENOTDIR ||
           error == ELOOP || error == ENAMETOOLONG || error == EPERM;
}

bool all_decimal_digits(const std::string& value) {
    if (value.empty())
        return false;
    for (char c : value) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

// The files in the current directory, created when missing.
struct TRACE_FILES : VBM_TRACE {
    void append(const char* name, const std::string& text) override {
        FILE* f = fopen(name, "ae");
        if (!f)
            return;
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
    }
};

VBM_TRACE& real_trace() {
    return immortal<TRACE_FILES>();
}

// Appends `command` + "\n" to vbox_replay.txt.
void append_replay(const std::string& command) {
    vbm_trace_seam.current().append("vbox_replay.txt", command + "\n");
}

// `append_replay`, then appends one record (prefix, command, result, output) to vbox_trace.txt.
void append_trace(const std::string& command, const std::string& output, int result) {
    append_replay(command);
    char prefix[256];
    wrapper_msg_prefix(prefix, sizeof(prefix));
    // As "%s\nCommand: %s\nExit Code: %d\nOutput:\n%s\n" would print it, the output up to its
    // first zero byte.
    std::string record = std::string(prefix) + "\nCommand: " + command.c_str() +
                         "\nExit Code: " + std::to_string(result) + "\nOutput:\n" + output.c_str() +
                         "\n";
    vbm_trace_seam.current().append("vbox_trace.txt", record);
}

}  // namespace

SEAM<VBM_TRACE> vbm_trace_seam{real_trace};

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

namespace {

// Where the code of a "Details: code NAME (0x...)" line starts (its "(0x"), or npos without one.
size_t details_code_at(const std::string& output) {
    static const char DETAILS[] = "Details: code ";
    for (size_t at = output.find(DETAILS); at != std::string::npos;
         at = output.find(DETAILS, at + 1)) {
        size_t name = at + strlen(DETAILS);
        size_t end = name;
        while (end < output.size() &&
               ((output[end] >= 'A' && output[end] <= 'Z') ||
                (output[end] >= 'a' && output[end] <= 'z') ||
                (output[end] >= '0' && output[end] <= '9') || output[end] == '_')) {
            ++end;
        }
        if (end > name && output.compare(end, 4, " (0x") == 0)
            return end + 1;
    }
    return std::string::npos;
}

}  // namespace

int extract_result_code(const std::string& output) {
    int result = 0;
    // The tool names the code of a failed call on its "Details:" line; an earlier "(0x" may be
    // something else ("terminated unexpectedly during startup with exit code 1 (0x1)").
    size_t start = details_code_at(output);
    if (start == std::string::npos)
        start = output.find("(0x");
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

bool is_service_unreachable(int result, const std::string& output) {
    return result == VBOX_RESULT_SERVICE_UNREACHABLE ||
           (result == VBOX_RESULT_FACTORY_NOT_REGISTERED &&
            output.find("Failed to create the VirtualBox object!") != std::string::npos);
}

int split_command_words(const std::string& text, std::vector<std::string>& words) {
    std::vector<std::string> found;
    std::string word;
    bool in_word = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == ' ' || c == '\t') {
            if (in_word)
                found.push_back(word);
            word.clear();
            in_word = false;
        } else if (c == '"') {
            in_word = true;
            for (++i;; ++i) {
                if (i >= text.size())
                    return ERR_INVALID_PARAM;  // unterminated
                c = text[i];
                if (c == '"')
                    break;
                if (c == '$' || c == '`' || c == '\0')
                    return ERR_INVALID_PARAM;
                if (c == '\\' && i + 1 < text.size()) {
                    char next = text[i + 1];
                    if (next == '\n') {  // a continued line: both go
                        ++i;
                        continue;
                    }
                    if (next == '"' || next == '\\' || next == '$' || next == '`') {
                        c = next;
                        ++i;
                    }
                }
                word += c;
            }
        } else if (is_plain_word_character(c)) {
            in_word = true;
            word += c;
        } else {
            return ERR_INVALID_PARAM;
        }
    }
    if (in_word)
        found.push_back(word);
    words.swap(found);
    return 0;
}

VBM_KIND vbm_command_kind(const std::string& command) {
    std::vector<std::string> words;
    if (split_command_words(command, words) != 0)
        return VBM_KIND_SNAPSHOT;
    size_t verb = 0;
    while (verb < words.size() &&
           (words[verb] == "VBoxManage" || words[verb] == "-q" || words[verb] == "--nologo")) {
        ++verb;
    }
    if (verb >= words.size())
        return VBM_KIND_SNAPSHOT;
    const std::string& name = words[verb];
    // "snapshot <target> list" and "controlvm <target> poweroff": the action follows the target.
    const std::string action = verb + 2 < words.size() ? words[verb + 2] : std::string();
    if (name == "--version" || name == "list" || name == "showvminfo" || name == "showhdinfo" ||
        name == "debugvm" || (name == "snapshot" && action == "list")) {
        return VBM_KIND_QUERY;
    }
    if (name == "controlvm") {
        if (action == "poweroff")
            return VBM_KIND_POWER_OFF;
        return action == "savestate" ? VBM_KIND_SNAPSHOT : VBM_KIND_CONFIGURATION;
    }
    if (name == "closemedium") {
        for (const std::string& word : words) {
            if (word == "--delete")
                return VBM_KIND_SNAPSHOT;
        }
        return VBM_KIND_CONFIGURATION;
    }
    if (name == "createvm" || name == "registervm" || name == "modifyvm" || name == "storagectl" ||
        name == "storageattach" || name == "bandwidthctl" || name == "sharedfolder") {
        return VBM_KIND_CONFIGURATION;
    }
    return VBM_KIND_SNAPSHOT;
}

double vbm_time_limit(VBM_KIND kind) {
    // Generous: a command that is slow but working must never be cut short. A query or a
    // configuration step takes well under a second, but the first command of a session may wait
    // tens of seconds for the hypervisor's service to start on a loaded host; a snapshot or a
    // start from a saved state writes or reads the guest's whole memory.
    static const double scale = timeout_scale();
    switch (kind) {
        case VBM_KIND_QUERY:
            return 60 * scale;
        case VBM_KIND_CONFIGURATION:
        case VBM_KIND_POWER_OFF:
            return 120 * scale;
        case VBM_KIND_SNAPSHOT:
            break;
    }
    return 600 * scale;
}

namespace {
uint64_t runs_started = 0;  // main thread only
}  // namespace

uint64_t vbm_run_count() {
    return runs_started;
}

int run_vboxmanage_once(const std::string& command, std::string& output) {
    ++runs_started;
    output.clear();
    COMMAND run;
    run.line = command;
    if (split_command_words(command, run.argv) != 0) {
        vbox_log("vbm_popen: the command line cannot be split into arguments: %s\n",
                 command.c_str());
        return ERR_INVALID_PARAM;
    }
    run.time_limit = vbm_time_limit(vbm_command_kind(command));
    COMMAND_RESULT result;
    int retval = command_runner_seam.current().run(run, result);
    output.swap(result.output);
    if (retval == ERR_TIMEOUT) {
        vbox_log("vbm_popen: no end after %.0f seconds; its processes were killed: %s\n",
                 run.time_limit, command.c_str());
        return ERR_TIMEOUT;
    }
    if (retval != 0 && program_not_runnable(result.error)) {
        // As when a shell ran the line: the shell started, could not run the tool, and said why
        // in the output, which carries no result code.
        vbox_log("vbm_popen: %s could not be run: %s\n", run.argv[0].c_str(),
                 strerror(result.error));
        output = run.argv[0] + ": " + strerror(result.error) + "\n";
        if (result.error == ENOENT)
            return VBOX_RESULT_TOOL_MISSING;
        return extract_result_code(output);
    }
    if (retval != 0) {
        vbox_log("vbm_popen popen failed! errno = %d\n", result.error);
        return ERR_FOPEN;
    }
    if (result.output_cut) {
        vbox_log("vbm_popen: output cut at %lu bytes: %s\n",
                 static_cast<unsigned long>(run.output_limit), command.c_str());
    }
    int code = extract_result_code(output);
    // A tool killed in the middle of its work prints no result code, yet did not do it: a
    // snapshot whose tool was killed must not count as a checkpoint.
    if (code == 0 && result.signal != 0) {
        vbox_log("vbm_popen: VBoxManage was ended by signal %d: %s\n", result.signal,
                 command.c_str());
        return ERR_CAUGHT_SIGNAL;
    }
    return code;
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
        // A hung tool is not run again, nor one that is not there.
        if (result == 0 || result == ERR_TIMEOUT || result == VBOX_RESULT_TOOL_MISSING)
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
        if (is_service_unreachable(result, output)) {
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
