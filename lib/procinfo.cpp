#include "lib/procinfo.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/pidfd.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

namespace {

// Tick rate of the CPU times in the kernel's statistics line.
constexpr double TICKS_PER_SECOND = 100;

}  // namespace

bool parse_process_stat(const char* line, PROCESS_ENTRY& entry) {
    // All 39 items of the statistics line must convert. Numbers are read as 64-bit so that the
    // 32-bit build reads the same values.
    int pid, parent_pid;
    char name[256];
    char state;
    int64_t d[18];
    uint64_t u[22];
    int items =
        sscanf(line,
               "%d (%255[^)]) %c %d %" SCNd64 " %" SCNd64 " %" SCNd64 " %" SCNd64 " %" SCNu64
               " %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNd64
               " %" SCNd64 " %" SCNd64 " %" SCNd64 " %" SCNd64 " %" SCNd64 " %" SCNu64 " %" SCNu64
               " %" SCNd64 " %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64
               " %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64
               " %" SCNd64 " %" SCNd64,
               &pid, name, &state, &parent_pid, &d[0], &d[1], &d[2], &d[3], &u[0], &u[1], &u[2],
               &u[3], &u[4], &u[5], &u[6], &d[4], &d[5], &d[6], &d[7], &d[8], &d[9], &u[7], &u[8],
               &d[10], &u[9], &u[10], &u[11], &u[12], &u[13], &u[14], &u[15], &u[16], &u[17],
               &u[18], &u[19], &u[20], &u[21], &d[11], &d[12]);
    if (items != 39)
        return false;
    entry = PROCESS_ENTRY();
    entry.pid = pid;
    entry.parent_pid = parent_pid;
    entry.thread_count = static_cast<int>(d[8]);                       // item 20
    entry.user_time = static_cast<double>(u[5]) / TICKS_PER_SECOND;    // item 14
    entry.kernel_time = static_cast<double>(u[6]) / TICKS_PER_SECOND;  // item 15
    return true;
}

int procinfo_setup(PROCESS_TABLE& table, const char* proc_dir) {
    table.clear();
    DIR* dir = opendir(proc_dir);
    if (!dir) {
        fprintf(stderr, "procinfo_setup(): can't open /proc\n");
        return 0;
    }
    while (struct dirent* de = readdir(dir)) {
        if (de->d_name[0] < '0' || de->d_name[0] > '9')
            continue;
        std::string path = std::string(proc_dir) + "/" + de->d_name + "/stat";
        FILE* f = fopen(path.c_str(), "re");
        if (!f)
            continue;  // the process has gone meanwhile
        char line[1024];
        bool got_line = fgets(line, sizeof(line), f) != nullptr;
        fclose(f);
        PROCESS_ENTRY entry;
        if (!got_line || !parse_process_stat(line, entry))
            continue;
        table.emplace(entry.pid, entry);
    }
    closedir(dir);
    for (auto& item : table) {
        auto parent = table.find(item.second.parent_pid);
        if (parent != table.end() && parent->first != item.first) {
            parent->second.children.push_back(item.first);
        }
    }
    return 0;
}

int procinfo_setup(PROCESS_TABLE& table) {
    return procinfo_setup(table, "/proc");
}

double process_tree_cpu_time(PROCESS_TABLE& table, int pid) {
    auto root = table.find(pid);
    if (root == table.end())
        return 0;
    double user = 0, kernel = 0;
    // Depth first without recursion, so that a deep chain of processes cannot exhaust the stack.
    std::vector<int> pending{pid};
    while (!pending.empty()) {
        auto it = table.find(pending.back());
        pending.pop_back();
        if (it == table.end() || it->second.visited)
            continue;
        PROCESS_ENTRY& entry = it->second;
        entry.visited = true;
        user += entry.user_time;
        kernel += entry.kernel_time;
        for (auto child = entry.children.rbegin(); child != entry.children.rend(); ++child) {
            pending.push_back(*child);
        }
    }
    return user + kernel;
}

namespace {

// Reads <proc_dir>/<pid>/stat into `entry`; false when it is gone or does not parse.
bool read_process_stat(const std::string& proc_dir, int pid, PROCESS_ENTRY& entry) {
    std::string path = proc_dir + "/" + std::to_string(pid) + "/stat";
    FILE* f = fopen(path.c_str(), "re");
    if (!f)
        return false;
    char line[1024];
    bool got_line = fgets(line, sizeof(line), f) != nullptr;
    fclose(f);
    return got_line && parse_process_stat(line, entry) && entry.pid == pid;
}

// The kernel lists each thread's children in /proc/<pid>/task/<tid>/children when it was built
// with that file; the process's own thread has one as long as the process is there.
bool children_files_offered(const std::string& proc_dir, int pid) {
    std::string id = std::to_string(pid);
    return access((proc_dir + "/" + id + "/task/" + id + "/children").c_str(), F_OK) == 0;
}

// The ids in the children files of all of `pid`'s threads, ascending, each once.
std::vector<int> listed_children(const std::string& proc_dir, int pid) {
    std::vector<int> children;
    std::string task_dir = proc_dir + "/" + std::to_string(pid) + "/task";
    DIR* tasks = opendir(task_dir.c_str());
    if (!tasks)
        return children;
    while (struct dirent* de = readdir(tasks)) {
        if (de->d_name[0] < '0' || de->d_name[0] > '9')
            continue;
        FILE* f = fopen((task_dir + "/" + de->d_name + "/children").c_str(), "re");
        if (!f)
            continue;  // the thread has ended meanwhile
        int id;
        while (fscanf(f, "%d", &id) == 1) children.push_back(id);
        fclose(f);
    }
    closedir(tasks);
    std::sort(children.begin(), children.end());
    children.erase(std::unique(children.begin(), children.end()), children.end());
    return children;
}

}  // namespace

