#include "tools/explain_report.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <vector>

#include "tools/log_text.h"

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
        case EVENT_TEMPORARY_EXIT:
            return "temporary exit";
        case EVENT_CRASH:
            return "crash";
    }
    return "";
}

// What the timeline shows after the label.
std::string event_detail(const LOG_EVENT& e) {
    switch (e.kind) {
        case EVENT_STATE:
            // The loop logs a pause only for the client's suspension (a checkpoint's pause is
            // not logged), so a paused machine is a suspended job.
            if (e.state == "paused")
                return "paused (suspended by the client)";
            if (e.state == "running" && e.text.find("old = 'paused'") != std::string::npos)
                return "running (resumed)";
            return e.state;
        case EVENT_NETWORK:
            return e.state;
        case EVENT_TRICKLE:
            // "Trickle-up sent: variety 'V', N bytes": the evidence that a result went out.
            if (e.text.compare(0, 17, "Trickle-up sent: ") == 0)
                return shown_text(std::string_view(e.text).substr(17), 110);
            return "";
        case EVENT_CREATED:
        case EVENT_VM_STARTED:
        case EVENT_PROBLEM:
        case EVENT_FINISH:
        case EVENT_TEMPORARY_EXIT:
        case EVENT_CRASH:
            return shown_text(e.text, 110);
        default:
            return "";
    }
}

// The attribute lets the compiler check the arguments against the format string. The result is cut
// at 255 characters, so callers build long markup from several calls and append log text with +
// instead of passing it through here.
__attribute__((format(printf, 1, 2))) std::string format(const char* fmt, ...) {
    char buf[256];
    va_list args;
    va_start(args, fmt);
    vsnprintf(buf, sizeof buf, fmt, args);
    va_end(args);
    return buf;
}

// A negative clock means that the time is not known, for the event or for the run's start, and
// gives an empty text. Otherwise clock 130 in a run that started at 100 gives "+30 s".
std::string offset_text(const LOG_RUN& run, double clock) {
    if (clock < 0 || run.start_clock < 0)
        return "";
    return format("+%.0f s", clock - run.start_clock);
}

// A run's events with repeats of the same line folded into one: each event with its count and
// the line of its last repeat.
struct FOLDED_EVENT {
    // Points into the run's own events, so a folded list must not outlive the run or a change to
    // its events.
    const LOG_EVENT* event;
    size_t repeats;
    int last_line;
};
// Only neighbours are folded, which keeps the order of the log: lines A, A, B, A give A twice, B,
// then A again. The loop variable must stay a reference, because its address is stored.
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
        text += ", version " + shown_text(run.version, 40);
    return text + ", lines " + std::to_string(run.first_line) + "-" + std::to_string(run.last_line);
}

}  // namespace

std::string diagnosis_text(const DIAGNOSIS& d, const std::string& indent,
                           const std::string& docs_dir) {
    std::string ending = ending_title(d.kind, d.title);
    if (d.has_status)
        ending += ", tavro_finish(" + std::to_string(d.status) + ")";
    if (d.exit_status >= 0)
        ending += ", exit status " + std::to_string(d.exit_status);
    if (!d.reason.empty())
        ending += ", reason \"" + shown_text(d.reason) + "\"";
    std::string text = indent + "ending:      " + ending + "\n";
    if (d.cause_line)
        text += indent + "cause:       line " + std::to_string(d.cause_line) + ": " +
                shown_text(d.cause_text) + "\n";
    if (d.has_code) {
        text += indent + "result code: " + d.code_text;
        if (!d.code_item.empty())
            text += ", from '" + shown_text(d.code_item, 100) + "' at line " +
                    std::to_string(d.code_line);
        text += "\n";
    }
    if (!d.vm_code.empty())
        text += indent + "VERR code:   " + d.vm_code_text + " at line " +
                std::to_string(d.vm_code_line) + "\n";
    if (d.hidden_line) {
        text += indent + "real cause:  line " + std::to_string(d.hidden_line) +
                " (printed trace): the command " + shown_text(d.hidden_command) + " printed '" +
                shown_text(d.hidden_output) +
                "' but counts as a success (Exit Code: 0), so the wrapper went on\n";
    }
    text += indent + "meaning:     " + d.meaning + "\n";
    text += indent + "what to do:  " + d.advice + "\n";
    text += indent + "read more:   " + document_location(d.doc, docs_dir) + "\n";
    return text;
}

