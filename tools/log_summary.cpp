#include "tools/log_summary.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <unordered_set>

#include "tools/explain_report.h"
#include "tools/json_text.h"
#include "tools/log_text.h"
#include "tools/result_codes.h"

namespace {

using std::string_view;

// Lines of each kind kept per log: a guest that writes a million different lines costs no more.
constexpr size_t LINES_PER_LOG = 256;
// Bytes of a counted line.
constexpr size_t LINE_BYTES = 200;

bool starts_with(string_view s, string_view prefix) {
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

bool is_word_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The words that hold a digit as "#"; blanks at the ends dropped; made printable and bounded.
std::string normalized(string_view s) {
    size_t first = s.find_first_not_of(" \t");
    if (first == string_view::npos)
        return "";
    s = s.substr(first, s.find_last_not_of(" \t") - first + 1);
    char out[2 * LINE_BYTES];
    size_t n = 0;
    size_t i = 0;
    while (i < s.size() && n < sizeof out) {
        if (!is_word_byte(s[i])) {
            out[n++] = s[i++];
            continue;
        }
        size_t end = i;
        bool digit = false;
        for (; end < s.size() && is_word_byte(s[end]); ++end)
            digit = digit || (s[end] >= '0' && s[end] <= '9');
        if (digit) {
            out[n++] = '#';
        } else {
            size_t take = std::min(end - i, sizeof out - n);
            memcpy(out + n, s.data() + i, take);
            n += take;
        }
        i = end;
    }
    return shown_text(string_view(out, n), LINE_BYTES);
}

// A VM or service log line without its leading time ("00:00:03.329074 ").
string_view without_time(string_view s) {
    size_t i = 0;
    while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == ':' || s[i] == '.')) ++i;
    if (i > 0 && i < s.size() && s[i] == ' ')
        return s.substr(i + 1);
    return s;
}

// The lines of one log, each once, up to LINES_PER_LOG.
struct LINE_SET {
    std::vector<std::string>& lines;
    std::unordered_set<std::string> seen;
    void add(std::string line) {
        if (line.empty() || lines.size() >= LINES_PER_LOG)
            return;
        if (seen.insert(line).second)
            lines.push_back(std::move(line));
    }
};

// The error lines of a command's output, one per line feed.
void add_error_lines(LINE_SET& lines, string_view output) {
    static const TEXT_SET ERRORS{"error", "Error", "ERROR"};
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        if (end == string_view::npos)
            end = output.size();
        string_view line = output.substr(start, end - start);
        if (ERRORS.holds(line))
            lines.add(normalized(line));
        start = end + 1;
    }
}

std::string group_key(const DIAGNOSIS& d) {
    return std::to_string(d.kind) + '\t' + d.title + '\t' +
           (d.has_code ? std::to_string(d.code) : std::string());
}

std::vector<SUMMARY_LINE> top_lines(const std::unordered_map<std::string, size_t>& counts) {
    std::vector<SUMMARY_LINE> lines;
    for (const auto& c : counts) lines.push_back({c.first, c.second});
    std::sort(lines.begin(), lines.end(), [](const SUMMARY_LINE& a, const SUMMARY_LINE& b) {
        return a.logs != b.logs ? a.logs > b.logs : a.text < b.text;
    });
    if (lines.size() > SUMMARY_TOP_LINES)
        lines.resize(SUMMARY_TOP_LINES);
    return lines;
}

}  // namespace

