// Parse throughput of init_data.xml: the realistic client file of the tests, and the same file
// with about 1 MB of project preferences, as some projects send.
#include <benchmark/benchmark.h>

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "ipc/app_init_data.h"

namespace {

// Measures how fast parse_init_data_file reads an XML file from disk, with fopen and fclose inside
// the timing. Each benchmark builds its text in memory, either the fixture as it is or the fixture
// with extra settings inserted, and passes it to parse_file. That function writes the text once to
// a temporary file, then reopens and parses the file in each iteration, so the setup stays
// untimed.
std::string read_fixture() {
    std::ifstream in(INIT_DATA_FIXTURE, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The fixture with `bytes` of extra lines inside its project_preferences element.
std::string with_large_preferences(size_t bytes) {
    std::string text = read_fixture();
    std::string extra;
    // Whole lines are appended until the size is reached, so `extra` can exceed `bytes` by less
    // than one line. The line for i = 0 takes 103 bytes, and each further digit of i adds two.
    for (int i = 0; extra.size() < bytes; ++i) {
        extra += "<setting id=\"" + std::to_string(i) + "\"><name>option_" + std::to_string(i) +
                 "</name><value>" + std::string(40, static_cast<char>('a' + i % 26)) +
                 "</value></setting>\n";
    }
    const std::string tag = "<project_preferences>\n";
    size_t at = text.find(tag);
    // Without the tag the fixture comes back unlengthened and the benchmark still runs; the
    // file_bytes counter then shows the smaller size.
    if (at == std::string::npos)
        return text;
    text.insert(at + tag.size(), extra);
    return text;
}

// A temporary file holding `text`, removed when the benchmark ends.
struct TEMP_FILE {
    std::string path;
    explicit TEMP_FILE(const std::string& text) {
        // mkstemp replaces the X's in place, so this must be a writable array.
        char name[] = "/tmp/ipc_bench_XXXXXX";
        int fd = mkstemp(name);
        if (fd < 0)
            return;
        path = name;
        // A short write counts as failure: the empty path makes parse_file skip the benchmark.
        if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            path.clear();
        close(fd);
    }
    ~TEMP_FILE() {
        if (!path.empty())
            unlink(path.c_str());
    }
};

void parse_file(benchmark::State& state, const std::string& text) {
    TEMP_FILE file(text);
    if (file.path.empty()) {
        state.SkipWithError("cannot write the temporary file");
        return;
    }
    // Shared by all iterations, so its construction is not timed.
    APP_INIT_DATA aid;
    for (auto _ : state) {
        FILE* f = fopen(file.path.c_str(), "r");
        int retval = parse_init_data_file(f, aid);
        fclose(f);
        if (retval) {
            state.SkipWithError("parse failed");
            return;
        }
        benchmark::DoNotOptimize(aid.slot);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(text.size()));
    state.counters["file_bytes"] = static_cast<double>(text.size());
}

void BM_ParseClientFile(benchmark::State& state) {
    parse_file(state, read_fixture());
}
BENCHMARK(BM_ParseClientFile);

void BM_ParseLargePreferences(benchmark::State& state) {
    parse_file(state, with_large_preferences(static_cast<size_t>(state.range(0))));
}
BENCHMARK(BM_ParseLargePreferences)->Arg(1 << 20)->Arg(4 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
