// overhead_probe: starts the job wrapper as its own child and measures it from outside, so the
// wrapper runs unchanged. The client stand-in starts the probe in place of the wrapper:
//   overhead_probe --out FILE --slot DIR -- COMMAND [ARG...]
// It writes "key value" lines to FILE once the wrapper has ended:
//   startup_cpu   own CPU seconds (all threads) from exec to the first "Starting VM." in
//                 DIR/stderr.txt; -1 when that line never came
//   own_cpu       utime+stime of the wrapper, children excluded, read from its zombie
//   child_cpu     cutime+cstime: the programs the wrapper ran and reaped
//   steady_cpu    own CPU seconds (all threads) from that line to the first "VM is no longer" (the
//                 VM has stopped running), steady_wall the seconds between them: the cost of the
//                 watch alone, without the start and the clean-up; -1 when either line is missing
//   wall          seconds from the fork to the end
//   steady_from, steady_to   the wall-clock times (seconds since the epoch) of the two lines
//                 above, so that what the wrapper ran in between can be picked from a record
//                 of the runs; -1 when missing
//   hwm_kb        the last VmHWM seen while it lived (sampled every 0.1 s)
//   status        the wait status
// The zombie is read before it is reaped (waitid with WNOWAIT), so nothing the wrapper did in its
// last moments is missed. The probe exits as the wrapper did.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

double now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// The wall clock, which the VBoxManage stand-in's record of its runs uses.
double wall_now() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

void pause_for(double seconds) {
    timespec ts;
    ts.tv_sec = static_cast<time_t>(seconds);
    ts.tv_nsec = static_cast<long>((seconds - ts.tv_sec) * 1e9);
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Reads up to size-1 bytes of a small file; returns the length, -1 when it cannot be read.
long read_small(const char* path, char* buf, size_t size) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    long n = read(fd, buf, size - 1);
    close(fd);
    if (n < 0)
        return -1;
    buf[n] = '\0';
    return n;
}

struct STAT_TIMES {
    double utime = 0, stime = 0, cutime = 0, cstime = 0;  // seconds
};

// Fields 14 to 17 of /proc/PID/stat, counted after the command name in parentheses.
bool read_stat_times(pid_t pid, STAT_TIMES& out) {
    char path[64], buf[2048];
    snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    if (read_small(path, buf, sizeof buf) <= 0)
        return false;
    const char* p = strrchr(buf, ')');
    if (!p)
        return false;
    p += 2;  // ") " then field 3
    unsigned long long v[15];
    for (int i = 0; i < 15; i++) {
        char* end;
        while (*p == ' ') p++;
        if (i == 0) {  // the state letter
            p++;
            v[i] = 0;
            continue;
        }
        v[i] = strtoull(p, &end, 10);
        if (end == p)
            return false;
        p = end;
    }
    double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    // v[0] is field 3; field 14 is v[11].
    out.utime = v[11] / tick;
    out.stime = v[12] / tick;
    out.cutime = v[13] / tick;
    out.cstime = v[14] / tick;
    return true;
}

// The run time of every live thread in nanoseconds (schedstat's first field): finer than the
// clock ticks of stat, for the start-up figure. -1 when it cannot be read.
double threads_cpu(pid_t pid) {
    char dir[64];
    snprintf(dir, sizeof dir, "/proc/%d/task", static_cast<int>(pid));
    DIR* d = opendir(dir);
    if (!d)
        return -1;
    double total = 0;
    bool any = false;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        char path[512], buf[256];
        snprintf(path, sizeof path, "%s/%s/schedstat", dir, e->d_name);
        if (read_small(path, buf, sizeof buf) > 0) {
            total += strtod(buf, nullptr) / 1e9;
            any = true;
        }
    }
    closedir(d);
    return any ? total : -1;
}

long read_hwm_kb(pid_t pid) {
    char path[64], buf[4096];
    snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
    if (read_small(path, buf, sizeof buf) <= 0)
        return -1;
    const char* p = strstr(buf, "VmHWM:");
    return p ? strtol(p + 6, nullptr, 10) : -1;
}

