#pragma once
// The job description vbox_job.xml: how the VM is built, how long the job runs, how often it may
// checkpoint, how progress is measured and which files pass between host and guest. Read once at
// start-up into the job fields of the VM controller. Main thread.
struct VBOX_MACHINE;

constexpr const char* JOB_FILE = "vbox_job.xml";

// Resolves the slot's logical name `job_file` (a soft link is followed) and reads its elements
// into the job fields of `vm`, over the defaults the controller already holds. Repeated
// "copy_to_shared" and "trickle_trigger_file" elements append in file order; any other element's
// last occurrence wins. Unknown tags and stray text are logged ("parse_job_file(): unexpected
// tag ..." / "... unexpected text ...") and passed over item by item, never fatal.
// Returns 0; ERR_FOPEN after logging "can't open job file <path>"; ERR_XML_SYNTAX (not logged)
// when the root element is not "vbox_job" or the file ends before "</vbox_job>".
int parse_job_file(VBOX_MACHINE& vm, const char* job_file = JOB_FILE);
