#pragma once
// What vamorin-explain prints: the timeline of every run in a stderr.txt and the diagnosis of the
// last one, as text or as one self-contained HTML page (inline SVG, no scripts, nothing loaded
// from elsewhere). Pure functions, any thread.
#include <string>

#include "tools/client_records.h"
#include "tools/log_diagnosis.h"
#include "tools/log_reader.h"

// Text from the log is shown as shown_text (tools/log_text.h) makes it: control bytes escaped,
// long lines cut. "read more" names the section in `docs_dir`, the directory of the installed
// documents (document_location); with an empty `docs_dir`, the document as the diagnosis names it.

// The diagnosis block alone: "ending:", "cause:", "result code:", "meaning:", "what to do:",
// "read more:" lines, each indented by `indent`.
std::string diagnosis_text(const DIAGNOSIS& d, const std::string& indent,
                           const std::string& docs_dir);

// The timeline of each run, then the diagnosis. `name` is the file's name for the heading.
std::string explain_text(const std::string& name, const JOB_LOG& log, const DIAGNOSIS& d,
                         const std::string& docs_dir);

// The diagnosis as an HTML fragment: a list with the id "diagnosis", the ending's badge, "read
// more" as a link to the document, and the lines around the cause (and around the real cause).
// The class that colours an ending on the pages ("e-finished", "e-temporary", "e-error",
// "e-none"), on the explainer's page and on the summary's.
const char* ending_class(ENDING_KIND kind);

std::string diagnosis_html(const JOB_LOG& log, const DIAGNOSIS& d, const std::string& docs_dir);

// The page: the diagnosis, the timeline drawn (one lane per run: VM states, checkpoints,
// trickles, requests, problems, the ending), the CPU time and the progress plotted (from the
// client's records when given, else from the log's status reports), and the lines around the
// cause. Its SVG elements carry the ids "timeline", "plot-cpu" and "plot-progress". Its one link
// is "read more", to the installed document.
std::string explain_html(const std::string& name, const JOB_LOG& log, const DIAGNOSIS& d,
                         const CLIENT_RECORDS* records, const std::string& docs_dir);