double process_tree_cpu_time(int pid, const char* proc_dir) {
    const std::string dir = proc_dir;
    PROCESS_ENTRY root;
    if (!read_process_stat(dir, pid, root))
        return 0;  // gone, or not in a full table either
    if (!children_files_offered(dir, pid)) {
        PROCESS_TABLE table;
        procinfo_setup(table, proc_dir);
        return process_tree_cpu_time(table, pid);
    }
    // The same walk as on a full table, in the same order, so the same sum: depth first,
    // children in ascending order, a process that does not parse left out with its descendants.
    double user = 0, kernel = 0;
    std::set<int> visited;
    std::vector<PROCESS_ENTRY> pending{root};
    while (!pending.empty()) {
        PROCESS_ENTRY entry = pending.back();
        pending.pop_back();
        if (!visited.insert(entry.pid).second)
            continue;
        user += entry.user_time;
        kernel += entry.kernel_time;
        std::vector<int> children = listed_children(dir, entry.pid);
        for (auto child = children.rbegin(); child != children.rend(); ++child) {
            PROCESS_ENTRY child_entry;
            // A listed id whose process has gone, or been replaced by another, is passed over.
            if (read_process_stat(dir, *child, child_entry) && child_entry.parent_pid == entry.pid)
                pending.push_back(child_entry);
        }
    }
    return user + kernel;
}

double process_tree_cpu_time(int pid) {
    return process_tree_cpu_time(pid, "/proc");
}

namespace {

// The statistics line behind `fd`, read from its start; false when the process has gone.
bool read_held_stat(int fd, PROCESS_ENTRY& entry) {
    char line[1024];
    ssize_t n = pread(fd, line, sizeof(line) - 1, 0);
    if (n <= 0)
        return false;
    line[n] = 0;
    return parse_process_stat(line, entry);
}

// Appends the ids of a children list, read from its start, to `ids`.
void read_held_children(int fd, std::vector<int>& ids) {
    char block[4096];
    std::string text;
    off_t at = 0;
    ssize_t n;
    while ((n = pread(fd, block, sizeof(block), at)) > 0) {
        text.append(block, static_cast<size_t>(n));
        at += n;
    }
    const char* p = text.c_str();
    for (;;) {
        char* end = nullptr;
        long id = strtol(p, &end, 10);
        if (end == p)
            break;
        if (id > 0 && id <= INT32_MAX)
            ids.push_back(static_cast<int>(id));
        p = end;
    }
}

}  // namespace

PROCESS_TREE_WATCH::~PROCESS_TREE_WATCH() {
    forget();
}

void PROCESS_TREE_WATCH::forget() {
    for (auto& item : processes_) close_process(item.second);
    processes_.clear();
    root_ = 0;
}

size_t PROCESS_TREE_WATCH::held() const {
    size_t n = 0;
    for (const auto& item : processes_) n += 1 + item.second.threads.size();
    return n;
}

void PROCESS_TREE_WATCH::close_process(PROCESS& process) {
    if (process.stat_fd >= 0)
        close(process.stat_fd);
    process.stat_fd = -1;
    for (THREAD& t : process.threads) close(t.children_fd);
    process.threads.clear();
    process.thread_count = -1;
}

bool PROCESS_TREE_WATCH::open_process(int pid, int parent_pid, PROCESS& process) {
    process.pid = pid;
    process.parent_pid = parent_pid;
    std::string path = proc_dir_ + "/" + std::to_string(pid) + "/stat";
    process.stat_fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    return process.stat_fd >= 0;
}

bool PROCESS_TREE_WATCH::read_threads(PROCESS& process) {
    std::string task_dir = proc_dir_ + "/" + std::to_string(process.pid) + "/task";
    DIR* tasks = opendir(task_dir.c_str());
    if (!tasks)
        return false;
    std::vector<int> tids;
    while (struct dirent* de = readdir(tasks)) {
        if (de->d_name[0] >= '0' && de->d_name[0] <= '9')
            tids.push_back(atoi(de->d_name));
    }
    closedir(tasks);
    std::sort(tids.begin(), tids.end());
    // Threads still there keep their descriptors; new ones are opened, ended ones closed.
    std::vector<THREAD> kept;
    size_t old = 0;
    for (int tid : tids) {
        while (old < process.threads.size() && process.threads[old].tid < tid)
            close(process.threads[old++].children_fd);
        if (old < process.threads.size() && process.threads[old].tid == tid) {
            kept.push_back(process.threads[old++]);
            continue;
        }
        std::string path = task_dir + "/" + std::to_string(tid) + "/children";
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0)
            kept.push_back({tid, fd});
    }
    while (old < process.threads.size()) close(process.threads[old++].children_fd);
    process.threads.swap(kept);
    return true;
}

