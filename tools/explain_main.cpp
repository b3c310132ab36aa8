// vamorin-explain: explains a job's stderr.txt. See tools/explain_report.h.
//   vamorin-explain [--brief] [--html PAGE] [--records CLIENT_JSON] stderr.txt
// Exit status: 0 explained, 2 the file cannot be read, 64 usage error.
#include <cstdio>
#include <cstring>
#include <string>

#include "driver/banner.h"
#include "lib/file_helpers.h"
#include "tools/explain_report.h"

namespace {

const char USAGE[] =
    "Usage: vamorin-explain [--brief] [--html PAGE] [--records CLIENT_JSON] stderr.txt\n"
    "Prints the timeline of each run of the wrapper in a job's stderr.txt and a diagnosis of\n"
    "the last one: its ending, the line that caused it, the result code and where to read more.\n"
    "  --brief                print the diagnosis only\n"
    "  --html PAGE            also write the timeline and the plots as one self-contained page\n"
    "  --records CLIENT_JSON  plot CPU time and progress from the client stand-in's records\n"
    "  -h, --help             print this text and exit\n"
    "  --version              print the version and exit\n"
    "Exit status: 0, 2 a file cannot be read or written, 64 usage error. See vamorin-explain(1).\n";

bool read_file(const char* path, std::string& text) {
    return path_exists(path) && !path_is_dir(path) && read_whole_file(path, text) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    bool brief = false;
    const char* html_path = nullptr;
    const char* records_path = nullptr;
    const char* path = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--brief")) {
            brief = true;
        } else if (!strcmp(argv[i], "--help") || !strcmp(argv[i], "-h")) {
            fputs(USAGE, stdout);
            return 0;
        } else if (!strcmp(argv[i], "--version")) {
            printf("vamorin-explain %d.%d.%d\n", VAMORIN_MAJOR, VAMORIN_MINOR, VAMORIN_RELEASE);
            return 0;
        } else if (!strcmp(argv[i], "--html") && i + 1 < argc) {
            html_path = argv[++i];
        } else if (!strcmp(argv[i], "--records") && i + 1 < argc) {
            records_path = argv[++i];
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
    std::string text;
    if (!read_file(path, text)) {
        fprintf(stderr, "vamorin-explain: cannot read %s\n", path);
        return 2;
    }
    JOB_LOG log = read_job_log(text);
    DIAGNOSIS diagnosis = diagnose_job_log(log);
    std::string out = brief ? diagnosis_text(diagnosis, "") : explain_text(path, log, diagnosis);
    fputs(out.c_str(), stdout);
    if (html_path) {
        CLIENT_RECORDS records;
        std::string records_text;
        bool have_records = records_path && read_file(records_path, records_text);
        if (records_path && !have_records) {
            fprintf(stderr, "vamorin-explain: cannot read %s\n", records_path);
            return 2;
        }
        if (have_records)
            records = read_client_records(records_text);
        std::string page = explain_html(path, log, diagnosis, have_records ? &records : nullptr);
        if (replace_file_contents(html_path, page, 0644)) {
            fprintf(stderr, "vamorin-explain: cannot write %s\n", html_path);
            return 2;
        }
    }
    return 0;
}
