// vamorin-explain --summary over 10,000 logs of 50 KB, beside grep -c over the same files: the
// summary must read at least 200 MB/s per core, so its one-thread run is the figure to hold
// against that, and its run on every core is the one an admin waits for (under 5 s). Each run is
// the whole program, started as an admin starts it. The logs are made from the end-to-end
// scenarios' stderr.txt files (every ending the stand-ins produce), each grown to 50 KB with the
// lines of a long job (the guest's lines, status reports, checkpoints) before its ending.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"

namespace fs = std::filesystem;

namespace {

constexpr int LOGS = 10000;
constexpr size_t LOG_BYTES = 50000;

// The lines of a long job, in the style of the line at which they go in.
std::string long_job(const std::string& prefix, size_t bytes, unsigned seed) {
    std::string text;
    char line[256];
    for (unsigned step = 0; text.size() < bytes; ++step) {
        snprintf(line, sizeof line, "%sGuest Log: [step %u] %u events, energy %.3f, seed %u\n",
                 prefix.c_str(), step, (step * 7919 + seed) % 10007, -1.0e3 + (step % 97) * 1.25,
                 seed);
        text += line;
        if (step % 20 == 19) {
            snprintf(line, sizeof line,
                     "%sStatus Report: Job Duration: '86400.000000'\n"
                     "%sStatus Report: Elapsed Time: '%u.000000'\n"
                     "%sStatus Report: CPU Time: '%u.000000'\n",
                     prefix.c_str(), prefix.c_str(), step * 300, prefix.c_str(), step * 290);
            text += line;
        }
        if (step % 50 == 49) {
            text += prefix + "Creating new snapshot for VM.\n";
            text += prefix + "Checkpoint completed.\n";
        }
    }
    return text;
}

// A scenario's log grown to LOG_BYTES: the long job goes in after the VM started (or after the
// first lines, when it never did).
std::string grown(const std::string& log, unsigned seed) {
    size_t at = log.find("Successfully started VM.");
    at = at == std::string::npos ? std::min(log.size(), log.find('\n', log.size() / 3))
                                 : log.find('\n', at);
    at = at == std::string::npos ? log.size() : at + 1;
    size_t line = log.rfind('\n', at >= 2 ? at - 2 : 0);
    line = line == std::string::npos || at < 2 ? 0 : line + 1;
    size_t colon = log.find("): ", line);
    std::string prefix = colon != std::string::npos && colon < at
                             ? log.substr(line, colon + 3 - line)
                             : "2026-12-22 09:44:00 (4242): ";
    size_t room = log.size() < LOG_BYTES ? LOG_BYTES - log.size() : 0;
    return log.substr(0, at) + long_job(prefix, room, seed) + log.substr(at);
}

struct CORPUS {
    std::string dir;
    uint64_t bytes = 0;
    CORPUS() {
        std::vector<std::string> logs;
        for (const auto& entry : fs::directory_iterator(LOGS_DIR)) {
            std::string name = entry.path().string();
            if (name.size() > 11 && name.compare(name.size() - 11, 11, ".stderr.txt") == 0)
                logs.push_back(read_bench_file(name.c_str()));
        }
        std::sort(logs.begin(), logs.end());
        require_agreement(!logs.empty(), "corpus", "the scenario logs in " LOGS_DIR);
        char name[] = "/tmp/vamorin_summary_bench_XXXXXX";
        if (!mkdtemp(name)) {
            perror("mkdtemp");
            exit(2);
        }
        dir = name;
        for (int i = 0; i < LOGS; ++i) {
            std::string sub = dir + "/" + std::to_string(i / 1000);
            mkdir(sub.c_str(), 0755);
            std::string text =
                grown(logs[static_cast<size_t>(i) % logs.size()], static_cast<unsigned>(i));
            std::string path = sub + "/result_" + std::to_string(i) + ".stderr.txt";
            FILE* f = fopen(path.c_str(), "wb");
            if (!f || fwrite(text.data(), 1, text.size(), f) != text.size() || fclose(f)) {
                perror(path.c_str());
                exit(2);
            }
            bytes += text.size();
        }
    }
    ~CORPUS() { fs::remove_all(dir); }
};

CORPUS& corpus() {
    static CORPUS c;
    return c;
}

unsigned cores() {
    return std::max(1u, std::thread::hardware_concurrency());
}

// Runs `command` through the shell and returns its output; stops the run when it fails.
std::string output_of(const std::string& command) {
    FILE* p = popen(command.c_str(), "r");
    std::string out;
    char buf[65536];
    size_t n;
    while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    if (!p || pclose(p) != 0) {
        fprintf(stderr, "failed: %s\n", command.c_str());
        exit(2);
    }
    return out;
}

std::string summary_command(unsigned jobs) {
    return std::string(EXPLAIN) + " --summary --jobs " + std::to_string(jobs) + " " + corpus().dir;
}

const char GREP_PATTERN[] = "'Guest Log'";

void run(benchmark::State& state, const std::string& command) {
    for (auto _ : state) {
        if (system((command + " >/dev/null").c_str()) != 0) {
            state.SkipWithError("the command failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * corpus().bytes));
    state.counters["MB_per_thread"] =
        benchmark::Counter(static_cast<double>(state.iterations() * corpus().bytes) / 1e6 /
                               static_cast<double>(state.range(0)),
                           benchmark::Counter::kIsRate);
}

// The summary on one thread and on every core.
void BM_Summary(benchmark::State& state) {
    run(state, summary_command(static_cast<unsigned>(state.range(0))));
}

// grep -c over the same files: one process, and one per core (xargs -P) beside the summary's
// threads.
void BM_GrepCount(benchmark::State& state) {
    unsigned jobs = static_cast<unsigned>(state.range(0));
    std::string command = jobs == 1 ? std::string("grep -rc ") + GREP_PATTERN + " " + corpus().dir
                                    : "find " + corpus().dir + " -type f -print0 | xargs -0 -P " +
                                          std::to_string(jobs) + " -n 500 grep -c " + GREP_PATTERN;
    run(state, command);
}

// Before any figure: the summary counts every log, in groups whose counts add up, and grep
// finds every file.
void check_agreement() {
    std::string json = output_of(summary_command(cores()) + " --json");
    require_agreement(json.find("\"logs\":" + std::to_string(LOGS) + ",") != std::string::npos,
                      "summary", "the number of logs");
    std::string grep = output_of(std::string("grep -rc ") + GREP_PATTERN + " " + corpus().dir);
    require_agreement(std::count(grep.begin(), grep.end(), '\n') == LOGS, "grep -c",
                      "the number of files");
    require_agreement(output_of(summary_command(1)) == output_of(summary_command(cores())),
                      "summary", "its text on one thread and on all");
}

void threads_args(benchmark::internal::Benchmark* b) {
    b->Arg(1)->Arg(cores());
}

BENCHMARK(BM_Summary)
    ->Apply(threads_args)
    ->ArgName("threads")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->ComputeStatistics("min", least);
BENCHMARK(BM_GrepCount)
    ->Apply(threads_args)
    ->ArgName("threads")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->ComputeStatistics("min", least);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    fprintf(stderr, "corpus: %d logs, %.1f MB in %s\n", LOGS,
            static_cast<double>(corpus().bytes) / 1e6, corpus().dir.c_str());
    check_agreement();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
