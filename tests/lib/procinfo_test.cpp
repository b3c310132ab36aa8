#include "lib/procinfo.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

namespace {

// A statistics line as the kernel writes it, with more items than the 39 that are read.
std::string stat_line(int pid, const std::string& name, int parent, const std::string& user_ticks,
                      const std::string& kernel_ticks) {
    // The user and kernel ticks are items 14 and 15, counting the id as the first. They are passed
    // as text so that a case can use counts past 32 bits.
    return std::to_string(pid) + " (" + name + ") S " + std::to_string(parent) +
           " 1 1 0 -1 4194560 120 0 3 0 " + user_ticks + " " + kernel_ticks +
           " 0 0 20 0 1 0 12345 10485760 250 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 "
           "0 0 0 0 0 0 0 0 0 0 0 0\n";
}

constexpr int NEVER_USED_PID = 0x7ffffff0;  // above any kernel's pid_max

}  // namespace

TEST(ParseProcessStat, ReadsIdsAndTimes) {
    struct CASE {
        std::string line;
        bool parsed;
        int pid, parent;
        double user, kernel;
    };
    // A tick is a hundredth of a second, so 250 ticks give 2.5 seconds. A name with a closing
    // bracket followed by a blank makes the line fail, as does a line that ends too early.
    const CASE cases[] = {
        {stat_line(42, "VBoxHeadless", 7, "250", "50"), true, 42, 7, 2.5, 0.5},
        {stat_line(43, "tmux: server", 1, "1", "0"), true, 43, 1, 0.01, 0},
        // Tick counts past 32 bits, as a long-running host reaches them.
        {stat_line(44, "busy", 1, "5000000000", "4294967297"), true, 44, 1, 50000000, 42949672.97},
        {stat_line(45, "odd) name", 1, "1", "1"), false, 0, 0, 0, 0},
        {"46 (short) S 1 1 1 0 -1 4194560 120 0 3 0 7 8 0 0 20\n", false, 0, 0, 0, 0},
        {"garbage\n", false, 0, 0, 0, 0},
        {"", false, 0, 0, 0, 0},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.line);
        PROCESS_ENTRY entry;
        EXPECT_EQ(c.parsed, parse_process_stat(c.line.c_str(), entry));
        // After a failed parse the entry's content is not defined by this test, so it isn't looked
        // at.
        if (!c.parsed)
            continue;
        EXPECT_EQ(c.pid, entry.pid);
        EXPECT_EQ(c.parent, entry.parent_pid);
        EXPECT_DOUBLE_EQ(c.user, entry.user_time);
        EXPECT_DOUBLE_EQ(c.kernel, entry.kernel_time);
        EXPECT_FALSE(entry.visited);
        EXPECT_TRUE(entry.children.empty());
    }
}

TEST(ProcinfoSetup, BuildsTheTreeFromAPreparedProcDirectory) {
    TEMP_DIR proc;
    struct PROCESS {
        std::string dir;
        std::string stat;  // empty: no stat file
    };
    // Four directories must not reach the table: 12 has a name that doesn't parse, 20 a line that
    // is cut off, 30 no stat file, and "self" is not a number. Process 13 stays, although its
    // parent 12 is left out.
    const PROCESS processes[] = {
        {"1", stat_line(1, "init", 0, "100", "100")},
        {"10", stat_line(10, "VBoxSVC", 1, "250", "50")},
        {"11", stat_line(11, "VBoxHeadless", 10, "1000", "200")},
        {"14", stat_line(14, "VBoxXPCOMIPCD", 10, "10", "10")},
        {"12", stat_line(12, "bad) name", 10, "7", "7")},
        {"13", stat_line(13, "orphan", 12, "30", "0")},
        {"20", "20 (cut off) S 1\n"},
        {"30", ""},
        {"self", stat_line(99, "not a process directory", 1, "1", "1")},
    };
    for (const PROCESS& p : processes) {
        ASSERT_EQ(0, mkdir(proc.file(p.dir).c_str(), 0700));
        if (!p.stat.empty()) {
            ASSERT_TRUE(proc.write(p.dir + "/stat", p.stat));
        }
    }
    PROCESS_TABLE table;
    table[5].pid = 5;  // filling starts from an empty table
    EXPECT_EQ(0, procinfo_setup(table, proc.path.c_str()));
    std::vector<int> ids;
    for (const auto& item : table) ids.push_back(item.first);
    EXPECT_EQ((std::vector<int>{1, 10, 11, 13, 14}), ids);
    EXPECT_EQ((std::vector<int>{10}), table[1].children);
    EXPECT_EQ((std::vector<int>{11, 14}), table[10].children);
    EXPECT_TRUE(table[13].children.empty());

    struct CASE {
        int pid;
        double cpu;
    };
    // Process 1 has 200 ticks, 10 has 300, 11 has 1200 and 14 has 20, which makes 2 + 3 + 12 + 0.2
    // seconds. The 0.3 of process 13 are missing from that sum because its link to the tree, 12,
    // isn't in the table. An id that isn't in the table gives 0.
    const CASE cases[] = {
        {1, 2 + 3 + 12 + 0.2}, {10, 3 + 12 + 0.2}, {11, 12}, {13, 0.3}, {12, 0}, {99, 0},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.pid);
        // Filled again for each case, so that nothing a walk leaves in the table, such as
        // `visited` marks, can affect the next query.
        PROCESS_TABLE fresh;
        procinfo_setup(fresh, proc.path.c_str());
        EXPECT_NEAR(c.cpu, process_tree_cpu_time(fresh, c.pid), 1e-9);
        // No children files here: the query falls back to the full table.
        EXPECT_NEAR(c.cpu, process_tree_cpu_time(c.pid, proc.path.c_str()), 1e-9);
    }
}

