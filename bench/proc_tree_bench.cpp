// The CPU time of a process tree, as the VM controller asks for its VM's every 10 s, asked four
// ways with 100, 500 and 2000 sleeping processes added to the host's own: through the
// PROCESS_TREE_WATCH that the controller keeps (lib/procinfo.h), through process_tree_cpu_time
// (nothing kept between calls), by a raw scan of every /proc/<pid>/stat, and through libproc2.
// The tree stands in for a VM's: a process with two children and a grandchild, each of which
// used some CPU and then sleeps, so that every way must give the same figure (to a tick). Its
// root has 1 or 65 threads, as a real VM process has dozens (9 and 33 besides, at 500 added).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <libproc2/pids.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "lib/procinfo.h"

namespace {

// Uses about `seconds` of CPU.
void burn(double seconds) {
    timespec start, now;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &start);
    volatile unsigned long sink = 0;
    do {
        for (int i = 0; i < 100000; ++i) sink = sink + static_cast<unsigned long>(i);
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    } while ((now.tv_sec - start.tv_sec) + (now.tv_nsec - start.tv_nsec) / 1e9 < seconds);
}

// Sleeps until killed; also when the benchmark itself dies, which kills the parent first.
[[noreturn]] void sleep_forever() {
    for (;;) pause();
}

// A helper process goes with its parent, so that nothing is left behind by a benchmark that is
// interrupted.
void die_with_parent() {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
}

// Forks a process group whose leader runs `body`; returns once the group wrote its ready byte.
template <typename BODY>
pid_t start_group(BODY body) {
    int ready[2];
    if (pipe(ready) != 0) {
        perror("pipe");
        exit(2);
    }
    pid_t pid = fork();
    if (pid < 0) {
        perror("fork");
        exit(2);
    }
    if (pid == 0) {
        die_with_parent();
        setpgid(0, 0);
        close(ready[0]);
        body(ready[1]);
        sleep_forever();
    }
    close(ready[1]);
    char byte;
    if (read(ready[0], &byte, 1) != 1) {
        fprintf(stderr, "a helper process did not start\n");
        exit(2);
    }
    close(ready[0]);
    return pid;
}

void stop_group(pid_t leader) {
    if (leader <= 0)
        return;
    kill(-leader, SIGKILL);
    waitpid(leader, nullptr, 0);
}

int host_processes() {
    int count = 0;
    DIR* dir = opendir("/proc");
    if (!dir)
        return 0;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] >= '1' && entry->d_name[0] <= '9')
            ++count;
    }
    closedir(dir);
    return count;
}

// The sleeping processes and the VM-like tree, kept between the benchmarks of one count.
struct HOST {
    pid_t fillers = 0;  // leader of the group of sleeping processes
    pid_t tree = 0;     // root of the measured tree
    int filler_count = -1;
    int tree_threads = 0;

    ~HOST() {
        stop_group(fillers);
        stop_group(tree);
    }

    void ensure(int count, int threads) {
        if (tree != 0 && threads != tree_threads) {
            stop_group(tree);
            tree = 0;
        }
        if (tree == 0) {
            tree_threads = threads;
            tree = start_group([threads](int ready) {
                for (int i = 0; i < 2; ++i) {
                    if (fork() == 0) {
                        die_with_parent();
                        if (i == 1 && fork() == 0) {
                            die_with_parent();
                            burn(0.05);
                            sleep_forever();
                        }
                        burn(0.05);
                        sleep_forever();
                    }
                }
                burn(0.05);
                for (int i = 1; i < threads; ++i) std::thread(sleep_forever).detach();
                // The children are still burning; give them the time before reporting.
                timespec pause_time{0, 300 * 1000 * 1000};
                nanosleep(&pause_time, nullptr);
                (void)!write(ready, "r", 1);
            });
        }
        if (count == filler_count)
            return;
        stop_group(fillers);
        fillers = start_group([count](int ready) {
            for (int i = 0; i < count; ++i) {
                pid_t pid = fork();
                if (pid == 0) {
                    die_with_parent();
                    sleep_forever();
                }
                if (pid < 0) {
                    perror("fork");
                    break;
                }
            }
            (void)!write(ready, "r", 1);
        });
        filler_count = count;
    }
};

HOST& host() {
    static HOST h;
    return h;
}

// ---- The three ways.

double tree_sum(const std::map<int, std::pair<int, double>>& processes, int root) {
    std::map<int, std::vector<int>> children;
    for (const auto& p : processes) children[p.second.first].push_back(p.first);
    double total = 0;
    std::vector<int> pending{root};
    while (!pending.empty()) {
        int pid = pending.back();
        pending.pop_back();
        auto found = processes.find(pid);
        if (found == processes.end())
            continue;
        total += found->second.second;
        for (int child : children[pid]) pending.push_back(child);
    }
    return total;
}

