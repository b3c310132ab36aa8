// vamorin-check: checks a job file before it goes out. See tools/job_check.h.
//   vamorin-check [--json] vbox_job.xml
//   vamorin-check --help | -h | --version
// Exit status: 0 clean, 1 findings, 2 unreadable, 64 usage error.
#include <cstdio>
#include <cstring>
#include <string>

#include "driver/banner.h"
#include "tools/job_check.h"

namespace {

const char USAGE[] =
    "Usage: vamorin-check [--json] vbox_job.xml\n"
    "       vamorin-check --help | -h | --version\n"
    "Checks a job file with the wrapper's own reader, and the files the job needs next to it.\n"
    "Prints one line per finding (file:line: element: message), or with --json one JSON object.\n"
    "Exit status: 0 nothing found, 1 findings, 2 the wrapper cannot read the file,\n"
    "64 usage error. See vamorin-check(1).\n";

}  // namespace

int main(int argc, char** argv) {
    bool json = false;
    const char* path = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--json")) {
            json = true;
        } else if (!strcmp(argv[i], "--help") || !strcmp(argv[i], "-h")) {
            fputs(USAGE, stdout);
            return 0;
        } else if (!strcmp(argv[i], "--version")) {
            printf("vamorin-check %d.%d.%d\n", VAMORIN_MAJOR, VAMORIN_MINOR, VAMORIN_RELEASE);
            return 0;
        } else if (argv[i][0] == '-' || path) {
            fputs(USAGE, stderr);
            return 64;
        } else {
            path = argv[i];
        }
    }
    if (!path) {
        fputs(USAGE, stderr);
        return 64;
    }
    JOB_CHECK check = check_job_file(path);
    std::string out = json ? job_check_json(path, check) : job_check_text(path, check);
    fputs(out.c_str(), stdout);
    return job_check_exit_status(check);
}
