#pragma once
// The host's process table read from /proc, the CPU time of a process tree, and whether a process
// exists. Nothing is kept between calls; any thread.
#include <cstddef>
#include <map>
#include <string>
#include <vector>

struct PROCESS_ENTRY {
    int pid = 0;
    int parent_pid = 0;
    double user_time = 0;       // seconds
    double kernel_time = 0;     // seconds
    int thread_count = 0;       // threads of the process (item 20)
    bool visited = false;       // set by tree walks so that a process counts once
    std::vector<int> children;  // ids of its children, ascending
};

using PROCESS_TABLE = std::map<int, PROCESS_ENTRY>;  // by process id

// Fills `table` (emptied first) from every /proc/<pid>/stat and links parents to children.
// Processes that vanish or whose line does not parse are left out. When /proc cannot be opened,
// writes "procinfo_setup(): can't open /proc\n" to standard error and leaves the table empty.
// Returns 0 always.
int procinfo_setup(PROCESS_TABLE& table);
// Same, reading <proc_dir>/<pid>/stat instead of /proc (for tests on prepared trees).
int procinfo_setup(PROCESS_TABLE& table, const char* proc_dir);

// Parses one kernel statistics line (times in ticks of 1/100 s) into `entry`.
// Returns false when the line does not convert all its items.
bool parse_process_stat(const char* line, PROCESS_ENTRY& entry);

// User plus kernel CPU seconds of `pid` and all its descendants still in /proc; 0 when `pid` is
// not found. Can decrease between calls, as reaped descendants drop out. Reads only the tree's
// own processes, through /proc/<pid>/task/<tid>/children; where the kernel offers no such file,
// builds the full table instead. Either way the answer is the one the full table gives.
double process_tree_cpu_time(int pid);
// Same, reading <proc_dir> instead of /proc (for tests on prepared trees).
double process_tree_cpu_time(int pid, const char* proc_dir);
// Same on a table already built; marks the entries it counts as visited.
double process_tree_cpu_time(PROCESS_TABLE& table, int pid);

// The CPU time of one process tree asked for again and again, at a cost that follows neither the
// host's processes nor, much, the tree's threads: the tree's files are opened once and kept open
// between calls, and each call reads through them (one statistics line per process, one list of
// children per thread). A thread list is read again when its process's thread count changes and
// at least every THREAD_LIST_PERIOD calls, so that a child of a thread that replaced another in
// between is counted at most that many calls late. A tree of more than HELD_LIMIT threads is
// asked as process_tree_cpu_time does. Descriptors are close-on-exec. One thread at a time.
class PROCESS_TREE_WATCH {
  public:
    static constexpr int THREAD_LIST_PERIOD = 6;  // calls
    static constexpr size_t HELD_LIMIT = 256;     // open descriptors
    PROCESS_TREE_WATCH() = default;
    PROCESS_TREE_WATCH(const PROCESS_TREE_WATCH&) = delete;
    PROCESS_TREE_WATCH& operator=(const PROCESS_TREE_WATCH&) = delete;
    ~PROCESS_TREE_WATCH();
    // User plus kernel CPU seconds of `pid` and its descendants, as process_tree_cpu_time.
    double cpu_time(int pid);
    // Same under <proc_dir> instead of /proc (for tests).
    double cpu_time(int pid, const char* proc_dir);
    void forget();        // closes everything held
    size_t held() const;  // descriptors held now

  private:
    struct THREAD {
        int tid;
        int children_fd;  // <proc>/<pid>/task/<tid>/children
    };
    struct PROCESS {
        int pid = 0;
        int parent_pid = 0;
        int stat_fd = -1;       // <proc>/<pid>/stat
        int thread_count = -1;  // when the thread list was read
        std::vector<THREAD> threads;
        bool seen = false;  // reached in this call
    };
    bool open_process(int pid, int parent_pid, PROCESS& process);
    bool read_threads(PROCESS& process);
    void close_process(PROCESS& process);
    std::map<int, PROCESS> processes_;
    std::string proc_dir_;
    int root_ = 0;
    int calls_ = 0;
};

// True when a process with that id exists, also when the caller may not signal it.
bool process_exists(int pid);
// True when that process exists and has not ended: a zombie (ended, not yet reaped by its
// parent) counts as ended. Reads /proc/<pid>/stat.
bool process_running(int pid);
// Same, reading <proc_dir>/<pid>/stat (for tests on prepared trees).
bool process_running(int pid, const char* proc_dir);

// Whether one process still runs, asked again and again: through a process descriptor (Linux
// 5.3 and later), which one poll() answers without reading /proc and which cannot come to name
// another process that takes the id; where there is none, as process_running. The descriptor
// is close-on-exec. One thread at a time.
class PROCESS_LIVENESS {
  public:
    PROCESS_LIVENESS() = default;
    PROCESS_LIVENESS(const PROCESS_LIVENESS&) = delete;
    PROCESS_LIVENESS& operator=(const PROCESS_LIVENESS&) = delete;
    ~PROCESS_LIVENESS();
    bool running(int pid);  // false for an id of 0 or below

  private:
    int pid_ = 0;
    int fd_ = -1;
    bool ended_ = false;  // the process was found gone when its descriptor was asked for
};

// Sets the scheduling priority (nice value) of process `pid`; best effort, failures ignored.
void set_process_nice(int pid, int nice);
// Non-blocking wait for our child `pid`: its raw wait status once it has ended (it is then
// reaped), else 0 (also for a pid of 0 or less, or one that is not our child).
int reap_exit_status(int pid);
