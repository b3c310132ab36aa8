#pragma once
// What vamorin-explain prints: the timeline of every run in a stderr.txt and the diagnosis of the
// last one, as text or as one self-contained HTML page (inline SVG, no scripts, nothing loaded
// from elsewhere). Pure functions, any thread.
#include <string>

#include "tools/client_records.h"
#include "tools/log_diagnosis.h"
#include "tools/log_reader.h"

// The diagnosis block alone: "ending:", "cause:", "result code:", "meaning:", "what to do:",
// "read more:" lines, each indented by `indent`.
std::string diagnosis_text(const DIAGNOSIS& d, const std::string& indent);

// The timeline of each run, then the diagnosis. `name` is the file's name for the heading.
std::string explain_text(const std::string& name, const JOB_LOG& log, const DIAGNOSIS& d);

// The page: the diagnosis, the timeline drawn (one lane per run: VM states, checkpoints,
// trickles, requests, problems, the ending), the CPU time and the progress plotted (from the
// client's records when given, else from the log's status reports), and the lines around the
// cause. Its SVG elements carry the ids "timeline", "plot-cpu" and "plot-progress".
std::string explain_html(const std::string& name, const JOB_LOG& log, const DIAGNOSIS& d,
                         const CLIENT_RECORDS* records);
