#pragma once
// The VBoxManage command runner: the one place where hypervisor command lines are built, run and
// traced. Every value from outside the program (job settings, machine name and description, file
// and directory names, UUIDs read back from VBoxManage) enters a command line only through
// `vbm_command`, which makes it exactly one literal shell word. The line is what the trace files
// record and what a shell would run; the tool itself is started without a shell, with the
// argument vector that `split_command_words` reads back from the line. Main thread only.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "lib/seam.h"

// VirtualBox result codes, 32-bit patterns with the top bit set, held in an int.
constexpr int VBOX_RESULT_SESSION_LOCKED = static_cast<int>(0x80BB0007u);       // -2135228409
constexpr int VBOX_RESULT_SERVICE_UNREACHABLE = static_cast<int>(0x80080005u);  // -2146959355
constexpr int VBOX_RESULT_SERVICE_GONE = static_cast<int>(0x800706BAu);         // -2147023174
// No VBoxManage on the search path: VirtualBox is not installed (or not where it is looked for).
constexpr int VBOX_RESULT_TOOL_MISSING = -1003;
// NS_ERROR_FACTORY_NOT_REGISTERED: on Linux, with "Failed to create the VirtualBox object!", the
// service could not be reached (what 0x80080005 says on Windows).
constexpr int VBOX_RESULT_FACTORY_NOT_REGISTERED = static_cast<int>(0x80040154u);  // -2147221164

// Where the command trace goes: by default the files vbox_replay.txt and vbox_trace.txt in the
// current (slot) directory, each opened for appending at every record; a test or a fuzz target
// installs one that keeps them in memory.
struct VBM_TRACE {
    virtual ~VBM_TRACE() = default;
    // Appends `text` to the trace file `name`; one that cannot be opened is skipped silently.
    virtual void append(const char* name, const std::string& text) = 0;
};
extern SEAM<VBM_TRACE> vbm_trace_seam;

// Options of one `vbm_popen` call, combined with `|`.
enum VBM_OPTIONS : unsigned {
    VBM_QUIET = 0,           // no error report, transient failures only retried, no trace
    VBM_LOG_ERROR = 1,       // write the error report on final failure
    VBM_RETRY_FAILURES = 2,  // retry every failure, not only the two transient codes
    VBM_LOG_TRACE = 4,       // append every run to vbox_replay.txt and vbox_trace.txt
};
constexpr unsigned VBM_ALL = VBM_LOG_ERROR | VBM_RETRY_FAILURES | VBM_LOG_TRACE;

// `value` as one word for the shell: wrapped in double quotes, with a backslash before each
// double quote, backslash, dollar sign and backquote. A line feed stays literal inside the
// quotes. NUL bytes are dropped (no process argument can hold one).
std::string shell_quote(const std::string& value);

// Builds a VBoxManage argument text from `pattern`, a program constant: "%q" takes the next value
// and writes it as `shell_quote` does; "%n" takes the next value and writes it unchanged when it is
// non-empty and all decimal digits, otherwise as "%q"; "%%" writes "%". Every other character is
// copied. Missing values count as empty; surplus values are ignored.
// Example: vbm_command("modifyvm %q --cpus %n ", {"tavro_x", "2"}) == "modifyvm \"tavro_x\" --cpus
// 2 ".
std::string vbm_command(const char* pattern, std::initializer_list<std::string> values);

// The exact inverse of the quoting above: splits a command text into the words that a POSIX shell
// would pass to the program. Words are separated by blanks and tabs; a double-quoted part is taken
// literally, except that a backslash before a double quote, backslash, dollar sign or backquote
// stands for that character and a backslash before a line feed is dropped; "" is an empty word.
// Unquoted, only letters, digits and "-_.,:/=+@%" are allowed. Returns 0 with `words` set, or
// ERR_INVALID_PARAM (words untouched) for any text a shell would read differently: an
// unterminated quote, an unescaped "$" or "`" inside quotes, any other character outside them.
int split_command_words(const std::string& text, std::vector<std::string>& words);

// The kinds of command, each with its own bound on how long one run may take.
enum VBM_KIND {
    VBM_KIND_QUERY,          // --version, list, showvminfo, showhdinfo, debugvm, snapshot list
    VBM_KIND_CONFIGURATION,  // createvm, registervm, modifyvm, storage, bandwidth, controlvm ...
    VBM_KIND_SNAPSHOT,       // snapshots and what may move a whole memory image or disk: startvm,
                             // savestate, unregistervm, closemedium --delete; any unknown verb
    VBM_KIND_POWER_OFF,      // controlvm poweroff
};
// The kind of "VBoxManage -q ..." or of its argument text alone, from its verb.
VBM_KIND vbm_command_kind(const std::string& command);
// Seconds one run of that kind may take: 60 for a query, 120 for a configuration step or a
// power-off, 600 for a snapshot, each multiplied by VAMORIN_VBM_TIMEOUT_SCALE when that
// environment variable holds a positive number (read once; tests shorten the bounds with it).
double vbm_time_limit(VBM_KIND kind);

// The result code carried in a command's output: the hexadecimal number of the first line
// "Details: code NAME (0x...)", else the one after the first "(0x" (up to the next ")"); 0 when
// there is none or it does not parse; 0x800706BA whenever the output mentions
// "RPC_S_SERVER_UNAVAILABLE".
int extract_result_code(const std::string& output);

// True when a run's result says that the VirtualBox service could not be reached: 0x80080005
// (Windows), or 0x80040154 with "Failed to create the VirtualBox object!" (Linux). Both are
// transient and retried as the session lock is.
bool is_service_unreachable(int result, const std::string& output);

// Runs the command line `command` once through the installed COMMAND_RUNNER, without a shell and
// bounded by `vbm_time_limit` of its kind; `output` receives everything printed on standard
// output and standard error (emptied first; at most COMMAND_OUTPUT_LIMIT bytes, with a log line
// when cut). Returns the result code of `extract_result_code`. A tool that is missing or cannot be
// executed is, as a shell would report it, a run that printed "VBoxManage: <reason>" (logged);
// one that is missing altogether returns VBOX_RESULT_TOOL_MISSING, another carries no code.
// ERR_FOPEN (-108) with a log line when no process could be started (no pipe, no memory, an
// argument too long); ERR_TIMEOUT with a log line when it was still running at its bound and its
// process group was killed; ERR_INVALID_PARAM with a log line when the line does not split into
// arguments (see `split_command_words`).
int run_vboxmanage_once(const std::string& command, std::string& output);

// Runs of the tool tried by `run_vboxmanage_once` since the program started, retries included.
// The controller asks for the machine's state again after any command of its own.
uint64_t vbm_run_count();

// Runs the VBoxManage argument text `command` (built by `vbm_command`) as
// "VBoxManage -q " + command, retrying as follows: the session-lock and service-unreachable codes
// (see is_service_unreachable)
// are always retried, other failures only with VBM_RETRY_FAILURES; at most five retries, sleeping
// 1 s before the first and doubling for each further transient failure (1, 2, 4, 8, 16 s), else
// 1 s each. A run that hits its time bound (ERR_TIMEOUT), or finds no tool, is not retried. On
// return `command` holds the full command line, `output` the last run's output (with the notes
// block appended on a logged failure). `item` names the operation in the error report that
// VBM_LOG_ERROR writes to standard error on final failure. Returns the last result.
int vbm_popen(std::string& command, std::string& output, const char* item, unsigned options);

// `vbm_popen` for callers that need only the result: the output is discarded.
int vbm_run(std::string command, const char* item, unsigned options);
