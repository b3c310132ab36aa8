#pragma once
// vamorin-explain --summary: many stderr.txt files at once, grouped by the diagnosis of their last
// run (the ending, the kind of cause, the result code), with each group's count and share, its
// first few files, and the guest's and the hypervisor's lines that most of its logs hold. A
// SUMMARY_BUILDER takes the logs one by one (one builder per thread; merge them at the end) and
// keeps, per log, only what the summary shows. Pure functions; a builder is used by one thread at
// a time.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "tools/log_diagnosis.h"
#include "tools/log_reader.h"

// Files named per group, and lines of each kind.
constexpr size_t SUMMARY_FIRST_FILES = 5;
constexpr size_t SUMMARY_TOP_LINES = 5;

// A line, with the words that hold a digit written "#" (so that counts, times, names and paths
// that differ from host to host fall together), and the number of logs that hold it.
struct SUMMARY_LINE {
    std::string text;
    size_t logs = 0;
};

struct SUMMARY_GROUP {
    ENDING_KIND kind = ENDING_NONE;
    std::string title;  // the diagnosis's title: the kind of cause
    bool has_code = false;
    int code = 0;
    std::string code_name;  // result_code_name(code); may be empty
    std::string code_text;  // describe_result_code(code)
    std::string doc;        // the document section of the diagnosis
    size_t count = 0;
    std::vector<std::string> files;              // the first SUMMARY_FIRST_FILES, in input order
    std::vector<SUMMARY_LINE> guest_lines;       // "Guest Log:" lines, most common first
    std::vector<SUMMARY_LINE> hypervisor_lines;  // the tool's and the hypervisor's error lines
    // The group's first log, to explain it in full.
    std::string example_name;
    JOB_LOG example_log;
    DIAGNOSIS example;
};

struct LOG_SUMMARY {
    size_t logs = 0;  // logs read (groups' counts add up to this)
    uint64_t bytes = 0;
    std::vector<SUMMARY_GROUP> groups;    // largest first; equal counts in order of first file
    std::vector<std::string> unreadable;  // "NAME: why", in input order
};

// "logs": bytes of a log beyond this are not read; its last part is (its last run is what is
// diagnosed).
constexpr uint64_t SUMMARY_LOG_LIMIT = uint64_t{256} << 20;

class SUMMARY_BUILDER {
  public:
    // One log. `order` places it among all logs (input order); `name` is how it is shown.
    void add(uint64_t order, const std::string& name, JOB_LOG log);
    // A file that could not be read.
    void add_unreadable(uint64_t order, const std::string& name, const std::string& why);
    // Takes in what another builder gathered.
    void merge(SUMMARY_BUILDER&& other);
    LOG_SUMMARY finish();

  private:
    struct GROUP {
        SUMMARY_GROUP head;
        std::vector<std::pair<uint64_t, std::string>> first;  // (order, name), smallest orders
        std::unordered_map<std::string, size_t> guest;
        std::unordered_map<std::string, size_t> hypervisor;
        uint64_t example_order = UINT64_MAX;
    };
    std::map<std::string, GROUP> groups_;
    std::vector<std::pair<uint64_t, std::string>> unreadable_;
    size_t logs_ = 0;
    uint64_t bytes_ = 0;
};

// The lines the summary counts for one log, each once: the guest's lines of its last run, and
// the hypervisor's (the failed command's error lines, the real cause's, and the lines of the
// printed VM and service logs that report an error).
void summary_lines(const JOB_LOG& log, const DIAGNOSIS& d, std::vector<std::string>& guest,
                   std::vector<std::string>& hypervisor);

// The summary as text, as one JSON object, and as one self-contained page (a bar per group and
// each group's example explained). `docs_dir` as for diagnosis_text.
std::string summary_text(const LOG_SUMMARY& s, const std::string& docs_dir);
std::string summary_json(const LOG_SUMMARY& s, const std::string& docs_dir);
std::string summary_html(const LOG_SUMMARY& s, const std::string& docs_dir);