TEST(ProcessTreeCpuTime, WalksOnlyTheTreeThroughTheChildrenFiles) {
    TEMP_DIR proc;
    struct PROCESS {
        int pid;
        std::string stat;                         // empty: no stat file (gone)
        std::vector<std::string> children_files;  // one per thread
    };
    // The sum for 10 takes 1 second of its own, 0.2 from 11, 0.03 from 12 and 0.05 from 13. The
    // entries with 500 ticks are decoys: counting just one of them would add 5 seconds. Process 20
    // names 10 as its parent but is in no children file, so a scan of the whole directory would
    // give itself away.
    const PROCESS processes[] = {
        {10, stat_line(10, "VBoxHeadless", 1, "100", "0"), {"11 ", "12 15 16 17 "}},
        {11, stat_line(11, "helper", 10, "20", "0"), {"13 "}},
        {12, stat_line(12, "second thread's child", 10, "3", "0"), {""}},
        {13, stat_line(13, "grandchild", 11, "4", "1"), {""}},
        {15, "", {}},                                                    // gone meanwhile
        {16, stat_line(16, "reused id", 99, "500", "0"), {""}},          // someone else's now
        {17, stat_line(17, "odd) name", 10, "500", "0"), {"18 "}},       // does not parse
        {18, stat_line(18, "under the odd one", 17, "500", "0"), {""}},  // left out with it
        {20, stat_line(20, "not listed by 10", 10, "500", "0"), {""}},   // never read
    };
    for (const PROCESS& p : processes) {
        const std::string dir = std::to_string(p.pid);
        ASSERT_EQ(0, mkdir(proc.file(dir).c_str(), 0700));
        ASSERT_EQ(0, mkdir(proc.file(dir + "/task").c_str(), 0700));
        if (!p.stat.empty()) {
            ASSERT_TRUE(proc.write(dir + "/stat", p.stat));
        }
        for (size_t i = 0; i < p.children_files.size(); ++i) {
            // The first thread has the process's own id and later ones get 1000 more each:
            // 10/task/10 and 10/task/1010.
            const std::string task = dir + "/task/" + std::to_string(p.pid + 1000 * i);
            ASSERT_EQ(0, mkdir(proc.file(task).c_str(), 0700));
            ASSERT_TRUE(proc.write(task + "/children", p.children_files[i]));
        }
    }
    struct CASE {
        int pid;
        double cpu;
    };
    const CASE cases[] = {
        {10, 1 + 0.2 + 0.03 + 0.05}, {11, 0.2 + 0.05}, {13, 0.05}, {15, 0}, {17, 0}};
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.pid);
        EXPECT_NEAR(c.cpu, process_tree_cpu_time(c.pid, proc.path.c_str()), 1e-9);
    }
}

TEST(ProcinfoSetup, UnreadableProcGivesAnEmptyTable) {
    PROCESS_TABLE table;
    // The output is captured to compare the message. An unreadable directory is not reported
    // through the result, which stays 0.
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, procinfo_setup(table, "/nonexistent/proc"));
    EXPECT_EQ("procinfo_setup(): can't open /proc\n", testing::internal::GetCapturedStderr());
    EXPECT_TRUE(table.empty());
}