void summary_lines(const JOB_LOG& log, const DIAGNOSIS& d, std::vector<std::string>& guest_lines,
                   std::vector<std::string>& hypervisor_lines) {
    LINE_SET guest{guest_lines, {}};
    LINE_SET hypervisor{hypervisor_lines, {}};
    // Signs of an error in the printed VM and service logs.
    static const TEXT_SET ERROR_SIGNS{
        "error",     "Error",      "ERROR",      "fail",          "Fail",      "VERR_",
        "Guru",      "unexpected", "Unexpected", "denied",        "cannot",    "Cannot",
        "could not", "Could not",  "not enough", "out of memory", "terminated"};
    if (log.runs.empty())
        return;
    const LOG_RUN& run = log.runs.back();
    enum { NO_SECTION, LOG_SECTION, TRACE_SECTION } section = NO_SECTION;
    for (int n = run.first_line; n <= run.last_line; ++n) {
        const LOG_LINE& line = log.lines[static_cast<size_t>(n - 1)];
        if (line.from_guest && !line.in_dump) {
            guest.add(normalized(line.message.substr(10)));
            continue;
        }
        if (!line.in_dump) {
            section = NO_SECTION;
            continue;
        }
        if (line.prefixed)
            continue;
        string_view t = line.text;
        size_t first = t.find_first_not_of(" \t");
        string_view head = first == string_view::npos ? string_view() : t.substr(first);
        if (head == "Hypervisor System Log:" || head == "VM Execution Log:") {
            section = LOG_SECTION;
        } else if (head == "VM Trace Log:") {
            section = TRACE_SECTION;  // the commands' records: the wrapper's probes fail by design
        } else if (section == LOG_SECTION && ERROR_SIGNS.holds(t)) {
            string_view m = without_time(t);
            if (starts_with(m, "Guest Log:"))
                guest.add(normalized(m.substr(10)));
            else
                hypervisor.add(normalized(m));
        }
    }
    if (!run.command_errors.empty())
        add_error_lines(hypervisor, run.command_errors.back().output);
    if (d.hidden_line)
        hypervisor.add(normalized(d.hidden_output));
}

void SUMMARY_BUILDER::add(uint64_t order, const std::string& name, JOB_LOG log) {
    DIAGNOSIS d = diagnose_job_log(log);
    ++logs_;
    bytes_ += log.text ? log.text->size() : 0;
    GROUP& g = groups_[group_key(d)];
    if (g.head.count++ == 0) {
        g.head.kind = d.kind;
        g.head.title = d.title;
        g.head.has_code = d.has_code;
        g.head.code = d.code;
        g.head.code_text = d.code_text;
        g.head.code_name = d.has_code ? result_code_name(d.code) : "";
        g.head.doc = d.doc;
    }
    g.first.emplace_back(order, name);
    if (g.first.size() > 2 * SUMMARY_FIRST_FILES) {
        std::sort(g.first.begin(), g.first.end());
        g.first.resize(SUMMARY_FIRST_FILES);
    }
    std::vector<std::string> guest;
    std::vector<std::string> hypervisor;
    summary_lines(log, d, guest, hypervisor);
    for (std::string& line : guest) ++g.guest[std::move(line)];
    for (std::string& line : hypervisor) ++g.hypervisor[std::move(line)];
    if (order < g.example_order) {
        g.example_order = order;
        g.head.example_name = name;
        g.head.example = std::move(d);
        g.head.example_log = std::move(log);
    }
}

void SUMMARY_BUILDER::add_unreadable(uint64_t order, const std::string& name,
                                     const std::string& why) {
    unreadable_.emplace_back(order, shown_text(name) + ": " + why);
}

void SUMMARY_BUILDER::merge(SUMMARY_BUILDER&& other) {
    logs_ += other.logs_;
    bytes_ += other.bytes_;
    for (auto& u : other.unreadable_) unreadable_.push_back(std::move(u));
    for (auto& entry : other.groups_) {
        GROUP& from = entry.second;
        auto found = groups_.find(entry.first);
        if (found == groups_.end()) {
            groups_.emplace(entry.first, std::move(from));
            continue;
        }
        GROUP& g = found->second;
        g.head.count += from.head.count;
        for (auto& f : from.first) g.first.push_back(std::move(f));
        for (auto& c : from.guest) g.guest[c.first] += c.second;
        for (auto& c : from.hypervisor) g.hypervisor[c.first] += c.second;
        if (from.example_order < g.example_order) {
            g.example_order = from.example_order;
            g.head.example_name = std::move(from.head.example_name);
            g.head.example = std::move(from.head.example);
            g.head.example_log = std::move(from.head.example_log);
        }
    }
    other.groups_.clear();
}

