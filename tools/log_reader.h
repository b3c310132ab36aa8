#pragma once
// Reads a job's stderr.txt for vamorin-explain: its lines with their prefixes taken apart, the
// runs of the wrapper it holds (every restart of the job appends one), and in each run the events
// an admin follows (start, VM states, checkpoints, trickles, requests, errors, the ending) and
// the time samples of the status lines. Pure functions, any thread.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// The lines' texts are views into the file's text that their JOB_LOG holds.
struct LOG_LINE {
    int number = 0;            // 1-based line number in the file
    std::string_view text;     // the whole line, without its line feed
    bool prefixed = false;     // begins with the driver's or the runtime's log prefix
    bool runtime = false;      // the runtime's prefix (time of day only)
    int pid = 0;               // from the prefix; 0 when not prefixed
    double clock = -1;         // seconds, comparable across the file; -1 when the line has no time
    std::string_view message;  // after the prefix and its blank; the whole text when not prefixed
    bool in_dump = false;      // inside a block of printed failure logs (the hypervisor's own logs)
    bool from_guest = false;   // a line the guest wrote, relayed as "Guest Log: ...": never the
                               // wrapper's own word on anything
};

enum LOG_EVENT_KIND {
    EVENT_START,        // "vamorin (...): starting"
    EVENT_CREATED,      // the VM was created or registered again
    EVENT_RESTORED,     // rolled back to its checkpoint snapshot
    EVENT_VM_STARTED,   // "Successfully started VM."
    EVENT_STATE,        // a VM state change; `state` holds the new state
    EVENT_CHECKPOINT,   // "Checkpoint completed."
    EVENT_TRICKLE,      // a trickle-up message went out
    EVENT_PREFERENCES,  // the client's preferences were applied again
    EVENT_NETWORK,      // network access switched; `state` is "off" or "on"
    EVENT_POWER_OFF,    // "Powering off VM."
    EVENT_REMOVED,      // "Deregistering VM."
    EVENT_PROBLEM,      // an ERROR, WARNING or NOTE line, or a failed command
    EVENT_FINISH,       // "called tavro_finish(N)"
    EVENT_CRASH,        // a signal line and a stack trace
};

struct LOG_EVENT {
    LOG_EVENT_KIND kind = EVENT_START;
    int line = 0;       // line number of the line that shows it
    double clock = -1;  // its time (LOG_LINE::clock)
    std::string state;  // EVENT_STATE: the new state; EVENT_NETWORK: "on" or "off"
    std::string text;   // the line's message
};

// A "Status Report:" block: what the wrapper logs every 6000 s of job time.
struct LOG_SAMPLE {
    double clock = -1;
    double elapsed = -1;  // seconds of job time; -1 when not in the block
    double cpu = -1;      // CPU seconds
    double duration = 0;  // the job's duration; 0 when none
};

// A failed command as the wrapper reports it: "Error in <item> for VM: <code>" with the command
// and its output below it.
struct LOG_COMMAND_ERROR {
    int line = 0;
    std::string item;
    int code = 0;
    std::string command;
    std::string output;  // the tool's output lines, joined by line feeds
};

// A record of the printed command trace: a command the hypervisor tool ran.
struct LOG_TRACE_ENTRY {
    int line = 0;  // of its "Command:" line
    std::string command;
    int code = 0;  // the "Exit Code:" line, the result the wrapper took from the output
    std::string output;
    int output_line = 0;  // line number of the output's first line; 0 when there is none
};

struct LOG_RUN {
    int pid = 0;
    int first_line = 0;  // line numbers of the run's first and last line
    int last_line = 0;
    double start_clock = -1;  // times of its first and last timed line
    double end_clock = -1;
    std::string started_at;  // "YYYY-MM-DD HH:MM:SS" of its first driver line, when there is one
    std::string version;     // from the banner
    std::vector<LOG_EVENT> events;
    std::vector<LOG_SAMPLE> samples;
    std::vector<LOG_COMMAND_ERROR> command_errors;
    std::vector<LOG_TRACE_ENTRY> trace;  // the printed trace, when the logs were printed
};

struct JOB_LOG {
    std::shared_ptr<const std::string> text;  // the file's text, which the lines view
    std::vector<LOG_LINE> lines;
    std::vector<LOG_RUN> runs;  // in file order; empty for a file without prefixed lines
};

// Reads the text of a stderr.txt. A run begins at a prefixed line of another process id, or at a
// second banner of the same one. Lines that begin with the time of day only, before the first
// dated line, take that line's date.
JOB_LOG read_job_log(std::string text);

// The lines of `run` that belong to it (continuation lines included), for rules that search it.
// WITH_DUMPS includes the printed hypervisor logs.
enum DUMPS { WITHOUT_DUMPS, WITH_DUMPS };
std::vector<const LOG_LINE*> run_lines(const JOB_LOG& log, const LOG_RUN& run, DUMPS dumps);
