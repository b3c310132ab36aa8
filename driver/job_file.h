#pragma once
// The job description vbox_job.xml: how the VM is built, how long the job runs, how often it may
// checkpoint, how progress is measured and which files pass between host and guest. Read once at
// start-up into the controller's job record. Main thread.
#include <cstddef>

#include "vbox/vbox_job.h"

constexpr const char* JOB_FILE = "vbox_job.xml";

// The longest string value a job may give, in bytes. Each one ends up as one argument of a
// hypervisor command, and Linux refuses a single argument of 128 KiB or more (MAX_ARG_STRLEN);
// half of that leaves room for the quoting and keeps the limit the same on every host.
constexpr size_t MAX_JOB_STRING = 65536;

// Resolves the slot's logical name `path` (a soft link is followed) and reads its elements over
// the defaults of a fresh VBOX_JOB, which replaces `job` only on success. Repeated
// "copy_to_shared" and "trickle_trigger_file" elements append in file order; any other element's
// last occurrence wins. Unknown tags and stray text are logged ("parse_job_file(): unexpected
// tag ..." / "... unexpected text ...") and passed over item by item, never fatal.
// Returns 0; ERR_FOPEN after logging "can't open job file <path>"; ERR_XML_SYNTAX (not logged)
// when the root element is not "vbox_job" or the file ends before "</vbox_job>";
// ERR_BUFFER_OVERFLOW after logging "parse_job_file(): value of <element> is longer than 65536
// bytes; job file refused" for a string value over MAX_JOB_STRING. On failure `job` is untouched.
int parse_job_file(const char* path, VBOX_JOB& job);