LOG_SUMMARY SUMMARY_BUILDER::finish() {
    LOG_SUMMARY s;
    s.logs = logs_;
    s.bytes = bytes_;
    std::vector<std::pair<uint64_t, SUMMARY_GROUP>> groups;
    for (auto& entry : groups_) {
        GROUP& g = entry.second;
        std::sort(g.first.begin(), g.first.end());
        for (size_t i = 0; i < g.first.size() && i < SUMMARY_FIRST_FILES; ++i)
            g.head.files.push_back(shown_text(g.first[i].second));
        g.head.guest_lines = top_lines(g.guest);
        g.head.hypervisor_lines = top_lines(g.hypervisor);
        groups.emplace_back(g.example_order, std::move(g.head));
    }
    std::sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) {
        return a.second.count != b.second.count ? a.second.count > b.second.count
                                                : a.first < b.first;
    });
    for (auto& g : groups) s.groups.push_back(std::move(g.second));
    std::sort(unreadable_.begin(), unreadable_.end());
    for (auto& u : unreadable_) s.unreadable.push_back(std::move(u.second));
    groups_.clear();
    return s;
}

namespace {

std::string format_share(size_t count, size_t total) {
    char buf[32];
    snprintf(buf, sizeof buf, "%.1f%%",
             total ? 100.0 * static_cast<double>(count) / static_cast<double>(total) : 0.0);
    return buf;
}

// "error: start failure" and the result code, for a group's heading.
std::string group_name(const SUMMARY_GROUP& g) {
    return ending_title(g.kind, g.title);
}

// A group's name with its result code's name, for its bar.
std::string bar_label(const SUMMARY_GROUP& g) {
    if (!g.has_code)
        return group_name(g);
    return group_name(g) + " (" + (g.code_name.empty() ? g.code_text : g.code_name) + ")";
}

std::string summary_heading(const LOG_SUMMARY& s) {
    char head[160];
    snprintf(head, sizeof head, "%zu logs (%.1f MB) in %zu groups", s.logs,
             static_cast<double>(s.bytes) / 1e6, s.groups.size());
    std::string text = head;
    if (!s.unreadable.empty())
        text += "; " + std::to_string(s.unreadable.size()) + " files could not be read";
    return text;
}

}  // namespace

std::string summary_text(const LOG_SUMMARY& s, const std::string& docs_dir) {
    char head[160];
    std::string text = summary_heading(s) + "\n";
    for (size_t i = 0; i < s.groups.size(); ++i) {
        const SUMMARY_GROUP& g = s.groups[i];
        snprintf(head, sizeof head, "%6zu  %6s  ", g.count, format_share(g.count, s.logs).c_str());
        text += "\n" + std::string(head) + group_name(g) + "\n";
        std::string indent(16, ' ');
        if (g.has_code)
            text += indent + "result code: " + g.code_text + "\n";
        text += indent + "read more:   " + document_location(g.doc, docs_dir) + "\n";
        text += indent + "files:       ";
        for (size_t f = 0; f < g.files.size(); ++f) text += (f ? ", " : "") + g.files[f];
        if (g.count > g.files.size())
            text += ", ... (" + std::to_string(g.count - g.files.size()) + " more)";
        text += "\n";
        for (const auto* lines : {&g.guest_lines, &g.hypervisor_lines}) {
            const char* label = lines == &g.guest_lines ? "guest log:   " : "hypervisor:  ";
            for (size_t l = 0; l < lines->size(); ++l) {
                snprintf(head, sizeof head, "%6zu logs  ", (*lines)[l].logs);
                text += indent + (l ? "             " : label) + head + (*lines)[l].text + "\n";
            }
        }
    }
    for (const std::string& u : s.unreadable) text += "unreadable: " + u + "\n";
    return text;
}

