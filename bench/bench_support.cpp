/*
 * Writes and reads the benchmarks' files whole and ends the process on failure: with status 2 when
 * a file cannot be created, written or opened, with 3 when readers disagree.
 */
#include "bench/bench_support.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

BENCH_FILE::BENCH_FILE(const std::string& text, const char* suffix) {
    std::string name = std::string("/tmp/vamorin_bench_XXXXXX") + suffix;
    // mkstemps fills in the X's in place and needs the suffix's length to find them: 4 for ".xml".
    int fd = mkstemps(&name[0], static_cast<int>(std::string(suffix).size()));
    if (fd < 0) {
        perror("mkstemps");
        exit(2);
    }
    path = name;
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        perror("write");
        exit(2);
    }
    close(fd);
}

BENCH_FILE::~BENCH_FILE() {
    unlink(path.c_str());
}

std::string read_bench_file(const char* path) {
    FILE* f = fopen(path, "rb");
    if (!f) {
        perror(path);
        exit(2);
    }
    std::string text;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) text.append(buf, n);
    fclose(f);
    return text;
}

void require_agreement(bool agree, const std::string& benchmark, const std::string& what) {
    if (agree)
        return;
    fprintf(stderr, "%s: the readers disagree on %s\n", benchmark.c_str(), what.c_str());
    exit(3);
}

double least(const std::vector<double>& values) {
    // An empty list gives 0, since min_element would return end(), which must not be dereferenced.
    return values.empty() ? 0 : *std::min_element(values.begin(), values.end());
}
