#include "tools/explain_report.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <vector>

namespace {

const char* event_label(const LOG_EVENT& e) {
    switch (e.kind) {
        case EVENT_START:
            return "start";
        case EVENT_CREATED:
            return e.text.compare(0, 8, "Register") == 0 ? "VM registered" : "VM created";
        case EVENT_RESTORED:
            return "restored from checkpoint";
        case EVENT_VM_STARTED:
            return "VM started";
        case EVENT_STATE:
            return "VM state";
        case EVENT_CHECKPOINT:
            return "checkpoint";
        case EVENT_TRICKLE:
            return "trickle-up";
        case EVENT_PREFERENCES:
            return "preferences applied";
        case EVENT_NETWORK:
            return "network";
        case EVENT_POWER_OFF:
            return "power off";
        case EVENT_REMOVED:
            return "VM removed";
        case EVENT_PROBLEM:
            return "problem";
        case EVENT_FINISH:
            return "finish";
        case EVENT_CRASH:
            return "crash";
    }
    return "";
}

// What the timeline shows after the label.
std::string event_detail(const LOG_EVENT& e) {
    switch (e.kind) {
        case EVENT_STATE:
        case EVENT_NETWORK:
            return e.state;
        case EVENT_CREATED:
        case EVENT_VM_STARTED:
        case EVENT_PROBLEM:
        case EVENT_FINISH:
        case EVENT_CRASH:
            return e.text.size() > 110 ? e.text.substr(0, 107) + "..." : e.text;
        default:
            return "";
    }
}

__attribute__((format(printf, 1, 2))) std::string format(const char* fmt, ...) {
    char buf[256];
    va_list args;
    va_start(args, fmt);
    vsnprintf(buf, sizeof buf, fmt, args);
    va_end(args);
    return buf;
}

std::string offset_text(const LOG_RUN& run, double clock) {
    if (clock < 0 || run.start_clock < 0)
        return "";
    return format("+%.0f s", clock - run.start_clock);
}

// A run's events with repeats of the same line folded into one: each event with its count and
// the line of its last repeat.
struct FOLDED_EVENT {
    const LOG_EVENT* event;
    size_t repeats;
    int last_line;
};
std::vector<FOLDED_EVENT> folded_events(const LOG_RUN& run) {
    std::vector<FOLDED_EVENT> folded;
    for (const LOG_EVENT& e : run.events) {
        if (!folded.empty() && folded.back().event->kind == e.kind &&
            folded.back().event->text == e.text) {
            ++folded.back().repeats;
            folded.back().last_line = e.line;
        } else {
            folded.push_back({&e, 1, e.line});
        }
    }
    return folded;
}

std::string repeats_text(const FOLDED_EVENT& f) {
    if (f.repeats < 2)
        return "";
    return " (" + std::to_string(f.repeats) + " times, to line " + std::to_string(f.last_line) +
           ")";
}

std::string run_heading(size_t index, const LOG_RUN& run) {
    std::string text = "Run " + std::to_string(index + 1) + ": pid " + std::to_string(run.pid);
    if (!run.started_at.empty())
        text += ", started " + run.started_at;
    if (run.start_clock >= 0)
        text += format(", %.0f s", run.end_clock - run.start_clock);
    if (!run.version.empty())
        text += ", version " + run.version;
    return text + ", lines " + std::to_string(run.first_line) + "-" + std::to_string(run.last_line);
}

std::string html_escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace

std::string diagnosis_text(const DIAGNOSIS& d, const std::string& indent) {
    std::string ending = std::string(ending_kind_name(d.kind)) + ": " + d.title;
    if (d.has_status)
        ending += ", tavro_finish(" + std::to_string(d.status) + ")";
    if (d.exit_status >= 0)
        ending += ", exit status " + std::to_string(d.exit_status);
    if (!d.reason.empty())
        ending += ", reason \"" + d.reason + "\"";
    std::string text = indent + "ending:      " + ending + "\n";
    if (d.cause_line)
        text += indent + "cause:       line " + std::to_string(d.cause_line) + ": " + d.cause_text +
                "\n";
    if (d.has_code) {
        text += indent + "result code: " + d.code_text;
        if (!d.code_item.empty())
            text += ", from '" + d.code_item + "' at line " + std::to_string(d.code_line);
        text += "\n";
    }
    if (d.hidden_line) {
        text += indent + "real cause:  line " + std::to_string(d.hidden_line) +
                " (printed trace): the command " + d.hidden_command + " printed '" +
                d.hidden_output +
                "' but counts as a success (Exit Code: 0), so the wrapper went on\n";
    }
    text += indent + "meaning:     " + d.meaning + "\n";
    text += indent + "what to do:  " + d.advice + "\n";
    text += indent + "read more:   " + d.doc + "\n";
    return text;
}

std::string explain_text(const std::string& name, const JOB_LOG& log, const DIAGNOSIS& d) {
    std::string text = name + ": " + std::to_string(log.lines.size()) + " lines, " +
                       std::to_string(log.runs.size()) + " run(s) of the wrapper\n";
    for (size_t i = 0; i < log.runs.size(); ++i) {
        const LOG_RUN& run = log.runs[i];
        text += "\n" + run_heading(i, run) + "\n";
        for (const FOLDED_EVENT& f : folded_events(run)) {
            const LOG_EVENT& e = *f.event;
            char head[64];
            snprintf(head, sizeof head, "  %8s  line %-6d", offset_text(run, e.clock).c_str(),
                     e.line);
            std::string detail = event_detail(e);
            text += head + std::string(event_label(e)) + (detail.empty() ? "" : ": " + detail) +
                    repeats_text(f) + "\n";
        }
    }
    text += "\nDiagnosis";
    if (!log.runs.empty())
        text += " of run " + std::to_string(log.runs.size());
    return text + "\n" + diagnosis_text(d, "  ");
}

namespace {

struct SERIES {
    std::vector<double> x;
    std::vector<double> y;
};

double nice_ceiling(double value) {
    if (value <= 0)
        return 1;
    double magnitude = std::pow(10.0, std::floor(std::log10(value)));
    for (double step : {1.0, 2.0, 2.5, 5.0, 10.0}) {
        if (value <= step * magnitude)
            return step * magnitude;
    }
    return 10 * magnitude;
}

std::string svg_plot(const char* id, const std::string& title, const std::string& unit,
                     const SERIES& s, double y_max, const std::string& empty_note) {
    const double W = 440, H = 220, L = 56, R = 14, T = 28, B = 40;
    std::string svg = "<svg id=\"" + std::string(id) +
                      "\" class=\"plot\" xmlns=\"http://www.w3.org/2000/svg\" width=\"440\" "
                      "height=\"220\" viewBox=\"0 0 440 220\" role=\"img\"><title>" +
                      html_escape(title) + "</title>";
    svg += "<text x=\"8\" y=\"18\" class=\"plot-title\">" + html_escape(title) + "</text>";
    svg += format("<rect x=\"%.0f\"", L) + format(" y=\"%.0f\"", T) +
           format(" width=\"%.0f\"", W - L - R) + format(" height=\"%.0f\"", H - T - B) +
           " class=\"frame\"/>";
    if (s.x.size() < 2) {
        svg += "<text x=\"70\" y=\"110\" class=\"note\">" + html_escape(empty_note) + "</text>";
        return svg + "</svg>";
    }
    double x_max = nice_ceiling(*std::max_element(s.x.begin(), s.x.end()));
    if (y_max <= 0)
        y_max = nice_ceiling(*std::max_element(s.y.begin(), s.y.end()));
    auto px = [&](double x) { return L + x / x_max * (W - L - R); };
    auto py = [&](double y) { return H - B - y / y_max * (H - T - B); };
    for (int i = 0; i <= 4; ++i) {
        double xv = x_max * i / 4;
        double yv = y_max * i / 4;
        svg += format("<line x1=\"%.1f\"", px(xv)) + format(" y1=\"%.1f\"", H - B) +
               format(" x2=\"%.1f\"", px(xv)) + format(" y2=\"%.1f\" class=\"tick\"/>", H - B + 4);
        svg += format("<text x=\"%.1f\"", px(xv)) +
               format(" y=\"%.1f\" class=\"xl\">", H - B + 16) + format("%g</text>", xv);
        svg += format("<line x1=\"%.1f\"", L) + format(" y1=\"%.1f\"", py(yv)) +
               format(" x2=\"%.1f\"", W - R) + format(" y2=\"%.1f\" class=\"grid\"/>", py(yv));
        svg += format("<text x=\"%.1f\"", L - 6) + format(" y=\"%.1f\" class=\"yl\">", py(yv) + 4) +
               format("%g</text>", yv);
    }
    svg += format("<text x=\"%.0f\"", (W + L) / 2) + format(" y=\"%.0f\" class=\"xl\">", H - 6) +
           "seconds since the run started</text>";
    svg += "<text x=\"12\" y=\"124\" class=\"yl\" transform=\"rotate(-90 12 124)\">" +
           html_escape(unit) + "</text>";
    svg +=
        "<polyline class=\"series\" data-points=\"" + std::to_string(s.x.size()) + "\" points=\"";
    for (size_t i = 0; i < s.x.size(); ++i)
        svg += format("%.1f,", px(s.x[i])) + format("%.1f ", py(std::min(s.y[i], y_max)));
    return svg + "\"/></svg>";
}

const char* state_class(const std::string& state) {
    if (state == "running" || state == "livesnapshotting" || state == "starting")
        return "s-running";
    if (state == "paused")
        return "s-paused";
    if (state == "aborted" || state == "gurumeditation")
        return "s-crashed";
    if (state == "setup")
        return "s-setup";
    return "s-off";
}

const char* ending_class(ENDING_KIND kind) {
    switch (kind) {
        case ENDING_FINISHED:
            return "e-finished";
        case ENDING_TEMPORARY:
            return "e-temporary";
        case ENDING_ERROR:
        case ENDING_CRASH:
            return "e-error";
        case ENDING_NONE:
            break;
    }
    return "e-none";
}

std::string svg_timeline(const JOB_LOG& log, const DIAGNOSIS& d, const CLIENT_RECORDS* records) {
    const double W = 960, L = 150, R = 20, LANE = 34, TOP = 30;
    double height = TOP + LANE * static_cast<double>(std::max<size_t>(1, log.runs.size())) + 40;
    std::string svg = "<svg id=\"timeline\" xmlns=\"http://www.w3.org/2000/svg\" width=\"960\" " +
                      format("height=\"%.0f\"", height) + " viewBox=\"0 0 960 " +
                      format("%.0f\" role=\"img\"><title>Timeline of the runs</title>", height);
    svg +=
        "<text x=\"8\" y=\"18\" class=\"plot-title\">Timeline (each run on its own scale)"
        "</text>";
    for (size_t i = 0; i < log.runs.size(); ++i) {
        const LOG_RUN& run = log.runs[i];
        double y = TOP + LANE * static_cast<double>(i);
        double span = std::max(1.0, run.end_clock - run.start_clock);
        auto px = [&](double clock) {
            double at = clock < 0 ? span : clock - run.start_clock;
            return L + std::max(0.0, std::min(at, span)) / span * (W - L - R);
        };
        svg += format("<text x=\"8\" y=\"%.0f\" class=\"lane\">", y + 18) + "run " +
               std::to_string(i + 1) + format(" (%.0f s)</text>", span);
        // State segments: "setup" until the first state change, then each state until the next.
        std::string state = "setup";
        double from = run.start_clock;
        std::vector<std::pair<double, std::string>> changes;
        for (const LOG_EVENT& e : run.events) {
            if (e.kind == EVENT_STATE)
                changes.emplace_back(e.clock, e.state);
        }
        changes.emplace_back(run.end_clock, "");
        for (const auto& change : changes) {
            svg += format("<rect class=\"seg %s\"", state_class(state)) +
                   format(" x=\"%.1f\"", px(from)) + format(" y=\"%.0f\"", y + 4) +
                   format(" width=\"%.1f\"", std::max(1.0, px(change.first) - px(from))) +
                   " height=\"20\"><title>" + html_escape(state) + "</title></rect>";
            from = change.first;
            state = change.second;
        }
        for (const LOG_EVENT& e : run.events) {
            const char* cls = nullptr;
            switch (e.kind) {
                case EVENT_CHECKPOINT:
                    cls = "m-checkpoint";
                    break;
                case EVENT_TRICKLE:
                    cls = "m-trickle";
                    break;
                case EVENT_PREFERENCES:
                case EVENT_NETWORK:
                    cls = "m-request";
                    break;
                case EVENT_PROBLEM:
                    cls = "m-problem";
                    break;
                case EVENT_FINISH:
                case EVENT_CRASH:
                    cls = i + 1 == log.runs.size() ? ending_class(d.kind) : "m-end";
                    break;
                default:
                    break;
            }
            if (!cls)
                continue;
            svg += format("<circle class=\"marker %s\"", cls) +
                   format(" cx=\"%.1f\"", px(e.clock)) +
                   format(" cy=\"%.0f\" r=\"5\"><title>", y + 14) + "line " +
                   std::to_string(e.line) + ": " + html_escape(e.text) + "</title></circle>";
        }
        // The client's records belong to the last run: its trickles and its requests.
        if (records && i + 1 == log.runs.size()) {
            for (double t : records->trickles)
                svg += format("<circle class=\"marker m-trickle\" cx=\"%.1f\" cy=\"%.0f\" r=\"5\">",
                              px(run.start_clock + t), y + 14) +
                       format("<title>trickle-up at %.1f s (client records)</title></circle>", t);
            for (double t : records->requests)
                svg +=
                    format("<circle class=\"marker m-request\" cx=\"%.1f\" cy=\"%.0f\" r=\"5\">",
                           px(run.start_clock + t), y + 14) +
                    format("<title>client request at %.1f s (client records)</title></circle>", t);
        }
    }
    double ly = height - 14;
    struct KEY {
        const char* cls;
        const char* text;
        bool marker;
    };
    const KEY keys[] = {{"s-setup", "setting up", false},  {"s-running", "running", false},
                        {"s-paused", "paused", false},     {"s-crashed", "crashed", false},
                        {"s-off", "off", false},           {"m-checkpoint", "checkpoint", true},
                        {"m-trickle", "trickle-up", true}, {"m-request", "client request", true},
                        {"m-problem", "problem", true},    {ending_class(d.kind), "ending", true}};
    double lx = 8;
    for (const KEY& k : keys) {
        if (k.marker)
            svg += format("<circle class=\"marker %s\"", k.cls) + format(" cx=\"%.0f\"", lx + 6) +
                   format(" cy=\"%.0f\" r=\"5\"/>", ly - 4);
        else
            svg += format("<rect class=\"seg %s\"", k.cls) + format(" x=\"%.0f\"", lx) +
                   format(" y=\"%.0f\" width=\"12\" height=\"10\"/>", ly - 9);
        svg += format("<text x=\"%.0f\"", lx + 16) + format(" y=\"%.0f\" class=\"key\">", ly) +
               k.text + "</text>";
        lx += 18 + 7.0 * static_cast<double>(std::char_traits<char>::length(k.text)) + 14;
    }
    return svg + "</svg>";
}

std::string context(const JOB_LOG& log, int line, const char* cls) {
    std::string html = "<pre class=\"context\">";
    int from = std::max(1, line - 3);
    int to = std::min(static_cast<int>(log.lines.size()), line + 3);
    for (int n = from; n <= to; ++n) {
        const std::string& text = log.lines[static_cast<size_t>(n - 1)].text;
        html += std::string("<span class=\"") + (n == line ? cls : "ln") + "\">" +
                format("%6d  ", n) + html_escape(text) + "</span>\n";
    }
    return html + "</pre>";
}

const char STYLE[] =
    "body{font-family:sans-serif;margin:24px;color:#222;max-width:1000px}"
    "h1{font-size:20px}h2{font-size:16px;margin-top:28px}"
    "dl.diagnosis{display:grid;grid-template-columns:9em 1fr;gap:4px 12px}"
    "dl.diagnosis dt{font-weight:bold}dl.diagnosis dd{margin:0}"
    ".badge{padding:2px 8px;border-radius:4px;color:#fff}"
    ".e-finished{fill:#2e7d32;background:#2e7d32}.e-temporary{fill:#f9a825;background:#f9a825}"
    ".e-error{fill:#c62828;background:#c62828}.e-none{fill:#616161;background:#616161}"
    ".seg{stroke:#fff;stroke-width:0.5}.s-setup{fill:#e0e0e0}.s-running{fill:#66bb6a}"
    ".s-paused{fill:#ffca28}.s-crashed{fill:#ef5350}.s-off{fill:#9e9e9e}"
    ".marker{stroke:#fff;stroke-width:1}.m-checkpoint{fill:#1e88e5}.m-trickle{fill:#8e24aa}"
    ".m-request{fill:#455a64}.m-problem{fill:#d84315}.m-end{fill:#616161}"
    ".plot-title{font-weight:bold;font-size:13px}.lane,.key{font-size:12px}"
    ".frame{fill:#fafafa;stroke:#bbb}.grid{stroke:#e5e5e5}.tick{stroke:#888}"
    ".xl{font-size:10px;text-anchor:middle}.yl{font-size:10px;text-anchor:end}"
    ".note{font-size:11px;fill:#777}.series{fill:none;stroke:#1565c0;stroke-width:2}"
    "pre.context{background:#f5f5f5;padding:8px;overflow-x:auto;font-size:12px}"
    ".cause{background:#ffcdd2;font-weight:bold}.hidden{background:#fff59d;font-weight:bold}"
    "table.events{border-collapse:collapse;font-size:12px}"
    "table.events td{border-bottom:1px solid #eee;padding:2px 8px;vertical-align:top}";

}  // namespace

std::string explain_html(const std::string& name, const JOB_LOG& log, const DIAGNOSIS& d,
                         const CLIENT_RECORDS* records) {
    std::string html =
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta "
        "charset=\"utf-8\"><title>vamorin-explain: " +
        html_escape(name) + "</title><style>" + STYLE + "</style></head><body>\n";
    html += "<h1>" + html_escape(name) + " &mdash; " + std::to_string(log.runs.size()) +
            " run(s) of the wrapper</h1>\n";
    html += std::string(
                "<h2>Diagnosis</h2>\n<dl class=\"diagnosis\" id=\"diagnosis\"><dt>ending</dt>"
                "<dd><span class=\"badge ") +
            ending_class(d.kind) + "\">" + ending_kind_name(d.kind) + "</span> " +
            html_escape(d.title);
    if (d.has_status)
        html += ", tavro_finish(" + std::to_string(d.status) + ")";
    if (d.exit_status >= 0)
        html += ", exit status " + std::to_string(d.exit_status);
    if (!d.reason.empty())
        html += ", reason &ldquo;" + html_escape(d.reason) + "&rdquo;";
    html += "</dd>";
    if (d.cause_line)
        html += "<dt>cause</dt><dd>line " + std::to_string(d.cause_line) + ": " +
                html_escape(d.cause_text) + "</dd>";
    if (d.has_code)
        html +=
            "<dt>result code</dt><dd><code>" + html_escape(d.code_text) + "</code>" +
            (d.code_item.empty() ? "" : " from &lsquo;" + html_escape(d.code_item) + "&rsquo;") +
            "</dd>";
    if (d.hidden_line)
        html += "<dt>real cause</dt><dd>line " + std::to_string(d.hidden_line) + ": <code>" +
                html_escape(d.hidden_command) + "</code> printed &lsquo;" +
                html_escape(d.hidden_output) +
                "&rsquo; but counts as a success (Exit Code: 0)</dd>";
    html += "<dt>meaning</dt><dd>" + html_escape(d.meaning) + "</dd><dt>what to do</dt><dd>" +
            html_escape(d.advice) + "</dd><dt>read more</dt><dd><code>" + html_escape(d.doc) +
            "</code></dd></dl>\n";
    if (d.cause_line)
        html += context(log, d.cause_line, "cause");
    if (d.hidden_line)
        html += context(log, d.hidden_line, "hidden");

    html += "<h2>Timeline</h2>\n" + svg_timeline(log, d, records) + "\n";

    SERIES cpu;
    SERIES progress;
    std::string note;
    if (records && !records->samples.empty()) {
        for (const CLIENT_SAMPLE& s : records->samples) {
            cpu.x.push_back(s.t);
            cpu.y.push_back(s.cpu);
            progress.x.push_back(s.t);
            progress.y.push_back(s.fraction);
        }
    } else if (!log.runs.empty()) {
        const LOG_RUN& run = log.runs.back();
        for (const LOG_SAMPLE& s : run.samples) {
            cpu.x.push_back(s.clock - run.start_clock);
            cpu.y.push_back(s.cpu);
            if (s.duration > 0 && s.elapsed >= 0) {
                progress.x.push_back(s.clock - run.start_clock);
                progress.y.push_back(s.elapsed / s.duration);
            }
        }
        note = "too few status reports (one per 6000 s of job time)";
    }
    html += "<h2>CPU time and progress</h2>\n<p>" +
            std::string(records && !records->samples.empty()
                            ? "From the client's records of the last run."
                            : "From the status reports of the last run.") +
            "</p>\n" + svg_plot("plot-cpu", "CPU time reported", "CPU seconds", cpu, 0, note) +
            svg_plot("plot-progress", "Fraction done", "fraction done", progress, 1, note) + "\n";

    html += "<h2>Events</h2>\n<table class=\"events\">";
    for (size_t i = 0; i < log.runs.size(); ++i) {
        const LOG_RUN& run = log.runs[i];
        html += "<tr><td colspan=\"3\"><b>" + html_escape(run_heading(i, run)) + "</b></td></tr>";
        for (const FOLDED_EVENT& f : folded_events(run)) {
            const LOG_EVENT& e = *f.event;
            std::string detail = event_detail(e);
            html += "<tr><td>" + offset_text(run, e.clock) + "</td><td>line " +
                    std::to_string(e.line) + "</td><td>" + event_label(e) +
                    (detail.empty() ? "" : ": " + html_escape(detail)) + repeats_text(f) +
                    "</td></tr>";
        }
    }
    return html + "</table>\n</body></html>\n";
}
