#pragma once
// vamorin-check: finds what in a job file (vbox_job.xml and the files beside it) makes a job fail,
// get deferred or quietly do less than meant, before the job reaches a volunteer. The file is read
// with the wrapper's own reader (driver/job_file.h), whose notes (unexpected tags, stray text,
// values too long) come back as data, so what the checker calls refused is what the wrapper
// refuses; the element table beside the job record (vbox/vbox_job.h) is the one list of known
// elements; a line-numbered outline (tools/xml_outline.h) points at the lines. The time taken
// grows with the file's size, however often an element repeats. Any thread.
#include <string>
#include <vector>

struct JOB_FINDING {
    int line = 0;         // 1-based line in the job file
    std::string element;  // the element concerned ("vbox_job" for the job as a whole)
    std::string kind;     // a short fixed word, such as "unknown-element" (for scripts)
    std::string message;  // one sentence for people
};

// At most 20 findings of one kind on one element are listed; past them one more finding of
// that kind, on the line of the last, gives their count.
struct JOB_CHECK {
    // What the wrapper's reader returned: 0, ERR_FOPEN (the file cannot be opened),
    // ERR_XML_SYNTAX (no <vbox_job> root, or no end tag), ERR_BUFFER_OVERFLOW (a value too
    // long) or ERR_FILE_TOO_BIG. Only with 0 is the job checked.
    int reader_result = 0;
    std::string unreadable;             // why the file cannot be read; empty when it can
    std::vector<JOB_FINDING> findings;  // in line order
};

// Checks the job file at `path`; the job's other files (the disk image, the copy_to_shared
// files) are looked for in the same directory.
JOB_CHECK check_job_file(const std::string& path);
// The same for `document` as the text of the job file at `path`, which is not read: what
// check_job_file finds once the file is read (the soft link followed) gives the same findings.
JOB_CHECK check_job_document(const std::string& path, const std::string& document);

// The checker's exit status: 0 when the file was read and nothing was found, 1 with findings,
// 2 when the wrapper cannot read the file at all.
int job_check_exit_status(const JOB_CHECK& check);

// One line per finding, "PATH:LINE: ELEMENT: MESSAGE", or the reason the file cannot be read;
// nothing for a clean file.
std::string job_check_text(const std::string& path, const JOB_CHECK& check);
// The same as one JSON object: {"file":...,"status":0|1|2,"readable":...,"findings":[...]}.
// Valid UTF-8 whatever bytes the file and its path hold (json_string).
std::string job_check_json(const std::string& path, const JOB_CHECK& check);

// The known element name nearest to `name` (case ignored, a few edits at most), or "" when no
// known name is near. A known name gives itself.
std::string nearest_job_element(const std::string& name);
