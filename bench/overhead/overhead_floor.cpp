// overhead_floor: the least a job wrapper must do beside a running VM, to compare the wrapper
// with: a thread that wakes every 0.1 s (the runtime's timer, which serves the client's
// channels) and, on the main thread, one read of /proc/<vm pid>/stat per second (the VM's CPU
// time for the status reports). It runs until the VM process is gone, then writes "key value"
// lines to FILE:
//   overhead_floor --pid VM_PID --out FILE
//   own_cpu  utime+stime of this process (getrusage)
//   wall     seconds it watched the VM
//   hwm_kb   VmHWM of this process at the end
//   ticks    timer wake-ups, polls  stat reads (so it is seen that both did their work)
#include <fcntl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

std::atomic<bool> stop{false};
std::atomic<long> ticks{0};
std::atomic<unsigned long long> vm_ticks{0};  // the VM's utime+stime, as the timer would report

void advance(timespec& t, long ns) {
    t.tv_nsec += ns;
    while (t.tv_nsec >= 1000000000L) {
        t.tv_nsec -= 1000000000L;
        t.tv_sec++;
    }
}

void timer_thread() {
    timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    while (!stop.load()) {
        advance(next, 100000000L);
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
        }
        ticks.fetch_add(1);
    }
}

// Returns false once the VM's stat file is gone.
bool read_vm_stat(const char* path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buf[1024];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0)
        return false;
    buf[n] = '\0';
    const char* p = strrchr(buf, ')');
    if (!p)
        return false;
    // The state letter, then ten numbers before fields 14 and 15 (utime, stime). A zombie VM
    // still has its stat file: it counts as gone.
    p += 2;
    if (*p == 'Z')
        return false;
    p++;
    unsigned long long v[12] = {};
    for (int i = 0; i < 12; i++) {
        char* end;
        v[i] = strtoull(p, &end, 10);
        if (end == p)
            return false;
        p = end;
    }
    vm_ticks.store(v[10] + v[11]);
    return true;
}

long own_hwm_kb() {
    int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0)
        return -1;
    buf[n] = '\0';
    const char* p = strstr(buf, "VmHWM:");
    return p ? strtol(p + 6, nullptr, 10) : -1;
}

}  // namespace

int main(int argc, char** argv) {
    const char* pid = nullptr;
    const char* out_path = nullptr;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--pid"))
            pid = argv[i + 1];
        else if (!strcmp(argv[i], "--out"))
            out_path = argv[i + 1];
    }
    if (!pid || !out_path) {
        fprintf(stderr, "usage: overhead_floor --pid VM_PID --out FILE\n");
        return 2;
    }
    char path[64];
    snprintf(path, sizeof path, "/proc/%s/stat", pid);

    timespec start, next;
    clock_gettime(CLOCK_MONOTONIC, &start);
    next = start;
    std::thread timer(timer_thread);
    long polls = 0;
    while (read_vm_stat(path)) {
        polls++;
        advance(next, 1000000000L);
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
        }
    }
    stop.store(true);
    timer.join();
    timespec end;
    clock_gettime(CLOCK_MONOTONIC, &end);

    rusage self;
    getrusage(RUSAGE_SELF, &self);
    double cpu = self.ru_utime.tv_sec + self.ru_utime.tv_usec / 1e6 + self.ru_stime.tv_sec +
                 self.ru_stime.tv_usec / 1e6;
    FILE* out = fopen(out_path, "w");
    if (!out) {
        perror("overhead_floor: output");
        return 1;
    }
    fprintf(out, "own_cpu %.4f\n", cpu);
    fprintf(out, "child_cpu 0\n");
    fprintf(out, "wall %.3f\n", (end.tv_sec - start.tv_sec) + (end.tv_nsec - start.tv_nsec) / 1e9);
    fprintf(out, "hwm_kb %ld\n", own_hwm_kb());
    fprintf(out, "ticks %ld\npolls %ld\n", ticks.load(), polls);
    fclose(out);
    return 0;
}
