#pragma once
// What the benchmarks share: temporary files and the check that every peer extracted the same
// values (a benchmark whose peers disagree measures nothing, so it stops the run).
#include <string>
#include <vector>

// A file in /tmp holding `text`, removed when this goes.
struct BENCH_FILE {
    std::string path;
    explicit BENCH_FILE(const std::string& text, const char* suffix = ".xml");
    ~BENCH_FILE();
    BENCH_FILE(const BENCH_FILE&) = delete;
    BENCH_FILE& operator=(const BENCH_FILE&) = delete;
};

// The whole file; stops the run when it cannot be read.
std::string read_bench_file(const char* path);

// Stops the run with a message naming the benchmark when `agree` is false.
void require_agreement(bool agree, const std::string& benchmark, const std::string& what);

// The least of a benchmark's repetitions: the figure least disturbed by other work on the
// machine. Register it with ->ComputeStatistics("min", least).
double least(const std::vector<double>& values);
