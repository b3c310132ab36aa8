#pragma once
// Small helpers of the VBoxManage stand-in: text records, files, processes, time. Used by every
// part of the stand-in; single-threaded.
#include <cstdint>
#include <string>
#include <vector>

namespace simvbox {

// One record of a state file: tab-separated fields, each escaped so that tabs, line feeds and
// backslashes survive ("\t", "\n", "\r", "\\").
std::string join_record(const std::vector<std::string>& fields);
std::vector<std::string> split_record(const std::string& line);

// Replaces `path` with `text`: writes "<path>.tmp.<pid>" and renames it over `path`.
// Returns false (and removes the temporary file) when any step fails.
bool write_file_atomic(const std::string& path, const std::string& text);
// Reads the whole file into `text`; false when it cannot be opened (text is emptied).
bool read_file(const std::string& path, std::string& text);
bool append_file(const std::string& path, const std::string& text);
bool path_exists(const std::string& path);
bool is_dir(const std::string& path);
// Creates `path` and its missing parents (mode 0755); true when it exists as a directory after.
bool make_dirs(const std::string& path);
// Removes a file tree; errors are ignored.
void remove_tree(const std::string& path);
std::string dir_name(const std::string& path);
std::string base_name(const std::string& path);
// `path` made absolute against the current directory and cleaned of "." and ".." components.
std::string absolute_path(const std::string& path);

// A fingerprint of a medium's contents (size and a hash of its first 1 MiB), standing in for
// the identifier a real image carries in its header. Empty when the file cannot be read.
std::string content_fingerprint(const std::string& path);

// A new random UUID in the 8-4-4-4-12 lower-case form.
std::string new_uuid();
// The 8-4-4-4-12 lower-case form of two 64-bit words: the first three groups come from `high`,
// the last two from the top 16 and the low 48 bits of `low`.
std::string format_uuid(uint64_t high, uint64_t low);
// `text` with surrounding braces removed, lower case; empty when it is no UUID.
std::string normal_uuid(const std::string& text);

// Matches `text` against `pattern`, where '*' matches any run of characters and '?' one.
bool glob_match(const std::string& pattern, const std::string& text);

// Strict number parsing: the whole text must be the number.
bool parse_int(const std::string& text, int64_t& value);
bool parse_double(const std::string& text, double& value);
bool parse_on_off(const std::string& text, bool& value);

// "\n", "\t" and "\\" in `text` turned into a line feed, a tab and a backslash.
std::string unescape_text(const std::string& text);
std::string trim(const std::string& text);
std::string to_lower(std::string text);

// Wall-clock seconds since the epoch, and monotonic seconds.
double wall_seconds();
double monotonic_seconds();
void sleep_for(double seconds);
// "2026-12-22T01:02:03.456000000Z"
std::string iso_time(double epoch_seconds);
// "HH:MM:SS.ffffff" for an elapsed time.
std::string log_stamp(double elapsed_seconds);

// Start time of a process (clock ticks since boot, field 22 of /proc/<pid>/stat), or -1 when it
// does not exist or is a zombie.
int64_t process_start_time(int32_t pid);
// True when `pid` runs and started at `start_time`.
bool process_is(int32_t pid, int64_t start_time);

}  // namespace simvbox