std::string summary_json(const LOG_SUMMARY& s, const std::string& docs_dir) {
    std::string json = "{\"logs\":" + std::to_string(s.logs) +
                       ",\"bytes\":" + std::to_string(s.bytes) + ",\"groups\":[";
    for (size_t i = 0; i < s.groups.size(); ++i) {
        const SUMMARY_GROUP& g = s.groups[i];
        char share[32];
        snprintf(share, sizeof share, "%.4f",
                 s.logs ? static_cast<double>(g.count) / static_cast<double>(s.logs) : 0.0);
        json += std::string(i ? "," : "") + "{\"ending\":" + json_string(ending_kind_name(g.kind)) +
                ",\"cause\":" + json_string(g.title) + ",\"count\":" + std::to_string(g.count) +
                ",\"share\":" + share;
        if (g.has_code)
            json += ",\"result_code\":" + std::to_string(g.code) +
                    ",\"result_code_name\":" + json_string(g.code_name) +
                    ",\"result_code_text\":" + json_string(g.code_text);
        json +=
            ",\"read_more\":" + json_string(document_location(g.doc, docs_dir)) + ",\"files\":[";
        for (size_t f = 0; f < g.files.size(); ++f)
            json += std::string(f ? "," : "") + json_string(g.files[f]);
        json += "]";
        for (const auto* lines : {&g.guest_lines, &g.hypervisor_lines}) {
            json += lines == &g.guest_lines ? ",\"guest_lines\":[" : ",\"hypervisor_lines\":[";
            for (size_t l = 0; l < lines->size(); ++l)
                json += std::string(l ? "," : "") + "{\"text\":" + json_string((*lines)[l].text) +
                        ",\"logs\":" + std::to_string((*lines)[l].logs) + "}";
            json += "]";
        }
        json += "}";
    }
    json += "],\"unreadable\":[";
    for (size_t u = 0; u < s.unreadable.size(); ++u)
        json += std::string(u ? "," : "") + json_string(s.unreadable[u]);
    return json + "]}\n";
}