namespace {

constexpr double BURN_SECONDS = 0.2;

// Counts the CPU time of the whole process rather than time on the clock, so a busy machine makes
// the burning take longer but doesn't change its amount.
double own_cpu_seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// One process of the test tree: starts its children, burns its share of CPU, says so on
// `ready`, stays until `release` closes, then reaps its children.
// The root starts its second child from a thread of its own, which stays until the end: the
// kernel lists that child under the thread, not under the process's first thread.
[[noreturn]] void tree_node(int depth, int ready, int release) {
    std::vector<pid_t> children;
    std::thread second_parent;
    if (depth == 0) {
        // The values are captured by copy, so the thread doesn't depend on this function's
        // variables.
        second_parent = std::thread([=] {
            pid_t child = fork();
            if (child == 0)
                tree_node(depth + 1, ready, release);
            char c;
            // Nothing is ever written to `release`: read() blocks until the last write end is
            // closed and then returns 0.
            while (read(release, &c, 1) > 0) {
            }
            if (child > 0)
                waitpid(child, nullptr, 0);
        });
    }
    // The root's two children both arrive here with depth 1 and fork once more, while depth 2
    // forks nothing: 1 + 2 + 2 = 5 processes.
    if (depth < 2) {
        pid_t child = fork();
        if (child == 0)
            tree_node(depth + 1, ready, release);
        if (child > 0)
            children.push_back(child);
    }
    // Volatile keeps the compiler from dropping a loop whose result isn't used.
    volatile double sink = 0;
    double start = own_cpu_seconds();
    while (own_cpu_seconds() - start < BURN_SECONDS) {
        for (int i = 0; i < 10000; ++i) sink = sink + i * 0.5;
    }
    char c = 'r';
    if (write(ready, &c, 1) != 1)
        _exit(1);
    while (read(release, &c, 1) > 0) {
    }
    // Each child saw the same pipe close and ends by itself, so these waits come to an end.
    for (pid_t child : children) waitpid(child, nullptr, 0);
    if (second_parent.joinable())
        second_parent.join();
    // Leaves without running the exit handlers or flushing the output buffers that were copied
    // from the test program by fork().
    _exit(0);
}

// Starts the tree and, when it goes out of scope, lets it end and reaps it.
struct PROCESS_TREE {
    pid_t root = -1;
    int ready[2] = {-1, -1};
    int release[2] = {-1, -1};

    PROCESS_TREE() {
        // `root` stays -1 here, which the test checks before it goes on.
        if (pipe(ready) != 0 || pipe(release) != 0)
            return;
        root = fork();
        if (root == 0) {
            close(ready[0]);
            // The tree must not keep a write end of `release`: the processes would hold their own
            // pipe open and read() would never return 0.
            close(release[1]);
            tree_node(0, ready[1], release[0]);
        }
        // With its own write end closed, the test sees the end of the pipe if the processes die
        // early, instead of waiting forever.
        close(ready[1]);
        close(release[0]);
    }
    // Takes one byte for each process, in whatever order they finish. False means that the pipe
    // ended before enough of them had reported.
    bool wait_until_burnt(int processes) {
        char c;
        for (int i = 0; i < processes; ++i) {
            if (read(ready[0], &c, 1) != 1)
                return false;
        }
        return true;
    }
    ~PROCESS_TREE() {
        // Has to come before the waitpid() below: the processes only end once this is closed, so
        // waiting first would hang.
        close(release[1]);
        close(ready[0]);
        if (root > 0)
            waitpid(root, nullptr, 0);
    }
};

}  // namespace

TEST(ProcessTreeCpuTime, SumsAllFiveProcessesOfARealTree) {
    PROCESS_TREE tree;
    ASSERT_GT(tree.root, 0);
    ASSERT_TRUE(tree.wait_until_burnt(5));

    PROCESS_TABLE table;
    procinfo_setup(table);
    ASSERT_EQ(1u, table.count(tree.root));
    const std::vector<int> children = table[tree.root].children;
    ASSERT_EQ(2u, children.size());
    double sum = table[tree.root].user_time + table[tree.root].kernel_time;
    for (int child : children) {
        ASSERT_EQ(1u, table[child].children.size());
        int grandchild = table[child].children[0];
        EXPECT_TRUE(table[grandchild].children.empty());
        double branch = 0;
        for (int id : {child, grandchild}) branch += table[id].user_time + table[id].kernel_time;
        PROCESS_TABLE fresh = table;
        EXPECT_DOUBLE_EQ(branch, process_tree_cpu_time(fresh, child));
        sum += branch;
    }
    const double scanned = process_tree_cpu_time(table, tree.root);
    EXPECT_DOUBLE_EQ(sum, scanned);

    // The tree is idle now, so the walk through the children files gives the very same sum.
    double cpu = process_tree_cpu_time(tree.root);
    EXPECT_EQ(scanned, cpu);
    EXPECT_GE(cpu, 5 * BURN_SECONDS - 0.1);
    EXPECT_LT(cpu, 5 * BURN_SECONDS + 1.0);
    EXPECT_EQ(0, process_tree_cpu_time(NEVER_USED_PID));

    // Through descriptors kept open: the same sum, call after call.
    PROCESS_TREE_WATCH watch;
    for (int call = 0; call < PROCESS_TREE_WATCH::THREAD_LIST_PERIOD + 1; ++call) {
        EXPECT_EQ(scanned, watch.cpu_time(tree.root)) << call;
    }
    EXPECT_GE(watch.held(), 5u + 5u + 1u);  // a statistics line and a list per thread
    EXPECT_EQ(0, watch.cpu_time(NEVER_USED_PID));
    EXPECT_EQ(0u, watch.held());
}

