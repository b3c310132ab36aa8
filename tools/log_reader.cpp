#include "tools/log_reader.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "tools/log_text.h"

namespace {

using std::string_view;

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool digits_at(string_view s, size_t at, size_t count) {
    if (at + count > s.size())
        return false;
    for (size_t i = at; i < at + count; ++i) {
        if (!is_digit(s[i]))
            return false;
    }
    return true;
}

// The number of `count` digits at `at` (checked by digits_at before).
int number_at(string_view s, size_t at, size_t count) {
    int n = 0;
    for (size_t i = at; i < at + count; ++i) n = n * 10 + (s[i] - '0');
    return n;
}

bool char_at(string_view s, size_t at, char c) {
    return at < s.size() && s[at] == c;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
long days_from_civil(int y, int m, int d) {
    // January and February count as the last months of the year before, which puts the leap day at
    // the end of the year and keeps the month lengths regular. 1970-01-01 becomes year 1969: era
    // 4, yoe 369, doy 306, doe 135080, and 584388 + 135080 - 719468 gives 0.
    y -= m <= 2;
    // Rounds down for negative years too, where plain division would round toward zero.
    const long era = (y >= 0 ? y : y - 399) / 400;
    const long yoe = y - era * 400;
    const long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// "HH:MM:SS (PID):" at `at`; fills the time of day and the pid and returns the prefix's length,
// or 0 when there is none.
size_t time_prefix(string_view s, size_t at, int& seconds, int& pid) {
    if (!digits_at(s, at, 2) || !char_at(s, at + 2, ':') || !digits_at(s, at + 3, 2) ||
        !char_at(s, at + 5, ':') || !digits_at(s, at + 6, 2) || !char_at(s, at + 8, ' ') ||
        !char_at(s, at + 9, '('))
        return 0;
    size_t close = at + 10;
    while (close < s.size() && is_digit(s[close]) && close < at + 20) ++close;  // a pid's digits
    if (close == at + 10 || !char_at(s, close, ')') || !char_at(s, close + 1, ':'))
        return 0;
    seconds = number_at(s, at, 2) * 3600 + number_at(s, at + 3, 2) * 60 + number_at(s, at + 6, 2);
    int64_t value = 0;  // at most ten digits
    for (size_t i = at + 10; i < close; ++i) value = value * 10 + (s[i] - '0');
    pid = static_cast<int>(std::min<int64_t>(value, INT32_MAX));
    return close + 2 - at;
}

bool starts_with(string_view s, string_view prefix) {
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

bool contains(string_view s, string_view text) {
    return s.find(text) != string_view::npos;
}

string_view trimmed(string_view s) {
    size_t first = s.find_first_not_of(" \t\r");
    if (first == string_view::npos)
        return {};
    return s.substr(first, s.find_last_not_of(" \t\r") - first + 1);
}

// Splits the text into lines and takes their prefixes apart.
void split_lines(string_view text, JOB_LOG& log) {
    long day = 0;
    double last_clock = -1;
    size_t first_dated = 0;  // lines before the first dated one have no day yet
    long leading_days = 0;   // midnights those lines passed
    bool dated = false;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == string_view::npos)
            end = text.size();
        LOG_LINE line;
        line.number = static_cast<int>(log.lines.size()) + 1;
        line.text = text.substr(start, end - start);
        if (!line.text.empty() && line.text.back() == '\r')
            line.text.remove_suffix(1);
        start = end + 1;
        int seconds = 0;
        size_t length = 0;
        string_view s = line.text;
        if (digits_at(s, 0, 4) && char_at(s, 4, '-') && digits_at(s, 5, 2) && char_at(s, 7, '-') &&
            digits_at(s, 8, 2) && char_at(s, 10, ' ')) {
            length = time_prefix(s, 11, seconds, line.pid);
            if (length) {
                length += 11;
                if (!dated)
                    leading_days = day;
                day = days_from_civil(number_at(s, 0, 4), number_at(s, 5, 2), number_at(s, 8, 2));
                if (!dated)
                    first_dated = log.lines.size();
                dated = true;
            }
        } else {
            length = time_prefix(s, 0, seconds, line.pid);
            line.runtime = length != 0;
        }
        if (length) {
            line.prefixed = true;
            line.clock = static_cast<double>(day) * 86400 + seconds;
            // A runtime line has no date: past midnight its time of day starts again.
            if (line.runtime && last_clock >= 0 && line.clock < last_clock - 43200) {
                ++day;
                line.clock += 86400;
            }
            last_clock = line.clock;
            line.message = s.substr(length);
            if (!line.message.empty() && line.message[0] == ' ')
                line.message.remove_prefix(1);
        } else {
            line.message = s;
        }
        log.lines.push_back(line);
    }
    if (!dated)
        return;
    // The time-only lines before the first dated line: on that line's day, or on the day before
    // when their time of day is well after it (the runtime wrote them before midnight).
    const LOG_LINE& anchor = log.lines[first_dated];
    double shift = (std::floor(anchor.clock / 86400) - static_cast<double>(leading_days)) * 86400;
    for (size_t i = 0; i < first_dated; ++i) {
        LOG_LINE& line = log.lines[i];
        if (line.clock < 0)
            continue;
        line.clock += shift;
        if (line.clock > anchor.clock + 43200)
            line.clock -= 86400;
    }
}

// Marks the printed failure logs: from "Hypervisor System Log:" to the next prefixed line that
// carries a message (the trace inside has prefix-only lines of its own), and the guest's lines.
void mark_dumps(JOB_LOG& log) {
    bool in_dump = false;
    for (LOG_LINE& line : log.lines) {
        if (!line.prefixed && trimmed(line.text) == "Hypervisor System Log:")
            in_dump = true;
        else if (line.prefixed && !line.message.empty())
            in_dump = false;
        line.in_dump = in_dump;
        line.from_guest = line.prefixed && starts_with(line.message, "Guest Log:");
    }
}

const string_view BANNER = "vamorin (";
const string_view BANNER_END = "): starting";

bool is_banner(const LOG_LINE& line) {
    return line.prefixed && !line.in_dump && !line.message.empty() && line.message[0] == 'v' &&
           starts_with(line.message, BANNER) && contains(line.message, BANNER_END);
}

void split_runs(JOB_LOG& log) {
    LOG_RUN* run = nullptr;
    for (const LOG_LINE& line : log.lines) {
        bool banner = is_banner(line);
        bool new_process = line.prefixed && !line.in_dump && run && line.pid != run->pid;
        bool second_banner = banner && run && !run->version.empty();
        if ((line.prefixed && !line.in_dump && !run) || new_process || second_banner) {
            log.runs.emplace_back();
            run = &log.runs.back();
            run->pid = line.pid;
            run->first_line = line.number;
        }
        if (!run)
            continue;
        run->last_line = line.number;
        if (line.clock >= 0 && !line.in_dump) {
            if (run->start_clock < 0)
                run->start_clock = line.clock;
            run->end_clock = line.clock;
        }
        if (banner) {
            size_t open = line.message.find('(');
            run->version =
                std::string(line.message.substr(open + 1, line.message.find(')') - open - 1));
        }
        if (run->started_at.empty() && line.prefixed && !line.runtime)
            run->started_at = std::string(line.text.substr(0, 19));
    }
}

bool is_problem(string_view m) {
    // Texts that make a line a problem wherever they occur in it.
    static const TEXT_SET PROBLEM_TEXTS{
        "failed", "Premature", "Could not", "Invalid", "Incompatible", "can't",
        "Can't",  "did not",   "no longer", "refused", "not read",     "removed unread",
    };
    static const TEXT_SET STALE{"Stale VirtualBox"};
    if (STALE.holds(m))
        return false;  // every run without an earlier VM log says so
    // The guest's normal power-off: the state change line that follows says it as well.
    if (m[0] == 'V' && starts_with(m, "VM is no longer is a running state.") &&
        contains(m, "'poweroff'"))
        return false;
    switch (m[0]) {
        case 'E':
            if (starts_with(m, "ERROR") || starts_with(m, "Error in "))
                return true;
            break;
        case 'W':
            // "Warning: 'FILE' is written, but its folder could not be flushed to disk"
            if (starts_with(m, "WARNING") || starts_with(m, "Warning:"))
                return true;
            break;
        case 'T':
            // A client that leaves its trickle files.
            if (starts_with(m, "The previous trickle_up.xml was still in place"))
                return true;
            break;
        case 'N':
            if (starts_with(m, "NOTE"))
                return true;
            break;
        case 'v':
            if (starts_with(m, "vbm_popen"))
                return true;
            break;
        default:
            break;
    }
    return PROBLEM_TEXTS.holds(m);
}

struct MARK {
    string_view text;  // at the start of the message
    LOG_EVENT_KIND kind;
    const char* state;
};

const MARK MARKS[] = {
    {"Create VM.", EVENT_CREATED, ""},
    {"Register VM.", EVENT_CREATED, ""},
    {"Restore completed.", EVENT_RESTORED, ""},
    {"Successfully started VM.", EVENT_VM_STARTED, ""},
    {"VM state change detected.", EVENT_STATE, ""},
    {"Checkpoint completed.", EVENT_CHECKPOINT, ""},
    {"Status Report: Trickle-Up Event.", EVENT_TRICKLE, ""},
    {"Trickle-up sent: ", EVENT_TRICKLE, ""},
    {"Preference change detected", EVENT_PREFERENCES, ""},
    {"Disabling network access for VM.", EVENT_NETWORK, "off"},
    {"Enabling network access for VM.", EVENT_NETWORK, "on"},
    {"Powering off VM.", EVENT_POWER_OFF, ""},
    {"Deregistering VM.", EVENT_REMOVED, ""},
    {"called tavro_finish(", EVENT_FINISH, ""},
    {"Temporary exit: the client runs the job again in ", EVENT_TEMPORARY_EXIT, ""},
};

// The marks by the first byte of their text: a line is held against the few that can match.
struct MARKS_BY_BYTE {
    std::vector<const MARK*> of[256];
    MARKS_BY_BYTE() {
        for (const MARK& mark : MARKS)
            of[static_cast<unsigned char>(mark.text[0])].push_back(&mark);
    }
};

// The event a prefixed line shows, if any.
bool event_of(const LOG_LINE& line, LOG_EVENT& event) {
    static const MARKS_BY_BYTE BY_BYTE;
    string_view m = line.message;
    if (line.from_guest || m.empty())
        return false;
    if (is_banner(line)) {
        event.kind = EVENT_START;
        return true;
    }
    for (const MARK* mark : BY_BYTE.of[static_cast<unsigned char>(m[0])]) {
        if (starts_with(m, mark->text)) {
            event.kind = mark->kind;
            event.state = mark->state;
            if (mark->kind == EVENT_STATE) {
                size_t at = m.find("new = '");
                if (at != string_view::npos)
                    event.state = std::string(m.substr(at + 7, m.find('\'', at + 7) - at - 7));
            }
            return true;
        }
    }
    if (is_problem(m)) {
        event.kind = EVENT_PROBLEM;
        return true;
    }
    return false;
}

double quoted_number(string_view m) {
    size_t at = m.find('\'');
    if (at == string_view::npos)
        return -1;
    size_t end = m.find('\'', at + 1);
    return atof(
        std::string(m.substr(at + 1, end == string_view::npos ? 32 : end - at - 1)).c_str());
}

void read_status_report(const LOG_LINE& line, LOG_RUN& run, LOG_SAMPLE& pending) {
    string_view m = line.message;
    if (m.empty() || m[0] != 'S' || !starts_with(m, "Status Report: "))
        return;
    pending.clock = line.clock;
    if (starts_with(m, "Status Report: Job Duration:")) {
        pending.duration = quoted_number(m);
    } else if (starts_with(m, "Status Report: Elapsed Time:")) {
        pending.elapsed = quoted_number(m);
    } else if (starts_with(m, "Status Report: CPU Time:")) {
        pending.cpu = quoted_number(m);
        run.samples.push_back(pending);  // the last line of each block
        pending = LOG_SAMPLE();
    }
}

int code_at(string_view s, size_t at) {
    return static_cast<int>(strtol(std::string(s.substr(at, 24)).c_str(), nullptr, 10));
}

// "Error in <item> for VM: <code>" with "Command:" (or "Arguments:") and "Output:" below.
size_t read_command_error(const JOB_LOG& log, size_t i, LOG_RUN& run) {
    const LOG_LINE& line = log.lines[i];
    string_view m = line.message;
    if (m.empty() || m[0] != 'E' || !starts_with(m, "Error in "))
        return i;
    size_t for_vm = m.find(" for VM: ");
    if (for_vm == string_view::npos)
        return i;
    LOG_COMMAND_ERROR error;
    error.line = line.number;
    error.item = std::string(m.substr(9, for_vm - 9));
    error.code = code_at(m, for_vm + 9);
    size_t j = i + 1;
    bool in_output = false;
    for (; j < log.lines.size() && !log.lines[j].prefixed; ++j) {
        string_view t = log.lines[j].text;
        if (!in_output && (t == "Command:" || t == "Arguments:")) {
            if (j + 1 < log.lines.size() && !log.lines[j + 1].prefixed)
                error.command = std::string(log.lines[++j].text);
        } else if (!in_output && t == "Output:") {
            in_output = true;
        } else if (in_output && !t.empty()) {
            error.output += (error.output.empty() ? "" : "\n") + std::string(t);
        }
    }
    run.command_errors.push_back(error);
    return j - 1;
}

// The printed command trace: records of "Command:", "Exit Code:", "Output:" and output lines.
void read_trace(const JOB_LOG& log, size_t from, size_t to, LOG_RUN& run) {
    LOG_TRACE_ENTRY* entry = nullptr;
    bool in_output = false;
    for (size_t i = from; i < to; ++i) {
        const LOG_LINE& line = log.lines[i];
        if (line.prefixed) {
            entry = nullptr;  // the prefix line of the next record
            continue;
        }
        string_view t = line.text;
        if (starts_with(t, "Command: ")) {
            run.trace.emplace_back();
            entry = &run.trace.back();
            entry->line = line.number;
            entry->command = std::string(t.substr(9));
            in_output = false;
        } else if (entry && starts_with(t, "Exit Code: ") && !in_output) {
            entry->code = code_at(t, 11);
        } else if (entry && t == "Output:" && !in_output) {
            in_output = true;
        } else if (entry && in_output && !trimmed(t).empty()) {
            if (entry->output.empty())
                entry->output_line = line.number;
            entry->output += (entry->output.empty() ? "" : "\n") + std::string(t);
        }
    }
}

// The VM process's end is a problem only where the machine did not go off as asked or as the guest
// chose: after a power-off ("Powering off VM.") or before the state change to 'poweroff' it is
// the normal way down, and no event of its own.
void drop_routine_process_ends(LOG_RUN& run) {
    const string_view GONE = "Status Report: virtualbox/vboxheadless is no longer running.";
    std::vector<LOG_EVENT> kept;
    for (size_t i = 0; i < run.events.size(); ++i) {
        const LOG_EVENT& e = run.events[i];
        if (e.kind == EVENT_PROBLEM && e.text == GONE) {
            bool after_power_off = !kept.empty() && kept.back().kind == EVENT_POWER_OFF;
            const LOG_EVENT* next_state = nullptr;
            for (size_t j = i + 1; j < run.events.size() && !next_state; ++j) {
                if (run.events[j].kind == EVENT_STATE)
                    next_state = &run.events[j];
            }
            if (after_power_off || (next_state && next_state->state == "poweroff"))
                continue;
        }
        kept.push_back(e);
    }
    run.events = std::move(kept);
}

void read_run(const JOB_LOG& log, LOG_RUN& run) {
    LOG_SAMPLE pending;
    size_t trace_from = 0;
    for (size_t i = static_cast<size_t>(run.first_line - 1); i < static_cast<size_t>(run.last_line);
         ++i) {
        const LOG_LINE& line = log.lines[i];
        if (line.in_dump) {
            if (trimmed(line.text) == "VM Trace Log:")
                trace_from = i + 1;
            bool dump_ends = i + 1 >= log.lines.size() || !log.lines[i + 1].in_dump;
            if (trace_from && dump_ends) {
                read_trace(log, trace_from, i + 1, run);
                trace_from = 0;
            }
            continue;
        }
        LOG_EVENT event;
        event.line = line.number;
        event.clock = line.clock;
        if (!line.prefixed) {
            // A crash: the signal's line, then "Stack trace (N frames):".
            bool crash = starts_with(line.text, "SIG") && contains(line.text, ": ") &&
                         i + 1 < log.lines.size() &&
                         starts_with(log.lines[i + 1].text, "Stack trace (");
            // A note printed below a prefix-only line.
            bool note = i > 0 && log.lines[i - 1].prefixed && log.lines[i - 1].message.empty() &&
                        !trimmed(line.text).empty();
            if (crash || note) {
                event.kind = crash ? EVENT_CRASH : EVENT_PROBLEM;
                event.text = std::string(trimmed(line.text));
                event.clock = run.end_clock;
                run.events.push_back(event);
            }
            continue;
        }
        read_status_report(line, run, pending);
        if (event_of(line, event)) {
            event.text = std::string(line.message);
            // The periodic trickle's status line and the line of the message sent are one
            // trickle: the latter, with its variety and size, stands for both.
            if (event.kind == EVENT_TRICKLE && !run.events.empty() &&
                run.events.back().kind == EVENT_TRICKLE &&
                starts_with(run.events.back().text, "Status Report: ") &&
                starts_with(event.text, "Trickle-up sent: "))
                run.events.pop_back();
            run.events.push_back(event);
        }
        i = read_command_error(log, i, run);
    }
    drop_routine_process_ends(run);
}

}  // namespace

JOB_LOG read_job_log(std::string text) {
    JOB_LOG log;
    log.text = std::make_shared<const std::string>(std::move(text));
    split_lines(*log.text, log);
    mark_dumps(log);
    split_runs(log);
    for (LOG_RUN& run : log.runs) read_run(log, run);
    return log;
}

std::vector<const LOG_LINE*> run_lines(const JOB_LOG& log, const LOG_RUN& run, DUMPS dumps) {
    std::vector<const LOG_LINE*> lines;
    for (int n = run.first_line; n <= run.last_line; ++n) {
        const LOG_LINE& line = log.lines[static_cast<size_t>(n - 1)];
        if (dumps == WITH_DUMPS || !line.in_dump)
            lines.push_back(&line);
    }
    return lines;
}
