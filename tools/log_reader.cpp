#include "tools/log_reader.h"

#include <cstdlib>
#include <cstring>

namespace {

bool digits_at(const std::string& s, size_t at, size_t count) {
    if (at + count > s.size())
        return false;
    for (size_t i = at; i < at + count; ++i) {
        if (s[i] < '0' || s[i] > '9')
            return false;
    }
    return true;
}

int number_at(const std::string& s, size_t at, size_t count) {
    return atoi(s.substr(at, count).c_str());
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
long days_from_civil(int y, int m, int d) {
    y -= m <= 2;
    const long era = (y >= 0 ? y : y - 399) / 400;
    const long yoe = y - era * 400;
    const long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// "HH:MM:SS (PID):" at `at`; fills the time of day and the pid and returns the prefix's length,
// or 0 when there is none.
size_t time_prefix(const std::string& s, size_t at, int& seconds, int& pid) {
    if (!digits_at(s, at, 2) || s.compare(at + 2, 1, ":") || !digits_at(s, at + 3, 2) ||
        s.compare(at + 5, 1, ":") || !digits_at(s, at + 6, 2) || s.compare(at + 8, 2, " ("))
        return 0;
    size_t close = s.find("):", at + 10);
    if (close == std::string::npos || close == at + 10 || !digits_at(s, at + 10, close - at - 10))
        return 0;
    seconds = number_at(s, at, 2) * 3600 + number_at(s, at + 3, 2) * 60 + number_at(s, at + 6, 2);
    pid = atoi(s.substr(at + 10, close - at - 10).c_str());
    return close + 2 - at;
}

bool starts_with(const std::string& s, const char* prefix) {
    return s.compare(0, strlen(prefix), prefix) == 0;
}

bool contains(const std::string& s, const char* text) {
    return s.find(text) != std::string::npos;
}

std::string trimmed(const std::string& s) {
    size_t first = s.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return "";
    return s.substr(first, s.find_last_not_of(" \t\r") - first + 1);
}

// Splits the text into lines and takes their prefixes apart.
void split_lines(const std::string& text, JOB_LOG& log) {
    long day = 0;
    double last_clock = -1;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        LOG_LINE line;
        line.number = static_cast<int>(log.lines.size()) + 1;
        line.text = text.substr(start, end - start);
        if (!line.text.empty() && line.text.back() == '\r')
            line.text.pop_back();
        start = end + 1;
        int seconds = 0;
        size_t length = 0;
        const std::string& s = line.text;
        if (digits_at(s, 0, 4) && s.compare(4, 1, "-") == 0 && digits_at(s, 5, 2) &&
            s.compare(7, 1, "-") == 0 && digits_at(s, 8, 2) && s.compare(10, 1, " ") == 0) {
            length = time_prefix(s, 11, seconds, line.pid);
            if (length) {
                length += 11;
                day = days_from_civil(number_at(s, 0, 4), number_at(s, 5, 2), number_at(s, 8, 2));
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
                line.message.erase(0, 1);
        } else {
            line.message = s;
        }
        log.lines.push_back(line);
    }
}

// Marks the printed failure logs: from "Hypervisor System Log:" to the next prefixed line that
// carries a message (the trace inside has prefix-only lines of its own).
void mark_dumps(JOB_LOG& log) {
    bool in_dump = false;
    for (LOG_LINE& line : log.lines) {
        if (!line.prefixed && trimmed(line.text) == "Hypervisor System Log:")
            in_dump = true;
        else if (line.prefixed && !line.message.empty())
            in_dump = false;
        line.in_dump = in_dump;
    }
}

void split_runs(JOB_LOG& log) {
    LOG_RUN* run = nullptr;
    for (const LOG_LINE& line : log.lines) {
        bool banner = line.prefixed && !line.in_dump && starts_with(line.message, "vamorin (") &&
                      contains(line.message, "): starting");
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
            run->version = line.message.substr(open + 1, line.message.find(')') - open - 1);
        }
        if (run->started_at.empty() && line.prefixed && !line.runtime)
            run->started_at = line.text.substr(0, 19);
    }
}

bool is_problem(const std::string& m) {
    if (contains(m, "Stale VirtualBox"))
        return false;  // every run without an earlier VM log says so
    return starts_with(m, "ERROR") || starts_with(m, "WARNING") || starts_with(m, "NOTE") ||
           starts_with(m, "Error in ") || contains(m, "failed") || contains(m, "Premature") ||
           contains(m, "Could not") || contains(m, "Invalid") || contains(m, "Incompatible") ||
           contains(m, "can't") || contains(m, "Can't") || contains(m, "did not") ||
           contains(m, "no longer") || contains(m, "refused") || contains(m, "not read") ||
           contains(m, "removed unread") || starts_with(m, "vbm_popen");
}

// The event a prefixed line shows, if any.
bool event_of(const LOG_LINE& line, LOG_EVENT& event) {
    const std::string& m = line.message;
    struct MARK {
        const char* text;
        bool at_start;
        LOG_EVENT_KIND kind;
        const char* state;
    };
    static const MARK MARKS[] = {
        {"): starting", false, EVENT_START, ""},
        {"Create VM.", true, EVENT_CREATED, ""},
        {"Register VM.", true, EVENT_CREATED, ""},
        {"Restore completed.", true, EVENT_RESTORED, ""},
        {"Successfully started VM.", true, EVENT_VM_STARTED, ""},
        {"VM state change detected.", true, EVENT_STATE, ""},
        {"Checkpoint completed.", true, EVENT_CHECKPOINT, ""},
        {"Status Report: Trickle-Up Event.", true, EVENT_TRICKLE, ""},
        {"Preference change detected", true, EVENT_PREFERENCES, ""},
        {"Disabling network access for VM.", true, EVENT_NETWORK, "off"},
        {"Enabling network access for VM.", true, EVENT_NETWORK, "on"},
        {"Powering off VM.", true, EVENT_POWER_OFF, ""},
        {"Deregistering VM.", true, EVENT_REMOVED, ""},
        {"called tavro_finish(", true, EVENT_FINISH, ""},
    };
    for (const MARK& mark : MARKS) {
        if (mark.at_start ? starts_with(m, mark.text) : contains(m, mark.text)) {
            event.kind = mark.kind;
            event.state = mark.state;
            if (mark.kind == EVENT_STATE) {
                size_t at = m.find("new = '");
                if (at != std::string::npos)
                    event.state = m.substr(at + 7, m.find('\'', at + 7) - at - 7);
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

double quoted_number(const std::string& m) {
    size_t at = m.find('\'');
    return at == std::string::npos ? -1 : atof(m.c_str() + at + 1);
}

void read_status_report(const LOG_LINE& line, LOG_RUN& run, LOG_SAMPLE& pending) {
    const std::string& m = line.message;
    if (!starts_with(m, "Status Report: "))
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

// "Error in <item> for VM: <code>" with "Command:" (or "Arguments:") and "Output:" below.
size_t read_command_error(const JOB_LOG& log, size_t i, LOG_RUN& run) {
    const LOG_LINE& line = log.lines[i];
    const std::string& m = line.message;
    size_t for_vm = m.find(" for VM: ");
    if (!starts_with(m, "Error in ") || for_vm == std::string::npos)
        return i;
    LOG_COMMAND_ERROR error;
    error.line = line.number;
    error.item = m.substr(9, for_vm - 9);
    error.code = static_cast<int>(strtol(m.c_str() + for_vm + 9, nullptr, 10));
    size_t j = i + 1;
    bool in_output = false;
    for (; j < log.lines.size() && !log.lines[j].prefixed; ++j) {
        const std::string& t = log.lines[j].text;
        if (!in_output && (t == "Command:" || t == "Arguments:")) {
            if (j + 1 < log.lines.size() && !log.lines[j + 1].prefixed)
                error.command = log.lines[++j].text;
        } else if (!in_output && t == "Output:") {
            in_output = true;
        } else if (in_output && !t.empty()) {
            error.output += (error.output.empty() ? "" : "\n") + t;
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
        const std::string& t = line.text;
        if (starts_with(t, "Command: ")) {
            run.trace.emplace_back();
            entry = &run.trace.back();
            entry->line = line.number;
            entry->command = t.substr(9);
            in_output = false;
        } else if (entry && starts_with(t, "Exit Code: ") && !in_output) {
            entry->code = static_cast<int>(strtol(t.c_str() + 11, nullptr, 10));
        } else if (entry && t == "Output:" && !in_output) {
            in_output = true;
        } else if (entry && in_output && !trimmed(t).empty()) {
            entry->output += (entry->output.empty() ? "" : "\n") + t;
        }
    }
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
        event.text = line.message;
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
                event.text = trimmed(line.text);
                event.clock = run.end_clock;
                run.events.push_back(event);
            }
            continue;
        }
        read_status_report(line, run, pending);
        if (event_of(line, event))
            run.events.push_back(event);
        i = read_command_error(log, i, run);
    }
}

}  // namespace

JOB_LOG read_job_log(const std::string& text) {
    JOB_LOG log;
    split_lines(text, log);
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