TEST(ProcessExists, TellsLiveProcessesFromGoneOnes) {
    pid_t reaped = fork();
    ASSERT_GE(reaped, 0);
    if (reaped == 0)
        _exit(0);
    // The child must be reaped first: until then it stays in the process table as a zombie and its
    // id is still taken.
    ASSERT_EQ(reaped, waitpid(reaped, nullptr, 0));
    struct CASE {
        int pid;
        bool exists;
    };
    // To kill(), 0 and -1 stand for groups of processes rather than one process, so they must not
    // count as existing.
    const CASE cases[] = {
        {static_cast<int>(getpid()), true},
        {1, true},  // another user's process when we are not root
        {NEVER_USED_PID, false},
        {static_cast<int>(reaped), false},
        {0, false},
        {-1, false},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.pid);
        EXPECT_EQ(c.exists, process_exists(c.pid));
    }
}

TEST(ProcessRunning, AnEndedProcessIsNotRunningBeforeItsParentReapsIt) {
    pid_t zombie = fork();
    ASSERT_GE(zombie, 0);
    if (zombie == 0)
        _exit(0);
    // Until it is reaped the ended child stays in the table as a zombie.
    std::string state;
    for (int i = 0; i < 2000 && state.find(") Z ") == std::string::npos; ++i) {
        std::ifstream in("/proc/" + std::to_string(zombie) + "/stat");
        std::getline(in, state);
        struct timespec pause_time = {0, 1000000};
        nanosleep(&pause_time, nullptr);
    }
    ASSERT_NE(std::string::npos, state.find(") Z ")) << state;
    EXPECT_TRUE(process_exists(zombie));
    EXPECT_FALSE(process_running(zombie));
    ASSERT_EQ(zombie, waitpid(zombie, nullptr, 0));

    struct CASE {
        int pid;
        bool running;
    };
    const CASE cases[] = {
        {static_cast<int>(getpid()), true}, {1, true},  {NEVER_USED_PID, false},
        {static_cast<int>(zombie), false},  {0, false}, {-1, false},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.pid);
        EXPECT_EQ(c.running, process_running(c.pid));
    }
}

TEST(ProcessRunning, ReadsTheStateAfterTheLastParenthesis) {
    TEMP_DIR proc("proc");
    struct CASE {
        int pid;
        std::string line;
        bool running;
    };
    const CASE cases[] = {
        {10, "10 (VBoxHeadless) S 1 1 1\n", true},
        {11, "11 (odd) Z name) R 1 1 1\n", true},
        {12, "12 (odd) R name) Z 1 1 1\n", false},
        {13, "13 (dead) X 1 1 1\n", false},
        {14, "14 (cut", false},
        {15, "", false},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.line);
        ASSERT_EQ(0, mkdir(proc.file(std::to_string(c.pid)).c_str(), 0755));
        ASSERT_TRUE(proc.write(std::to_string(c.pid) + "/stat", c.line));
        EXPECT_EQ(c.running, process_running(c.pid, proc.path.c_str()));
    }
}

namespace {

// A prepared /proc: <pid>/stat and one <pid>/task/<tid>/children per thread, changed in place as
// the kernel's files change (a process that has gone reads empty).
struct FAKE_PROC {
    TEMP_DIR dir{"proc"};
    void process(int pid, int parent, const std::string& ticks, int threads) {
        std::string d = std::to_string(pid);
        mkdir(dir.file(d).c_str(), 0700);
        mkdir(dir.file(d + "/task").c_str(), 0700);
        std::string line = stat_line(pid, "p" + d, parent, ticks, "0");
        // Item 20, the thread count, follows the two priorities.
        size_t at = 0;
        for (int field = 0; field < 19; ++field) at = line.find(' ', at) + 1;
        line.replace(at, line.find(' ', at) - at, std::to_string(threads));
        EXPECT_TRUE(dir.write(d + "/stat", line));
    }
    void gone(int pid) { EXPECT_TRUE(dir.write(std::to_string(pid) + "/stat", "")); }
    void thread(int pid, int tid, const std::string& children) {
        std::string t = std::to_string(pid) + "/task/" + std::to_string(tid);
        mkdir(dir.file(t).c_str(), 0700);
        EXPECT_TRUE(dir.write(t + "/children", children));
    }
    void thread_ended(int pid, int tid) {
        std::string t = std::to_string(pid) + "/task/" + std::to_string(tid);
        EXPECT_TRUE(dir.write(t + "/children", ""));  // what a held descriptor reads then
        EXPECT_EQ(0, unlink(dir.file(t + "/children").c_str()));
        EXPECT_EQ(0, rmdir(dir.file(t).c_str()));
    }
};

}  // namespace

