#pragma once
// Where vamorin-explain's logs come from. One log: a file read whole, NUL bytes and all. Many
// (--summary): every regular file under the paths given, directories walked (symbolic links
// inside them are not followed), .tar, .tar.gz and .tgz archives read as a stream (their
// regular members are the logs), and a .gz file inflated; read and diagnosed on several threads.
// A log longer than the bound is read from its last bytes, where its last run is. Any thread.
#include <cstdint>
#include <string>
#include <vector>

#include "tools/log_summary.h"

// Reads the regular file `path` whole into `text`, or its last `limit` bytes from the first line
// that begins in them. Returns true, or false with the reason in `why` (text untouched).
bool read_log_file(const std::string& path, uint64_t limit, std::string& text, std::string& why);

// Reads every log under `paths` on `threads` threads (at least one) into a summary. Files and
// archives that cannot be read, and archives that break off, are listed in its `unreadable`.
LOG_SUMMARY summarize_logs(const std::vector<std::string>& paths, unsigned threads);
