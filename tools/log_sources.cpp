#include "tools/log_sources.h"

#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include "tools/log_text.h"

namespace fs = std::filesystem;

namespace {

bool ends_with(const std::string& s, const char* suffix) {
    size_t n = strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// A text cut to its last `limit` bytes starts at the first line that begins in them.
void keep_tail(std::string& text, uint64_t limit) {
    if (text.size() <= limit)
        return;
    size_t from = text.size() - static_cast<size_t>(limit);
    size_t line = text.find('\n', from > 0 ? from - 1 : 0);
    text.erase(0, line == std::string::npos ? from : line + 1);
}

// Reads a stream (gzip or plain: zlib tells them apart) in large pieces.
class STREAM {
  public:
    explicit STREAM(const std::string& path) : path_(path), file_(gzopen(path.c_str(), "rbe")) {
        if (file_)
            gzbuffer(file_, 1 << 17);
    }
    ~STREAM() {
        if (file_)
            gzclose(file_);
    }
    STREAM(const STREAM&) = delete;
    STREAM& operator=(const STREAM&) = delete;
    bool is_open() const { return file_ != nullptr; }
    // Reads up to `n` bytes; returns how many, fewer only at the end or on an error.
    size_t read(char* out, size_t n) {
        size_t got = 0;
        while (got < n && !failed_) {
            unsigned piece = static_cast<unsigned>(std::min<size_t>(n - got, 1u << 30));
            int r = gzread(file_, out + got, piece);
            if (r <= 0) {
                // A compressed stream cut short reads as its end, with Z_BUF_ERROR kept.
                int code = Z_OK;
                gzerror(file_, &code);
                failed_ = r < 0 || code != Z_OK;
                break;
            }
            got += static_cast<size_t>(r);
        }
        return got;
    }
    // Reads `n` bytes into `out`, keeping at most the last `limit` of them.
    bool read_text(uint64_t n, uint64_t limit, std::string& out) {
        if (n > limit) {
            if (!skip(n - limit))
                return false;
            n = limit;
        }
        out.resize(static_cast<size_t>(n));
        return read(&out[0], out.size()) == out.size();
    }
    bool skip(uint64_t n) {
        char buf[1 << 16];
        while (n > 0) {
            size_t piece = static_cast<size_t>(std::min<uint64_t>(n, sizeof buf));
            if (read(buf, piece) != piece)
                return false;
            n -= piece;
        }
        return true;
    }
    bool failed() const { return failed_; }
    // Why a read came short: zlib's message, or the end of the data.
    std::string error() {
        int code = 0;
        const char* message = file_ ? gzerror(file_, &code) : nullptr;
        if (!failed_ || !message || !*message)
            return "cut short";
        std::string text = message;  // zlib's message names the file first
        if (text.compare(0, path_.size() + 2, path_ + ": ") == 0)
            text.erase(0, path_.size() + 2);
        return text;
    }

  private:
    std::string path_;
    gzFile file_;
    bool failed_ = false;
};

// A task for the workers: a file to read, or a text already read (an archive's member).
struct TASK {
    uint64_t order = 0;
    std::string name;
    std::string path;  // empty when `text` holds the log
    std::string text;
};

// The tasks between the reading thread and the workers, bounded in count and in bytes.
class TASK_QUEUE {
  public:
    void push(TASK task) {
        std::unique_lock<std::mutex> lock(mutex_);
        room_.wait(lock, [&] {
            return tasks_.empty() || (tasks_.size() < MAX_TASKS && bytes_ < MAX_BYTES);
        });
        bytes_ += task.text.size();
        tasks_.push_back(std::move(task));
        ready_.notify_one();
    }
    // False when the queue is closed and empty.
    bool pop(TASK& task) {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [&] { return !tasks_.empty() || closed_; });
        if (tasks_.empty())
            return false;
        task = std::move(tasks_.front());
        tasks_.pop_front();
        bytes_ -= task.text.size();
        room_.notify_one();
        return true;
    }
    void close() {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        ready_.notify_all();
    }

  private:
    static constexpr size_t MAX_TASKS = 256;
    static constexpr size_t MAX_BYTES = size_t{256} << 20;
    std::mutex mutex_;  // guards everything below
    std::condition_variable ready_;
    std::condition_variable room_;
    std::deque<TASK> tasks_;
    size_t bytes_ = 0;
    bool closed_ = false;
};

uint64_t octal_field(const unsigned char* p, size_t n) {
    if (p[0] & 0x80) {  // base-256, for sizes past 8 GB
        uint64_t v = p[0] & 0x7F;
        for (size_t i = 1; i < n; ++i) v = v << 8 | p[i];
        return v;
    }
    uint64_t v = 0;
    size_t i = 0;
    while (i < n && p[i] == ' ') ++i;
    for (; i < n && p[i] >= '0' && p[i] <= '7'; ++i) v = v * 8 + (p[i] - '0');
    return v;
}

std::string field_text(const unsigned char* p, size_t n) {
    const char* s = reinterpret_cast<const char*>(p);
    return std::string(s, strnlen(s, n));
}

bool checksum_ok(const unsigned char* h) {
    uint64_t sum = 0;
    for (size_t i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : h[i];
    return sum == octal_field(h + 148, 8);
}

// The "path" record of a pax header: "LEN path=VALUE\n" records.
std::string pax_path(const std::string& records) {
    size_t at = 0;
    while (at < records.size()) {
        size_t blank = records.find(' ', at);
        if (blank == std::string::npos)
            break;
        size_t length = static_cast<size_t>(strtoull(records.c_str() + at, nullptr, 10));
        if (length == 0 || at + length > records.size())
            break;
        std::string record = records.substr(blank + 1, at + length - blank - 2);
        if (record.compare(0, 5, "path=") == 0)
            return record.substr(5);
        at += length;
    }
    return "";
}

// Reads a tar archive (plain or gzip) and queues each regular member.
void read_archive(const std::string& path, TASK_QUEUE& queue, uint64_t& order,
                  SUMMARY_BUILDER& notes) {
    STREAM in(path);
    if (!in.is_open()) {
        notes.add_unreadable(order++, path, strerror(errno));
        return;
    }
    unsigned char h[512];
    std::string long_name;
    uint64_t offset = 0;
    for (;;) {
        size_t got = in.read(reinterpret_cast<char*>(h), sizeof h);
        if (got < sizeof h) {
            if (in.failed() || got != 0)
                notes.add_unreadable(order++, path,
                                     "the archive breaks off at byte " +
                                         std::to_string(offset + got) + " (" + in.error() + ")");
            else if (offset == 0)
                notes.add_unreadable(order++, path, "empty");
            return;  // an archive without its closing blocks still gave every member
        }
        offset += sizeof h;
        if (std::all_of(h, h + sizeof h, [](unsigned char c) { return c == 0; }))
            return;  // the end
        if (!checksum_ok(h)) {
            notes.add_unreadable(
                order++, path,
                "not a tar archive, or damaged at byte " + std::to_string(offset - sizeof h));
            return;
        }
        uint64_t size = octal_field(h + 124, 12);
        char type = static_cast<char>(h[156]);
        std::string name = field_text(h, 100);
        if (memcmp(h + 257, "ustar", 5) == 0 && h[345])
            name = field_text(h + 345, 155) + "/" + name;
        uint64_t padded = (size + 511) / 512 * 512;
        if (type == 'L' || type == 'x') {
            // A long name for the next member: GNU's own record, or pax's "path".
            std::string data;
            if (size > (1 << 20) || !in.read_text(size, size, data) || !in.skip(padded - size)) {
                notes.add_unreadable(
                    order++, path, "a damaged header at byte " + std::to_string(offset - sizeof h));
                return;
            }
            long_name = type == 'L' ? std::string(data.c_str()) : pax_path(data);
            offset += padded;
            continue;
        }
        if (!long_name.empty())
            name = long_name;
        long_name.clear();
        if (type != '0' && type != '\0' && type != '7') {
            if (!in.skip(padded)) {
                notes.add_unreadable(order++, path, "the archive breaks off in " + name);
                return;
            }
            offset += padded;
            continue;
        }
        TASK task;
        task.order = order++;
        task.name = path + ":" + name;
        if (!in.read_text(size, SUMMARY_LOG_LIMIT, task.text) || !in.skip(padded - size)) {
            notes.add_unreadable(task.order, task.name,
                                 "the archive breaks off in this member (" + in.error() + ")");
            return;
        }
        offset += padded;
        keep_tail(task.text, SUMMARY_LOG_LIMIT);
        queue.push(std::move(task));
    }
}

// A single log compressed with gzip.
void read_gzip(const std::string& path, TASK_QUEUE& queue, uint64_t& order,
               SUMMARY_BUILDER& notes) {
    STREAM in(path);
    TASK task;
    task.order = order++;
    task.name = path;
    if (!in.is_open()) {
        notes.add_unreadable(task.order, path, strerror(errno));
        return;
    }
    char buf[1 << 16];
    for (size_t got; (got = in.read(buf, sizeof buf)) > 0;) {
        task.text.append(buf, got);
        if (task.text.size() > 2 * SUMMARY_LOG_LIMIT)
            keep_tail(task.text, SUMMARY_LOG_LIMIT);
    }
    if (in.failed()) {
        notes.add_unreadable(task.order, path, in.error());
        return;
    }
    keep_tail(task.text, SUMMARY_LOG_LIMIT);
    queue.push(std::move(task));
}

bool is_archive(const std::string& path) {
    return ends_with(path, ".tar") || ends_with(path, ".tar.gz") || ends_with(path, ".tgz");
}

void queue_file(const std::string& path, TASK_QUEUE& queue, uint64_t& order,
                SUMMARY_BUILDER& notes) {
    if (is_archive(path)) {
        read_archive(path, queue, order, notes);
    } else if (ends_with(path, ".gz")) {
        read_gzip(path, queue, order, notes);
    } else {
        TASK task;
        task.order = order++;
        task.name = path;
        task.path = path;
        queue.push(std::move(task));
    }
}

// Every path in input order; a directory's regular files in the order of their names.
void queue_paths(const std::vector<std::string>& paths, TASK_QUEUE& queue, SUMMARY_BUILDER& notes) {
    uint64_t order = 0;
    for (const std::string& path : paths) {
        std::error_code error;
        fs::file_status status = fs::status(path, error);
        if (!fs::is_directory(status)) {
            if (fs::exists(status) && !fs::is_regular_file(status))
                notes.add_unreadable(order++, path, "not a regular file");
            else if (!fs::exists(status))
                notes.add_unreadable(order++, path, "does not exist");
            else
                queue_file(path, queue, order, notes);
            continue;
        }
        std::vector<std::string> files;
        fs::recursive_directory_iterator walk(path, fs::directory_options::skip_permission_denied,
                                              error);
        for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
            if (walk->is_regular_file(error) && !walk->is_symlink(error))
                files.push_back(walk->path().string());
        }
        if (error)
            notes.add_unreadable(order++, path, "cannot walk the directory: " + error.message());
        std::sort(files.begin(), files.end());
        for (const std::string& file : files) queue_file(file, queue, order, notes);
    }
}

void work(TASK_QUEUE& queue, SUMMARY_BUILDER& builder) {
    TASK task;
    while (queue.pop(task)) {
        std::string why;
        if (!task.path.empty() && !read_log_file(task.path, SUMMARY_LOG_LIMIT, task.text, why)) {
            builder.add_unreadable(task.order, task.name, why);
            continue;
        }
        builder.add(task.order, task.name, read_job_log(std::move(task.text)));
        task = TASK();
    }
}

}  // namespace