std::string summary_html(const LOG_SUMMARY& s, const std::string& docs_dir) {
    // The labels' column as wide as the longest label needs (about 6.6 px a character).
    size_t longest = 0;
    for (const SUMMARY_GROUP& g : s.groups) longest = std::max(longest, bar_label(g).size());
    const double W = 960, ROW = 26;
    const double LABEL = std::min(560.0, 16 + 6.6 * static_cast<double>(longest));
    const double BAR = W - LABEL - 100;
    double height = 20 + ROW * static_cast<double>(std::max<size_t>(1, s.groups.size()));
    size_t largest = s.groups.empty() ? 1 : s.groups.front().count;
    char buf[512];
    snprintf(buf, sizeof buf,
             "<svg id=\"groups\" xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" "
             "height=\"%.0f\" viewBox=\"0 0 %.0f %.0f\" role=\"img\"><title>Logs per diagnosis"
             "</title>",
             W, height, W, height);
    std::string bars = buf;
    for (size_t i = 0; i < s.groups.size(); ++i) {
        const SUMMARY_GROUP& g = s.groups[i];
        double y = 10 + ROW * static_cast<double>(i);
        double width =
            std::max(1.0, BAR * static_cast<double>(g.count) / static_cast<double>(largest));
        snprintf(buf, sizeof buf,
                 "<a href=\"#group-%zu\"><text x=\"%.0f\" y=\"%.0f\" class=\"glabel\">", i + 1,
                 LABEL - 8, y + 15);
        bars += buf + html_escape(bar_label(g)) + "</text></a>";
        snprintf(buf, sizeof buf,
                 "<rect class=\"bar %s\" data-count=\"%zu\" x=\"%.0f\" y=\"%.0f\" width=\"%.1f\" "
                 "height=\"18\"><title>%zu logs</title></rect><text x=\"%.1f\" y=\"%.0f\" "
                 "class=\"gcount\">%zu (%s)</text>",
                 ending_class(g.kind), g.count, LABEL, y + 2, width, g.count, LABEL + width + 6,
                 y + 15, g.count, format_share(g.count, s.logs).c_str());
        bars += buf;
    }
    bars += "</svg>\n";

    std::string html =
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>vamorin-explain "
        "--summary</title><style>"
        "body{font-family:sans-serif;margin:24px;color:#222;max-width:1000px}"
        "h1{font-size:20px}h2{font-size:16px;margin-top:28px}h3{font-size:14px}"
        ".glabel{font-size:12px;text-anchor:end;fill:#1565c0}.gcount{font-size:12px}"
        ".e-finished{fill:#2e7d32;background:#2e7d32}.e-temporary{fill:#f9a825;background:#f9a825}"
        ".e-error{fill:#c62828;background:#c62828}.e-none{fill:#616161;background:#616161}"
        ".badge{padding:2px 8px;border-radius:4px;color:#fff}"
        "dl.diagnosis{display:grid;grid-template-columns:9em 1fr;gap:4px 12px}"
        "dl.diagnosis dt{font-weight:bold}dl.diagnosis dd{margin:0}"
        "table.lines{border-collapse:collapse;font-size:12px}"
        "table.lines td{border-bottom:1px solid #eee;padding:2px 8px;vertical-align:top}"
        "pre.context{background:#f5f5f5;padding:8px;overflow-x:auto;font-size:12px}"
        ".cause{font-weight:bold}.c-finished{background:#c8e6c9}.c-temporary{background:#ffe0b2}"
        ".c-error{background:#ffcdd2}.c-none{background:#e0e0e0}"
        ".hidden{background:#fff59d;font-weight:bold}"
        "</style></head><body>\n<h1>" +
        html_escape(summary_heading(s)) + "</h1>\n" + bars;
    for (size_t i = 0; i < s.groups.size(); ++i) {
        const SUMMARY_GROUP& g = s.groups[i];
        html += "<section class=\"group\" id=\"group-" + std::to_string(i + 1) + "\"><h2>" +
                html_escape(group_name(g)) + ": " + std::to_string(g.count) + " logs (" +
                format_share(g.count, s.logs) + ")</h2>\n";
        if (g.has_code)
            html += "<p>Result code <code>" + html_escape(g.code_text) + "</code>.</p>\n";
        html += "<p>First files: ";
        for (size_t f = 0; f < g.files.size(); ++f)
            html += std::string(f ? ", " : "") + "<code>" + html_escape(g.files[f]) + "</code>";
        html += "</p>\n";
        for (const auto* lines : {&g.guest_lines, &g.hypervisor_lines}) {
            if (lines->empty())
                continue;
            html += std::string("<h3>") +
                    (lines == &g.guest_lines ? "The guest's most common lines"
                                             : "The hypervisor's most common error lines") +
                    "</h3><table class=\"lines\">";
            for (const SUMMARY_LINE& l : *lines)
                html += "<tr><td>" + std::to_string(l.logs) + " logs</td><td><code>" +
                        html_escape(l.text) + "</code></td></tr>";
            html += "</table>\n";
        }
        std::string explained = diagnosis_html(g.example_log, g.example, docs_dir);
        const std::string id = "id=\"diagnosis\"";
        size_t at = explained.find(id);
        if (at != std::string::npos)
            explained.replace(at, id.size(), "id=\"diagnosis-" + std::to_string(i + 1) + "\"");
        html += "<h3>Example: <code>" + html_escape(shown_text(g.example_name)) + "</code></h3>\n" +
                explained + "</section>\n";
    }
    if (!s.unreadable.empty()) {
        html += "<h2>Files that could not be read</h2><ul>";
        for (const std::string& u : s.unreadable) html += "<li>" + html_escape(u) + "</li>";
        html += "</ul>\n";
    }
    return html + "</body></html>\n";
}
