#include "tools/job_reader.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "driver/job_file.h"
#include "lib/error_numbers.h"

namespace {

// The message of a logged line: what follows the prefix "<date> <time> (<pid>): ".
std::string message_of(const std::string& line) {
    size_t at = line.find("): ");
    return at == std::string::npos ? line : line.substr(at + 3);
}

}  // namespace

READER_RUN read_job_with_wrapper(const std::string& path, JOB_RECORD& job) {
    READER_RUN run;
    FILE* capture = tmpfile();
    if (!capture) {
        run.result = ERR_FOPEN;
        return run;
    }
    fflush(stderr);
    int saved = dup(STDERR_FILENO);
    dup2(fileno(capture), STDERR_FILENO);
    run.result = parse_job_file(path.c_str(), job);
    fflush(stderr);
    if (saved >= 0) {
        dup2(saved, STDERR_FILENO);
        close(saved);
    }
    rewind(capture);
    char buf[4096];
    std::string line;
    while (fgets(buf, sizeof buf, capture)) {
        line += buf;
        if (!line.empty() && line.back() == '\n') {
            line.pop_back();
            run.log.push_back(message_of(line));
            line.clear();
        }
    }
    if (!line.empty())
        run.log.push_back(message_of(line));
    fclose(capture);
    return run;
}

READER_RUN read_job_text_with_wrapper(const std::string& document, JOB_RECORD& job) {
    const char* tmp = getenv("TMPDIR");
    std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/vamorin-check.XXXXXX";
    int fd = mkstemp(&path[0]);
    READER_RUN run;
    if (fd < 0) {
        run.result = ERR_FOPEN;
        return run;
    }
    bool written =
        write(fd, document.data(), document.size()) == static_cast<ssize_t>(document.size());
    close(fd);
    if (written)
        run = read_job_with_wrapper(path, job);
    else
        run.result = ERR_FOPEN;
    unlink(path.c_str());
    return run;
}