bool read_log_file(const std::string& path, uint64_t limit, std::string& text, std::string& why) {
    std::error_code error;
    if (!fs::is_regular_file(path, error)) {
        why = fs::exists(path, error) ? "not a regular file" : "does not exist";
        return false;
    }
    FILE* f = fopen(path.c_str(), "rbe");
    if (!f) {
        why = strerror(errno);
        return false;
    }
    std::string out;
    bool ok = fseeko(f, 0, SEEK_END) == 0;
    off_t size = ok ? ftello(f) : -1;
    ok = size >= 0;
    off_t from = ok && static_cast<uint64_t>(size) > limit ? size - static_cast<off_t>(limit) : 0;
    ok = ok && fseeko(f, from, SEEK_SET) == 0;
    if (ok) {
        out.resize(static_cast<size_t>(size - from));
        out.resize(fread(&out[0], 1, out.size(), f));
        ok = !ferror(f);
    }
    fclose(f);
    if (!ok) {
        why = "read error";
        return false;
    }
    if (from > 0) {
        size_t line = out.find('\n');
        out.erase(0, line == std::string::npos ? 0 : line + 1);
    }
    text = std::move(out);
    return true;
}

LOG_SUMMARY summarize_logs(const std::vector<std::string>& paths, unsigned threads) {
    threads = std::max(1u, threads);
    TASK_QUEUE queue;
    std::vector<SUMMARY_BUILDER> builders(threads + 1);  // the last for the reading thread
    std::vector<std::thread> workers;
    for (unsigned i = 0; i < threads; ++i)
        workers.emplace_back(work, std::ref(queue), std::ref(builders[i]));
    queue_paths(paths, queue, builders[threads]);
    queue.close();
    for (std::thread& w : workers) w.join();
    SUMMARY_BUILDER all;
    for (SUMMARY_BUILDER& b : builders) all.merge(std::move(b));
    return all.finish();
}