// Looks for a line in what stderr.txt gained since the last call; the next search starts where
// this one found its line.
struct LOG_WATCH {
    std::string path;
    off_t offset = 0;
    std::string carry;

    bool saw(const char* needle) {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0)
            return false;
        char buf[8192];
        bool found = false;
        ssize_t n;
        while (!found && (n = pread(fd, buf, sizeof buf, offset)) > 0) {
            offset += n;
            carry.append(buf, static_cast<size_t>(n));
            size_t at = carry.find(needle);
            found = at != std::string::npos;
            if (found)
                carry.erase(0, at + strlen(needle));
            else if (carry.size() > 64)
                carry.erase(0, carry.size() - 64);
        }
        close(fd);
        return found;
    }
};

int usage() {
    fprintf(stderr, "usage: overhead_probe --out FILE --slot DIR -- COMMAND [ARG...]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    const char* out_path = nullptr;
    const char* slot = nullptr;
    int i = 1;
    for (; i < argc; i++) {
        if (!strcmp(argv[i], "--out") && i + 1 < argc) {
            out_path = argv[++i];
        } else if (!strcmp(argv[i], "--slot") && i + 1 < argc) {
            slot = argv[++i];
        } else if (!strcmp(argv[i], "--")) {
            i++;
            break;
        } else {
            return usage();
        }
    }
    if (!out_path || !slot || i >= argc)
        return usage();

    LOG_WATCH watch;
    watch.path = std::string(slot) + "/stderr.txt";
    double t0 = now();
    pid_t pid = fork();
    if (pid < 0) {
        perror("overhead_probe: fork");
        return 1;
    }
    if (pid == 0) {
        execvp(argv[i], argv + i);
        perror("overhead_probe: exec");
        _exit(127);
    }

    double startup_cpu = -1, started_at = 0;
    double steady_cpu = -1, steady_wall = -1;
    double steady_from = -1, steady_to = -1;
    long hwm_kb = -1;
    double next_hwm = 0;
    for (;;) {
        siginfo_t info;
        info.si_pid = 0;
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == pid)
            break;
        double t = now();
        if (startup_cpu < 0) {
            if (watch.saw("Starting VM.")) {
                startup_cpu = threads_cpu(pid);
                started_at = now();
                steady_from = wall_now();
            }
        } else if (steady_cpu < 0 && startup_cpu >= 0 && watch.saw("VM is no longer")) {
            steady_cpu = threads_cpu(pid) - startup_cpu;
            steady_wall = now() - started_at;
            steady_to = wall_now();
        }
        if (t >= next_hwm) {
            long kb = read_hwm_kb(pid);
            if (kb > hwm_kb)
                hwm_kb = kb;
            next_hwm = t + 0.1;
        }
        // Fine steps until the start line, so the start-up figure holds little of what follows.
        pause_for(startup_cpu < 0 ? 0.001 : 0.1);
    }
    double wall = now() - t0;
    STAT_TIMES times;
    bool have_times = read_stat_times(pid, times);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }

    FILE* out = fopen(out_path, "w");
    if (!out) {
        perror("overhead_probe: output");
    } else {
        fprintf(out, "startup_cpu %.6f\n", startup_cpu);
        fprintf(out, "own_cpu %.2f\n", have_times ? times.utime + times.stime : -1.0);
        fprintf(out, "child_cpu %.2f\n", have_times ? times.cutime + times.cstime : -1.0);
        fprintf(out, "steady_cpu %.6f\nsteady_wall %.3f\n", steady_cpu, steady_wall);
        fprintf(out, "wall %.3f\n", wall);
        fprintf(out, "steady_from %.6f\nsteady_to %.6f\n", steady_from, steady_to);
        fprintf(out, "hwm_kb %ld\n", hwm_kb);
        fprintf(out, "status %d\n", status);
        fclose(out);
    }
    if (WIFSIGNALED(status)) {
        signal(WTERMSIG(status), SIG_DFL);
        raise(WTERMSIG(status));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
