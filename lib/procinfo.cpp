#include "lib/procinfo.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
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

bool process_exists(int pid) {
    if (pid <= 0)
        return false;  // 0 and negative ids name process groups, not a process
    return kill(pid, 0) == 0 || errno != ESRCH;
}
