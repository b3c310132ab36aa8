#pragma once
// The wrapper's own job-file reader (driver/job_file.h) run for the admin tools: the record it
// fills and the lines it logs, captured instead of written to standard error. Main thread: the
// capture redirects the process's standard error for the duration of the call.
#include <string>
#include <vector>

#include "vbox/vbox_job.h"

// The record parse_job_file fills.
using JOB_RECORD = VBOX_JOB;

struct READER_RUN {
    int result = 0;                // what parse_job_file returned
    std::vector<std::string> log;  // the lines it logged, each without its prefix and line feed
};

// Reads the job file at `path` into `job`.
READER_RUN read_job_with_wrapper(const std::string& path, JOB_RECORD& job);
// Reads `document` as a job file (through a temporary file) into `job`.
READER_RUN read_job_text_with_wrapper(const std::string& document, JOB_RECORD& job);