std::string explain_text(const std::string& name, const JOB_LOG& log, const DIAGNOSIS& d,
                         const std::string& docs_dir) {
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
    return text + "\n" + diagnosis_text(d, "  ", docs_dir);
}

// The class serves both the HTML badge and the SVG markers, which is why its rules in STYLE set
// background as well as fill.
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

namespace {

// The points of one plot: x and y must have the same length, as svg_plot reads y at each index of
// x.
struct SERIES {
    std::vector<double> x;
    std::vector<double> y;
};

// Rounds an axis maximum up to 1, 2, 2.5, 5 or 10 times a power of ten. For 230 the magnitude is
// 100, the steps 100 and 200 are too small, and 250 is returned; 730 gives 1000. Zero and negative
// values give 1, which keeps the logarithm defined and the callers' divisions away from zero.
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

// Draws one line plot. A y_max of 0 or less asks for a scale taken from the data; a positive one
// fixes the axis. With fewer than two points there is no line to draw, so the frame shows
// empty_note instead.
std::string svg_plot(const char* id, const std::string& title, const std::string& unit,
                     const SERIES& s, double y_max, const std::string& empty_note) {
    // The size is repeated as text in the svg tag below, and both must change together. L, R, T
    // and B are the margins around the frame, which leaves 370 by 152 for the data.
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
    // max_element needs at least one element, which the early return above ensures.
    double x_max = nice_ceiling(*std::max_element(s.x.begin(), s.x.end()));
    if (y_max <= 0)
        y_max = nice_ceiling(*std::max_element(s.y.begin(), s.y.end()));
    // Data to pixels: x = 0 falls on the left edge at 56 and x_max on the right edge at 426, so
    // with x_max 1000 the value 500 lands at 241.
    auto px = [&](double x) { return L + x / x_max * (W - L - R); };
    // SVG counts y downwards, hence the subtraction: 0 falls on the lower edge at 180 and y_max on
    // the upper edge at 28. With y_max 1 the value 0.5 lands at 104.
    auto py = [&](double y) { return H - B - y / y_max * (H - T - B); };
    // Five labels per axis, at the quarters of the range: an x_max of 1000 gives 0, 250, 500, 750
    // and 1000.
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
    // Values above a fixed y_max are drawn on the upper edge, so that a fraction slightly over 1
    // does not leave the frame.
    for (size_t i = 0; i < s.x.size(); ++i)
        svg += format("%.1f,", px(s.x[i])) + format("%.1f ", py(std::min(s.y[i], y_max)));
    return svg + "\"/></svg>";
}

const char* state_class(const std::string& state) {
    if (state == "running" || state == "livesnapshotting" || state == "starting" ||
        state == "stopping" || state == "deletingsnapshotlive" || state == "teleporting" ||
        state == "saving" || state == "restoring" || state == "teleportingin")
        return "s-running";
    // A snapshot of a paused machine (how a checkpoint is taken), its deletion, a move of it.
    if (state == "paused" || state == "onlinesnapshotting" ||
        state == "deletingsnapshotlivepaused" || state == "teleportingpausedvm")
        return "s-paused";
    if (state == "aborted" || state == "aborted-saved" || state == "gurumeditation")
        return "s-crashed";
    if (state == "setup")
        return "s-setup";
    return "s-off";
}

const char* ending_color_class(ENDING_KIND kind) {
    switch (kind) {
        case ENDING_FINISHED:
            return "c-finished";
        case ENDING_TEMPORARY:
            return "c-temporary";
        case ENDING_ERROR:
        case ENDING_CRASH:
            return "c-error";
        case ENDING_NONE:
            break;
    }
    return "c-none";
}

// The shapes of the timeline's markers: routine events are dots, a problem a triangle, a crash
// a cross and an ending a diamond, so that they differ also where colours cannot be told apart.
enum MARKER_SHAPE { SHAPE_DOT, SHAPE_TRIANGLE, SHAPE_CROSS, SHAPE_DIAMOND };

std::string marker_shape(MARKER_SHAPE shape, const char* cls, double x, double y,
                         const std::string& title) {
    std::string open;
    switch (shape) {
        case SHAPE_DOT:
            open =
                format("<circle class=\"marker %s\" cx=\"%.1f\" cy=\"%.1f\" r=\"5\">", cls, x, y);
            return open + "<title>" + title + "</title></circle>";
        case SHAPE_TRIANGLE:
            open =
                format("<path class=\"marker %s\" d=\"M%.1f %.1fl6.5 11h-13z\">", cls, x, y - 6.5);
            break;
        case SHAPE_CROSS:
            open = format(
                "<path class=\"marker %s\" d=\"M%.1f %.1fl2-2 4 4 4-4 2 2-4 4 4 4-2 2-4-4-4 4-2-2 "
                "4-4z\">",
                cls, x - 6, y - 4);
            break;
        case SHAPE_DIAMOND:
            open =
                format("<path class=\"marker %s\" d=\"M%.1f %.1fl7 7-7 7-7-7z\">", cls, x, y - 7);
            break;
    }
    return open + "<title>" + title + "</title></path>";
}

// A step of the time axis that gives it at most six ticks, and its labels.
double axis_step(double span) {
    const double steps[] = {1,   2,    5,    10,   15,    30,    60,    120,   300,   600,
                            900, 1800, 3600, 7200, 14400, 21600, 43200, 86400, 172800};
    for (double step : steps) {
        if (span / step <= 6)
            return step;
    }
    return nice_ceiling(span / 6);
}

std::string time_label(double seconds, double step) {
    if (step >= 3600)
        return format("%g h", seconds / 3600);
    if (step >= 60)
        return format("%g min", seconds / 60);
    return format("%g s", seconds);
}

// One run's lane of the timeline: its x axis runs from the run's first to its last line, and its
// time axis below it counts from the run's start.
struct LANE {
    static constexpr double LEFT = 150, WIDTH = 790, HEIGHT = 50;
    double y;
    double start;
    double span;
    double x(double clock) const {
        double at = clock < 0 ? span : clock - start;
        return LEFT + std::max(0.0, std::min(at, span)) / span * WIDTH;
    }
    std::string marker(MARKER_SHAPE shape, const char* cls, double clock,
                       const std::string& title) const {
        return marker_shape(shape, cls, x(clock), y + 14, html_escape(title));
    }
    std::string axis() const {
        double step = axis_step(span);
        std::string svg = format(
            "<g class=\"axis\"><line x1=\"%.1f\" y1=\"%.0f\" x2=\"%.1f\" y2=\"%.0f\" "
            "class=\"tick\"/>",
            LEFT, y + 27, LEFT + WIDTH, y + 27);
        for (double t = 0; t <= span + 1e-9; t += step) {
            double at = LEFT + t / span * WIDTH;
            svg += format("<line x1=\"%.1f\" y1=\"%.0f\" x2=\"%.1f\" y2=\"%.0f\" class=\"tick\"/>",
                          at, y + 27, at, y + 31) +
                   format("<text x=\"%.1f\" y=\"%.0f\" class=\"xl\">", at, y + 41) +
                   time_label(t, step) + "</text>";
        }
        return svg + "</g>";
    }
};

struct MARKER_KIND {
    MARKER_SHAPE shape;
    const char* cls;
};

bool marker_of(const LOG_EVENT& e, bool last_run, const DIAGNOSIS& d, MARKER_KIND& marker) {
    switch (e.kind) {
        case EVENT_CHECKPOINT:
            marker = {SHAPE_DOT, "m-checkpoint"};
            return true;
        case EVENT_TRICKLE:
            marker = {SHAPE_DOT, "m-trickle"};
            return true;
        case EVENT_PREFERENCES:
            marker = {SHAPE_DOT, "m-preferences"};
            return true;
        case EVENT_NETWORK:
            marker = {SHAPE_DOT, "m-request"};
            return true;
        case EVENT_PROBLEM:
            marker = {SHAPE_TRIANGLE, "m-problem"};
            return true;
        case EVENT_CRASH:
            marker = {SHAPE_CROSS, "m-crash"};
            return true;
        case EVENT_FINISH:
        case EVENT_TEMPORARY_EXIT:
            marker = {SHAPE_DIAMOND, last_run ? ending_class(d.kind) : "m-end"};
            return true;
        default:
            return false;
    }
}

// The lane of one run: its VM states as segments ("setup" until the first state change), then a
// marker for each event that has one, and the client's trickles and requests when its records
// are given (they belong to the last run).
std::string svg_lane(const LOG_RUN& run, size_t index, bool last_run, const DIAGNOSIS& d,
                     const CLIENT_RECORDS* records) {
    LANE lane{30 + LANE::HEIGHT * static_cast<double>(index), run.start_clock,
              std::max(1.0, run.end_clock - run.start_clock)};
    std::string svg = format("<text x=\"8\" y=\"%.0f\" class=\"lane\">run %zu (%.0f s)</text>",
                             lane.y + 18, index + 1, lane.span);
    std::vector<std::pair<double, std::string>> changes;
    for (const LOG_EVENT& e : run.events) {
        if (e.kind == EVENT_STATE)
            changes.emplace_back(e.clock, e.state);
    }
    changes.emplace_back(run.end_clock, "");
    std::string state = "setup";
    double from = run.start_clock;
    for (const auto& change : changes) {
        svg += format("<rect class=\"seg %s\" x=\"%.1f\" y=\"%.0f\" width=\"%.1f\" height=\"20\">",
                      state_class(state), lane.x(from), lane.y + 4,
                      std::max(1.0, lane.x(change.first) - lane.x(from))) +
               "<title>" + html_escape(shown_text(state, 40)) + "</title></rect>";
        from = change.first;
        state = change.second;
    }
    svg += lane.axis();
    MARKER_KIND marker;
    for (const LOG_EVENT& e : run.events) {
        if (marker_of(e, last_run, d, marker))
            svg += lane.marker(marker.shape, marker.cls, e.clock,
                               "line " + std::to_string(e.line) + ": " + shown_text(e.text));
    }
    if (records && last_run) {
        for (double t : records->trickles)
            svg += lane.marker(SHAPE_DOT, "m-trickle", run.start_clock + t,
                               format("trickle-up at %.1f s (client records)", t));
        for (double t : records->requests)
            svg += lane.marker(SHAPE_DOT, "m-request", run.start_clock + t,
                               format("client request at %.1f s (client records)", t));
    }
    return svg;
}

// The legend in two rows: the VM states, then the markers.
std::string svg_legend(const DIAGNOSIS& d, double y) {
    struct KEY {
        const char* cls;
        const char* text;
        bool marker;
        MARKER_SHAPE shape;
        int row;
    };
    const KEY keys[] = {{"s-setup", "setting up", false, SHAPE_DOT, 0},
                        {"s-running", "running", false, SHAPE_DOT, 0},
                        {"s-paused", "paused", false, SHAPE_DOT, 0},
                        {"s-crashed", "crashed", false, SHAPE_DOT, 0},
                        {"s-off", "off", false, SHAPE_DOT, 0},
                        {"m-checkpoint", "checkpoint", true, SHAPE_DOT, 1},
                        {"m-trickle", "trickle-up", true, SHAPE_DOT, 1},
                        {"m-request", "client request", true, SHAPE_DOT, 1},
                        {"m-preferences", "preferences applied", true, SHAPE_DOT, 1},
                        {"m-problem", "problem", true, SHAPE_TRIANGLE, 1},
                        {"m-crash", "crash", true, SHAPE_CROSS, 1},
                        {ending_class(d.kind), "ending", true, SHAPE_DIAMOND, 1}};
    std::string svg;
    double x = 8;
    int row = 0;
    for (const KEY& k : keys) {
        if (k.row != row) {
            row = k.row;
            x = 8;
        }
        double ky = y + 18 * row;
        if (k.marker)
            svg += marker_shape(k.shape, k.cls, x + 6, ky - 4, k.text);
        else
            svg +=
                format("<rect class=\"seg %s\" x=\"%.0f\" y=\"%.0f\" width=\"12\" height=\"10\"/>",
                       k.cls, x, ky - 9);
        svg += format("<text x=\"%.0f\" y=\"%.0f\" class=\"key\">%s</text>", x + 16, ky, k.text);
        x += 32 + 7.0 * static_cast<double>(std::char_traits<char>::length(k.text));
    }
    return svg;
}

std::string svg_timeline(const JOB_LOG& log, const DIAGNOSIS& d, const CLIENT_RECORDS* records) {
    double lanes = LANE::HEIGHT * static_cast<double>(std::max<size_t>(1, log.runs.size()));
    double height = 30 + lanes + 50;
    std::string svg =
        format(
            "<svg id=\"timeline\" xmlns=\"http://www.w3.org/2000/svg\" width=\"960\" "
            "height=\"%.0f\" viewBox=\"0 0 960 %.0f\" role=\"img\">",
            height, height) +
        "<title>Timeline of the runs</title><text x=\"8\" y=\"18\" class=\"plot-title\">Timeline "
        "(each run on its own scale, in time since its start)</text>";
    for (size_t i = 0; i < log.runs.size(); ++i)
        svg += svg_lane(log.runs[i], i, i + 1 == log.runs.size(), d, records);
    return svg + svg_legend(d, 30 + lanes + 18) + "</svg>";
}

// The lines `first` to `last` with three lines around them; the lines in `marked` carry `cls`.
std::string context(const JOB_LOG& log, int first, int last, const std::vector<int>& marked,
                    const char* cls) {
    std::string html = "<pre class=\"context\">";
    int from = std::max(1, first - 3);
    int to = std::min(static_cast<int>(log.lines.size()), last + 3);
    for (int n = from; n <= to; ++n) {
        std::string_view text = log.lines[static_cast<size_t>(n - 1)].text;
        bool mark = std::find(marked.begin(), marked.end(), n) != marked.end();
        html += std::string("<span class=\"") + (mark ? cls : "ln") + "\">" + format("%6d  ", n) +
                html_escape(shown_text(text)) + "</span>\n";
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
    ".m-request{fill:#455a64}.m-preferences{fill:#00acc1}.m-problem{fill:#ef6c00}"
    ".m-crash{fill:#000}.m-end{fill:#616161}"
    ".plot-title{font-weight:bold;font-size:13px}.lane,.key{font-size:12px}"
    ".frame{fill:#fafafa;stroke:#bbb}.grid{stroke:#e5e5e5}.tick{stroke:#888}"
    ".xl{font-size:10px;text-anchor:middle}.yl{font-size:10px;text-anchor:end}"
    ".note{font-size:11px;fill:#777}.series{fill:none;stroke:#1565c0;stroke-width:2}"
    "pre.context{background:#f5f5f5;padding:8px;overflow-x:auto;font-size:12px}"
    ".cause{font-weight:bold}.c-finished{background:#c8e6c9}.c-temporary{background:#ffe0b2}"
    ".c-error{background:#ffcdd2}.c-none{background:#e0e0e0}"
    ".hidden{background:#fff59d;font-weight:bold}"
    "table.events{border-collapse:collapse;font-size:12px}"
    "table.events td{border-bottom:1px solid #eee;padding:2px 8px;vertical-align:top}";

// A file name as a URL path: bytes outside the unreserved set percent-encoded.
std::string url_path(const std::string& path) {
    std::string out;
    for (char c : path) {
        unsigned char u = static_cast<unsigned char>(c);
        if (isalnum(u) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~')
            out += c;
        else
            out += format("%%%02X", u);
    }
    return out;
}

// "read more" as a link to the installed document and its section.
std::string document_link(const DIAGNOSIS& d, const std::string& docs_dir) {
    std::string where = document_location(d.doc, docs_dir);
    size_t hash = where.find('#');
    std::string file = where.substr(0, hash);
    std::string section = hash == std::string::npos ? "" : where.substr(hash);
    if (file.empty() || file[0] != '/')
        return "<code>" + html_escape(where) + "</code>";
    return "<a class=\"doc\" href=\"file://" + html_escape(url_path(file) + section) + "\">" +
           html_escape(where) + "</a>";
}

}  // namespace

std::string diagnosis_html(const JOB_LOG& log, const DIAGNOSIS& d, const std::string& docs_dir) {
    std::string kind = ending_kind_name(d.kind);
    std::string html = std::string(
                           "<dl class=\"diagnosis\" id=\"diagnosis\">"
                           "<dt>ending</dt><dd><span class=\"badge ") +
                       ending_class(d.kind) + "\">" + kind + "</span>";
    if (!d.title.empty() && d.title != kind)
        html += " " + html_escape(d.title);
    if (d.has_status)
        html += ", tavro_finish(" + std::to_string(d.status) + ")";
    if (d.exit_status >= 0)
        html += ", exit status " + std::to_string(d.exit_status);
    if (!d.reason.empty())
        html += ", reason &ldquo;" + html_escape(shown_text(d.reason)) + "&rdquo;";
    html += "</dd>";
    if (d.cause_line)
        html += "<dt>cause</dt><dd>line " + std::to_string(d.cause_line) + ": " +
                html_escape(shown_text(d.cause_text)) + "</dd>";
    if (d.has_code)
        html += "<dt>result code</dt><dd><code>" + html_escape(d.code_text) + "</code>" +
                (d.code_item.empty()
                     ? ""
                     : " from &lsquo;" + html_escape(shown_text(d.code_item, 100)) + "&rsquo;") +
                "</dd>";
    if (!d.vm_code.empty())
        html += "<dt>VERR code</dt><dd><code>" + html_escape(d.vm_code_text) + "</code> at line " +
                std::to_string(d.vm_code_line) + "</dd>";
    if (d.hidden_line)
        html += "<dt>real cause</dt><dd>line " + std::to_string(d.hidden_line) + ": <code>" +
                html_escape(shown_text(d.hidden_command)) + "</code> printed &lsquo;" +
                html_escape(shown_text(d.hidden_output)) +
                "&rsquo; but counts as a success (Exit Code: 0)</dd>";
    html += "<dt>meaning</dt><dd>" + html_escape(d.meaning) + "</dd><dt>what to do</dt><dd>" +
            html_escape(d.advice) + "</dd><dt>read more</dt><dd>" + document_link(d, docs_dir) +
            "</dd></dl>\n";
    std::string cause_class = std::string("cause ") + ending_color_class(d.kind);
    if (d.cause_line)
        html += context(log, d.cause_line, d.cause_line, {d.cause_line}, cause_class.c_str());
    if (d.hidden_line) {
        int last = std::max(d.hidden_line, d.hidden_output_line);
        html += context(log, d.hidden_line, last, {d.hidden_line, d.hidden_output_line}, "hidden");
    }
    return html;
}

namespace {

// The CPU time and the progress: from the client's records when given, else from the status
// reports of the last run.
std::string html_plots(const JOB_LOG& log, const CLIENT_RECORDS* records) {
    SERIES cpu;
    SERIES progress;
    std::string note;
    bool from_records = records && !records->samples.empty();
    if (from_records) {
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
        bool ran = false;
        for (const LOG_EVENT& e : run.events) ran = ran || e.kind == EVENT_VM_STARTED;
        note = ran ? "too few status reports (one per 6000 s of job time)"
                   : "the machine did not run in this run: nothing to plot";
    }
    return "<h2>CPU time and progress</h2>\n<p>" +
           std::string(from_records ? "From the client's records of the last run."
                                    : "From the status reports of the last run.") +
           "</p>\n" + svg_plot("plot-cpu", "CPU time reported", "CPU seconds", cpu, 0, note) +
           svg_plot("plot-progress", "Fraction done", "fraction done", progress, 1, note) + "\n";
}

// Uses the same folding, labels and details as explain_text, so the table and the text output
// agree. The offset and the repeat count are built here from numbers and fixed words and go in
// unescaped.
std::string html_events(const JOB_LOG& log) {
    std::string html = "<h2>Events</h2>\n<table class=\"events\">";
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
    return html + "</table>\n";
}

}  // namespace

std::string explain_html(const std::string& name, const JOB_LOG& log, const DIAGNOSIS& d,
                         const CLIENT_RECORDS* records, const std::string& docs_dir) {
    return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>"
           "vamorin-explain: " +
           html_escape(name) + "</title><style>" + STYLE + "</style></head><body>\n<h1>" +
           html_escape(name) + " &mdash; " + std::to_string(log.runs.size()) +
           " run(s) of the wrapper</h1>\n<h2>Diagnosis</h2>\n" + diagnosis_html(log, d, docs_dir) +
           "<h2>Timeline</h2>\n" + svg_timeline(log, d, records) + "\n" + html_plots(log, records) +
           html_events(log) + "</body></html>\n";
}
