#pragma once
// The host's process table read from /proc, the CPU time of a process tree, and whether a process
// exists. Nothing is kept between calls; any thread.
#include <map>
#include <vector>

struct PROCESS_ENTRY {
    int pid = 0;
    int parent_pid = 0;
    double user_time = 0;       // seconds
    double kernel_time = 0;     // seconds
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

// True when a process with that id exists, also when the caller may not signal it.
bool process_exists(int pid);
// True when that process exists and has not ended: a zombie (ended, not yet reaped by its
// parent) counts as ended. Reads /proc/<pid>/stat.
bool process_running(int pid);
// Same, reading <proc_dir>/<pid>/stat (for tests on prepared trees).
bool process_running(int pid, const char* proc_dir);