double PROCESS_TREE_WATCH::cpu_time(int pid, const char* proc_dir) {
    if (pid != root_ || proc_dir_ != proc_dir) {
        forget();
        root_ = pid;
        proc_dir_ = proc_dir;
    }
    bool relist_all = ++calls_ % THREAD_LIST_PERIOD == 0;
    for (auto& item : processes_) item.second.seen = false;
    double user = 0, kernel = 0;
    bool fall_back = false;
    // Each process of the tree once, from the root down; a process that has gone, or whose id
    // now names another process (its parent is not the one it was found under), is left out
    // with its descendants.
    std::vector<std::pair<int, int>> pending{{pid, 0}};  // id, parent's id (0 for the root)
    while (!pending.empty() && !fall_back) {
        std::pair<int, int> next = pending.back();
        pending.pop_back();
        auto found = processes_.find(next.first);
        if (found != processes_.end() && found->second.seen)
            continue;
        if (found != processes_.end() && found->second.parent_pid != next.second) {
            close_process(found->second);
            processes_.erase(found);
            found = processes_.end();
        }
        if (found == processes_.end()) {
            PROCESS fresh;
            if (!open_process(next.first, next.second, fresh))
                continue;
            found = processes_.emplace(next.first, std::move(fresh)).first;
        }
        PROCESS& process = found->second;
        process.seen = true;
        PROCESS_ENTRY entry;
        if (!read_held_stat(process.stat_fd, entry) || entry.pid != process.pid ||
            (next.second != 0 && entry.parent_pid != next.second)) {
            close_process(process);
            processes_.erase(found);
            continue;
        }
        user += entry.user_time;
        kernel += entry.kernel_time;
        if (relist_all || entry.thread_count != process.thread_count) {
            if (!read_threads(process)) {
                close_process(process);
                processes_.erase(found);
                continue;
            }
            process.thread_count = entry.thread_count;
        }
        std::vector<int> children;
        for (const THREAD& t : process.threads) read_held_children(t.children_fd, children);
        std::sort(children.begin(), children.end());
        children.erase(std::unique(children.begin(), children.end()), children.end());
        for (auto child = children.rbegin(); child != children.rend(); ++child)
            pending.push_back({*child, process.pid});
        if (held() > HELD_LIMIT)
            fall_back = true;
    }
    for (auto it = processes_.begin(); it != processes_.end();) {
        if (it->second.seen && !fall_back) {
            ++it;
        } else {
            close_process(it->second);
            it = processes_.erase(it);
        }
    }
    if (fall_back) {
        root_ = 0;
        return process_tree_cpu_time(pid, proc_dir);
    }
    return user + kernel;
}

double PROCESS_TREE_WATCH::cpu_time(int pid) {
    return cpu_time(pid, "/proc");
}

bool process_running(int pid, const char* proc_dir) {
    if (pid <= 0)
        return false;
    std::string path = std::string(proc_dir) + "/" + std::to_string(pid) + "/stat";
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char line[512];
    ssize_t n = read(fd, line, sizeof(line) - 1);
    close(fd);
    if (n <= 0)
        return false;
    line[n] = 0;
    // The state follows the command name (at most 15 characters, which may hold ") "): it is
    // the letter after the last ")".
    const char* after_name = strrchr(line, ')');
    if (!after_name || after_name[1] != ' ')
        return false;
    char state = after_name[2];
    return state != 0 && state != 'Z' && state != 'X' && state != 'x';
}

bool process_running(int pid) {
    return process_running(pid, "/proc");
}

PROCESS_LIVENESS::~PROCESS_LIVENESS() {
    if (fd_ >= 0)
        close(fd_);
}

bool PROCESS_LIVENESS::running(int pid) {
    if (pid <= 0)
        return false;
    if (pid != pid_) {
        if (fd_ >= 0)
            close(fd_);
        pid_ = pid;
        fd_ = pidfd_open(pid, 0);
        ended_ = fd_ < 0 && errno == ESRCH;
    }
    if (ended_)
        return false;
    if (fd_ < 0)
        return process_running(pid);
    struct pollfd p = {fd_, POLLIN, 0};
    return poll(&p, 1, 0) == 0;  // readable once the process has ended
}

void set_process_nice(int pid, int nice) {
    setpriority(PRIO_PROCESS, static_cast<id_t>(pid), nice);
}

int reap_exit_status(int pid) {
    if (pid <= 0)
        return 0;
    int raw = 0;
    if (waitpid(pid, &raw, WNOHANG) == pid)
        return raw;
    return 0;
}

bool process_exists(int pid) {
    if (pid <= 0)
        return false;  // 0 and negative ids name process groups, not a process
    return kill(pid, 0) == 0 || errno != ESRCH;
}