TEST(ProcessTreeWatch, FollowsTheTreeAsItChanges) {
    FAKE_PROC proc;
    proc.process(10, 1, "100", 2);
    proc.thread(10, 10, "11 ");
    proc.thread(10, 1010, "");
    proc.process(11, 10, "20", 1);
    proc.thread(11, 11, "");
    proc.process(12, 10, "3", 1);
    proc.thread(12, 12, "");
    const char* dir = proc.dir.path.c_str();
    PROCESS_TREE_WATCH watch;
    EXPECT_NEAR(1.2, watch.cpu_time(10, dir), 1e-9);
    EXPECT_EQ(2u + 3u, watch.held());

    // A child of the second thread, and a grandchild: found at the next call.
    proc.thread(10, 1010, "12 ");
    proc.thread(11, 11, "13 ");
    proc.process(13, 11, "4", 1);
    proc.thread(13, 13, "");
    EXPECT_NEAR(1.27, watch.cpu_time(10, dir), 1e-9);
    EXPECT_NEAR(process_tree_cpu_time(10, dir), watch.cpu_time(10, dir), 1e-9);

    // A child that has gone drops out with its descendants; an id that names another process
    // now (its parent is not the one it is listed under) counts for nothing.
    proc.gone(11);
    EXPECT_NEAR(1.03, watch.cpu_time(10, dir), 1e-9);
    proc.process(11, 99, "500", 1);
    EXPECT_NEAR(1.03, watch.cpu_time(10, dir), 1e-9);

    // A new thread changes the count, so its list is read at once.
    proc.process(10, 1, "100", 3);
    proc.thread(10, 2010, "14 ");
    proc.process(14, 10, "7", 1);
    proc.thread(14, 14, "");
    EXPECT_NEAR(1.1, watch.cpu_time(10, dir), 1e-9);

    // A thread that replaced another, the count unchanged: its child is seen within
    // THREAD_LIST_PERIOD calls.
    proc.thread_ended(10, 1010);
    proc.thread(10, 3010, "12 15 ");
    proc.process(15, 10, "5", 1);
    proc.thread(15, 15, "");
    int calls = 1;
    while (watch.cpu_time(10, dir) < 1.15 - 1e-9 && calls <= PROCESS_TREE_WATCH::THREAD_LIST_PERIOD)
        ++calls;
    EXPECT_LE(calls, PROCESS_TREE_WATCH::THREAD_LIST_PERIOD);
    EXPECT_NEAR(process_tree_cpu_time(10, dir), watch.cpu_time(10, dir), 1e-9);

    // The root gone: nothing, and nothing held.
    proc.gone(10);
    EXPECT_EQ(0, watch.cpu_time(10, dir));
    EXPECT_EQ(0u, watch.held());
}

TEST(ProcessLiveness, FollowsOneProcessUntilItEnds) {
    PROCESS_LIVENESS liveness;
    EXPECT_TRUE(liveness.running(static_cast<int>(getpid())));
    int release[2];
    ASSERT_EQ(0, pipe(release));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(release[1]);
        char c;
        while (read(release[0], &c, 1) > 0) {
        }
        _exit(0);
    }
    close(release[0]);
    EXPECT_TRUE(liveness.running(child));
    EXPECT_TRUE(liveness.running(child));
    close(release[1]);  // the child ends, and stays a zombie until it is reaped
    siginfo_t info{};
    ASSERT_EQ(0, waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT));
    EXPECT_FALSE(liveness.running(child));
    ASSERT_EQ(child, waitpid(child, nullptr, 0));
    EXPECT_FALSE(liveness.running(child));
    EXPECT_FALSE(liveness.running(NEVER_USED_PID));
    EXPECT_FALSE(liveness.running(0));
    EXPECT_TRUE(liveness.running(static_cast<int>(getpid())));
}
