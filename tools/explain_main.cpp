// vamorin-explain: explains a job's stderr.txt, or sums up many. See tools/explain_report.h and
// tools/log_summary.h.
//   vamorin-explain [--brief] [--html PAGE] [--records CLIENT_JSON] stderr.txt
//   vamorin-explain --summary [--json] [--html PAGE] [--jobs N] PATH...
// Exit status: 0 explained, 2 a file cannot be read (with --summary: none could), 64 usage error.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "driver/banner.h"
#include "lib/file_helpers.h"
#include "tools/explain_report.h"
#include "tools/log_sources.h"
#include "tools/log_summary.h"

namespace {

const char USAGE[] =
    "Usage: vamorin-explain [--brief] [--html PAGE] [--records CLIENT_JSON] stderr.txt\n"
    "       vamorin-explain --summary [--json] [--html PAGE] [--jobs N] PATH...\n"
    "Prints the timeline of each run of the wrapper in a job's stderr.txt and a diagnosis of\n"
    "the last one: its ending, the line that caused it, the result code and where to read more.\n"
    "  --brief                print the diagnosis only\n"
    "  --html PAGE            also write the timeline and the plots as one self-contained page\n"
    "  --records CLIENT_JSON  plot CPU time and progress from the client stand-in's records\n"
    "With --summary, reads many logs (files, directories walked, .tar, .tar.gz and .gz files)\n"
    "and groups them by their diagnosis, with counts, shares, the first files of each group and\n"
    "the guest's and the hypervisor's most common lines in it.\n"
    "  --json                 print the summary as one JSON object\n"
    "  --html PAGE            also write a page with a bar per group and each group's example\n"
    "  --jobs N               read on N threads (default: one per core)\n"
    "  -h, --help             print this text and exit\n"
    "  --version              print the version and exit\n"
    "Exit status: 0, 2 a file cannot be read or written (with --summary: no log could be read),\n"
    "64 usage error. See vamorin-explain(1).\n";

// The documents the diagnosis points to: those installed beside this program (the relative
// path from the program's directory to the documents' is set at build time), else those of the
// source tree it was built from, else where an installation puts them.
std::string docs_dir() {
    namespace fs = std::filesystem;
    std::error_code error;
    fs::path exe = fs::read_symlink("/proc/self/exe", error);
    if (!error) {
        fs::path installed = exe.parent_path() / EXPLAIN_DOCS_FROM_BIN;
        if (fs::exists(installed / "endings.md", error))
            return installed.lexically_normal().string();
    }
    if (fs::exists(fs::path(EXPLAIN_SOURCE_DOCS) / "endings.md", error))
        return EXPLAIN_SOURCE_DOCS;
    return EXPLAIN_INSTALLED_DOCS;
}

void print(const std::string& text) {
    fwrite(text.data(), 1, text.size(), stdout);
}

bool write_page(const char* path, const std::string& page) {
    if (replace_file_contents(path, page, 0644)) {
        fprintf(stderr, "vamorin-explain: cannot write %s\n", path);
        return false;
    }
    return true;
}

int summary(const std::vector<std::string>& paths, bool json, const char* html_path,
            unsigned jobs) {
    LOG_SUMMARY s = summarize_logs(paths, jobs);
    std::string docs = docs_dir();
    print(json ? summary_json(s, docs) : summary_text(s, docs));
    if (html_path && !write_page(html_path, summary_html(s, docs)))
        return 2;
    return s.logs == 0 && !s.unreadable.empty() ? 2 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    bool brief = false;
    bool summarize = false;
    bool json = false;
    unsigned jobs = std::thread::hardware_concurrency();
    const char* html_path = nullptr;
    const char* records_path = nullptr;
    std::vector<std::string> paths;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--brief")) {
            brief = true;
        } else if (!strcmp(argv[i], "--summary")) {
            summarize = true;
        } else if (!strcmp(argv[i], "--json")) {
            json = true;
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
        } else if (!strcmp(argv[i], "--jobs") && i + 1 < argc) {
            char* end;
            long n = strtol(argv[++i], &end, 10);
            if (*end || n < 1 || n > 1024) {
                fputs(USAGE, stderr);
                return 64;
            }
            jobs = static_cast<unsigned>(n);
        } else if (!strcmp(argv[i], "--")) {
            for (++i; i < argc; ++i) paths.push_back(argv[i]);
        } else if (argv[i][0] == '-') {
            fputs(USAGE, stderr);
            return 64;
        } else {
            paths.push_back(argv[i]);
        }
    }
    bool single_only = brief || records_path;
    if (paths.empty() || (summarize && single_only) || (!summarize && (json || paths.size() > 1))) {
        fputs(USAGE, stderr);
        return 64;
    }
    if (summarize)
        return summary(paths, json, html_path, jobs);
    const std::string& path = paths[0];
    std::string text;
    std::string why;
    if (!read_log_file(path, SUMMARY_LOG_LIMIT, text, why)) {
        fprintf(stderr, "vamorin-explain: cannot read %s: %s\n", path.c_str(), why.c_str());
        return 2;
    }
    std::string docs = docs_dir();
    JOB_LOG log = read_job_log(std::move(text));
    DIAGNOSIS diagnosis = diagnose_job_log(log);
    print(brief ? diagnosis_text(diagnosis, "", docs) : explain_text(path, log, diagnosis, docs));
    if (html_path) {
        CLIENT_RECORDS records;
        std::string records_text;
        bool have_records =
            records_path && read_log_file(records_path, SUMMARY_LOG_LIMIT, records_text, why);
        if (records_path && !have_records) {
            fprintf(stderr, "vamorin-explain: cannot read %s: %s\n", records_path, why.c_str());
            return 2;
        }
        if (have_records)
            records = read_client_records(records_text);
        std::string page =
            explain_html(path, log, diagnosis, have_records ? &records : nullptr, docs);
        if (!write_page(html_path, page))
            return 2;
    }
    return 0;
}