// Every /proc/<pid>/stat read with one open and one read, parent and times taken.
double raw_scan(int root) {
    static const double ticks_per_second = static_cast<double>(sysconf(_SC_CLK_TCK));
    std::map<int, std::pair<int, double>> processes;
    DIR* dir = opendir("/proc");
    if (!dir)
        return -1;
    char path[300], line[1024];
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9')
            continue;
        snprintf(path, sizeof(path), "/proc/%s/stat", entry->d_name);
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        ssize_t n = read(fd, line, sizeof(line) - 1);
        close(fd);
        if (n <= 0)
            continue;
        line[n] = 0;
        const char* after_name = strrchr(line, ')');
        if (!after_name)
            continue;
        char state;
        int ppid;
        unsigned long long utime, stime;
        if (sscanf(after_name + 2, "%c %d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &state,
                   &ppid, &utime, &stime) != 4)
            continue;
        processes[atoi(entry->d_name)] = {ppid, (utime + stime) / ticks_per_second};
    }
    closedir(dir);
    return tree_sum(processes, root);
}

struct PROC2 {
    pids_info* info = nullptr;
    pids_item items[3] = {PIDS_ID_PID, PIDS_ID_PPID, PIDS_TICS_ALL};

    PROC2() {
        if (procps_pids_new(&info, items, 3) < 0) {
            fprintf(stderr, "procps_pids_new failed\n");
            exit(2);
        }
    }
    ~PROC2() { procps_pids_unref(&info); }

    double tree_time(int root) {
        static const double ticks_per_second = static_cast<double>(sysconf(_SC_CLK_TCK));
        pids_fetch* fetched = procps_pids_reap(info, PIDS_FETCH_TASKS_ONLY);
        if (!fetched)
            return -1;
        std::map<int, std::pair<int, double>> processes;
        for (int i = 0; i < fetched->counts->total; ++i) {
            pids_stack* stack = fetched->stacks[i];
            int pid = PIDS_VAL(0, s_int, stack, info);
            int ppid = PIDS_VAL(1, s_int, stack, info);
            unsigned long long ticks = PIDS_VAL(2, ull_int, stack, info);
            processes[pid] = {ppid, ticks / ticks_per_second};
        }
        return tree_sum(processes, root);
    }
};

enum WAY { OURS, OURS_STATELESS, RAW_SCAN, LIBPROC2 };

double ask(WAY way, int root) {
    static PROC2 proc2;
    static PROCESS_TREE_WATCH watch;
    switch (way) {
        case OURS:
            return watch.cpu_time(root);
        case OURS_STATELESS:
            return process_tree_cpu_time(root);
        case RAW_SCAN:
            return raw_scan(root);
        case LIBPROC2:
            return proc2.tree_time(root);
    }
    return -1;
}

void run(benchmark::State& state, WAY way, int count, int threads, const std::string& name) {
    host().ensure(count, threads);
    int root = host().tree;
    double expected = raw_scan(root);
    require_agreement(expected > 0, name, "whether the tree used CPU");
    double answer = 0;
    for (auto _ : state) {
        answer = ask(way, root);
        benchmark::DoNotOptimize(answer);
    }
    // Every process of the tree sleeps: its figure stands still, and every way must give it.
    require_agreement(std::fabs(answer - expected) < 0.011, name,
                      "the tree's CPU time (" + std::to_string(answer) + " s, expected " +
                          std::to_string(expected) + " s)");
    state.counters["host_processes"] = host_processes();
    state.counters["vm_threads"] = threads;
}

void register_all() {
    struct NAMED_WAY {
        const char* name;
        WAY way;
    };
    static const NAMED_WAY ways[] = {
        {"vamorin", OURS},
        {"vamorin_stateless", OURS_STATELESS},
        {"raw_scan", RAW_SCAN},
        {"libproc2", LIBPROC2},
    };
    struct SHAPE {
        int added;    // sleeping host processes
        int threads;  // of the VM process
        bool all_ways;
    };
    static const SHAPE shapes[] = {
        {100, 1, true},   {100, 65, true}, {500, 1, true},  {500, 9, false},
        {500, 33, false}, {500, 65, true}, {2000, 1, true}, {2000, 65, true},
    };
    for (const SHAPE& shape : shapes) {
        for (const NAMED_WAY& w : ways) {
            if (!shape.all_ways && w.way != OURS && w.way != OURS_STATELESS)
                continue;
            std::string name = "proc_tree/" + std::to_string(shape.added) + "_added/" +
                               std::to_string(shape.threads) + "_threads/" + w.name;
            WAY way = w.way;
            int count = shape.added, threads = shape.threads;
            benchmark::RegisterBenchmark(name.c_str(),
                                         [way, name, count, threads](benchmark::State& state) {
                                             run(state, way, count, threads, name);
                                         })
                ->Unit(benchmark::kMicrosecond)
                ->ComputeStatistics("min", least);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    register_all();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
