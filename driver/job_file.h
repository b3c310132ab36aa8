#pragma once
// The job description vbox_job.xml: how the VM is built, how long the job runs, how often it may
// checkpoint, how progress is measured and which files pass between host and guest. Read once at
// start-up into the controller's job record; vamorin-check reads it with the same functions and
// takes the reader's notes as data. Main thread.
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "vbox/vbox_job.h"

constexpr const char* JOB_FILE = "vbox_job.xml";

// The longest string value a job may give, in bytes. Each one ends up as one argument of a
// hypervisor command, and Linux refuses a single argument of 128 KiB or more (MAX_ARG_STRLEN);
// half of that leaves room for the quoting and keeps the limit the same on every host.
constexpr size_t MAX_JOB_STRING = 65536;
// The largest job file read: far above any real one (a few KiB), and a bound on what it costs.
constexpr size_t MAX_JOB_FILE_BYTES = 16u << 20;

// What the reader noticed on its way through the file, in file order.
enum JOB_NOTE_KIND {
    JOB_NOTE_UNEXPECTED_TAG,   // a tag no element's reader took; `item` is the tag as read
    JOB_NOTE_UNEXPECTED_TEXT,  // text outside any element; `item` is the text
    JOB_NOTE_VALUE_TOO_LONG,   // a string value over MAX_JOB_STRING; `item` is the element
    JOB_NOTE_CANNOT_OPEN,      // the file cannot be opened or read; `item` is its path
    JOB_NOTE_FILE_TOO_BIG,     // the file is over MAX_JOB_FILE_BYTES; `item` is its path
    JOB_NOTE_NOT_REGULAR,      // a FIFO, a directory or a device at the path; `item` is the path
    JOB_NOTE_NOT_A_PORT,       // a port outside 0..65535; `item` is "<element> <value>"
};

struct JOB_NOTE {
    JOB_NOTE_KIND kind;
    std::string item;
};

// Where the reader hands each note as it meets it: the wrapper logs it, the checker keeps it.
using JOB_NOTES = std::function<void(const JOB_NOTE&)>;

// The note as the wrapper logs it, without the prefix and the line feed, such as
// "parse_job_file(): unexpected tag colour" or "can't open job file /slot/vbox_job.xml".
std::string job_note_line(const JOB_NOTE& note);

// Reads the elements of `document` over the defaults of a fresh VBOX_JOB, which replaces `job`
// only on success. Repeated list elements append in file order; any other element's last
// occurrence wins. Unknown tags and stray text are noted and passed over item by item, never
// fatal. Hands each note to `notes` in file order; logs nothing.
// Returns 0; ERR_XML_SYNTAX when the root element is not "vbox_job" or the document ends before
// "</vbox_job>"; ERR_BUFFER_OVERFLOW (noted as JOB_NOTE_VALUE_TOO_LONG, where the reading stops)
// for a string value over MAX_JOB_STRING, at any length; ERR_XML_SYNTAX too (noted as
// JOB_NOTE_NOT_A_PORT) for a port outside 0..65535. On failure `job` is untouched.
int read_job_document(const std::string& document, VBOX_JOB& job, const JOB_NOTES& notes);

// Resolves the slot's logical name `path` (a soft link is followed), reads the file whole into
// `document` and reads that as read_job_document does. Returns what read_job_document returns;
// ERR_FOPEN (noted as JOB_NOTE_CANNOT_OPEN) when the file cannot be read, also (noted as
// JOB_NOTE_NOT_REGULAR) when it is not a regular file, never opened blocking; ERR_FILE_TOO_BIG
// (noted as JOB_NOTE_FILE_TOO_BIG, nothing read) for a file over MAX_JOB_FILE_BYTES. Logs
// nothing.
int read_job_file(const char* path, VBOX_JOB& job, const JOB_NOTES& notes, std::string& document);

// The wrapper's reading of the job file: read_job_file, with each note logged as it comes as its
// job_note_line ("parse_job_file(): unexpected tag ...", "... unexpected text ...",
// "parse_job_file(): value of <element> is longer than 65536 bytes; job file refused",
// "can't open job file <path>", "job file <path> is larger than 16777216 bytes; job file
// refused", "job file <path> is not a regular file; job file refused", "parse_job_file():
// pf_host_port <n> is not a port (0 to 65535); job file refused"). Returns 0, ERR_FOPEN,
// ERR_XML_SYNTAX (with no line of its own), ERR_BUFFER_OVERFLOW or ERR_FILE_TOO_BIG. On failure
// `job` is untouched.
int parse_job_file(const char* path, VBOX_JOB& job);
