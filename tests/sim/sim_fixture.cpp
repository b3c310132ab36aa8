/*
 * Drives the VBoxManage program from tests as child processes and watches the machines behind it.
 * A command goes through vbm to run_program, which forks, collects the output through a pipe and
 * returns it with the exit status; helpers then search that text or files in the test's own
 * directory. The wait functions poll against a monotonic deadline, because a VM works on after the
 * command that started it has returned. A test calls make_machine first, and TearDown powers off
 * what still runs.
 */
#include "tests/sim/sim_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

RUN_RESULT run_program(const std::string& program, const std::vector<std::string>& args,
                       const std::string& cwd, const std::string& home) {
    RUN_RESULT r;
    // Close-on-exec, so that a program started meanwhile from another thread does not keep
    // this pipe open (its reader would wait for that program to end).
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return r;
    std::vector<std::string> words;
    words.push_back(program);
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // The copies at 1 and 2 lack the close-on-exec flag, so they survive execv while the
        // pipe's own descriptors do not.
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        close(fds[0]);
        close(fds[1]);
        if (chdir(cwd.c_str()) != 0)
            _exit(126);
        setenv("VBOX_USER_HOME", home.c_str(), 1);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    // If the parent kept its write end, read could never report end of file and the loop below
    // would not finish.
    close(fds[1]);
    char buf[4096];
    // All output is drained before waitpid: a child that fills the pipe blocks until someone
    // reads, and would never exit.
    for (;;) {
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        r.out.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // An exit with 1 gives 1, death by a signal gives -1; the child above uses 126 for a failed
    // chdir and 127 for a failed execv.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

namespace {

double monotonic_now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

}  // namespace

void pause_seconds(double seconds) {
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(seconds);
    // For 1.5 this gives 1 s and 500000000 ns; nanosleep refuses a tv_nsec of a whole second or
    // more.
    ts.tv_nsec = static_cast<long>((seconds - static_cast<double>(ts.tv_sec)) * 1e9);
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

double process_cpu_seconds(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name stands in parentheses and may itself hold blanks or ')', so fields are
    // counted from the last one.
    size_t paren = text.rfind(')');
    if (paren == std::string::npos)
        return -1;
    std::istringstream fields(text.substr(paren + 2));
    std::string f;
    double utime = 0, stime = 0;
    // The first field after the name is number 3; 14 and 15 are user and system time in clock
    // ticks. At 100 ticks a second, 150 and 50 give 2.0 s.
    for (int i = 3; fields >> f; i++) {
        if (i == 14)
            utime = atof(f.c_str());
        if (i == 15) {
            stime = atof(f.c_str());
            break;
        }
    }
    return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

RUN_RESULT SimVBoxTest::vbm(const std::vector<std::string>& args) const {
    std::vector<std::string> all{"-q"};
    all.insert(all.end(), args.begin(), args.end());
    return run_program(VBOXMANAGE_PATH, all, slot(), home());
}

void SimVBoxTest::TearDown() {
    RUN_RESULT running = vbm({"list", "runningvms"});
    std::istringstream in(running.out);
    std::string line;
    while (std::getline(in, line)) {
        // A machine name may hold a brace too, so the last one counts. The UUID after it has 36
        // characters: 32 hex digits and 4 hyphens.
        size_t brace = line.rfind('{');
        if (brace == std::string::npos)
            continue;
        std::string uuid = line.substr(brace + 1, 36);
        vbm({"controlvm", uuid, "poweroff"});
    }
}

std::string SimVBoxTest::state(const std::string& vm) const {
    RUN_RESULT r = vbm({"showvminfo", vm, "--machinereadable"});
    size_t at = r.out.find("VMState=\"");
    if (at == std::string::npos)
        return "";
    at += 9;
    return r.out.substr(at, r.out.find('"', at) - at);
}

std::string SimVBoxTest::wait_state(const std::string& vm, const std::string& wanted,
                                    double seconds) const {
    std::string s;
    // The state is compared before each pause, so a match returns at once; on timeout the caller
    // gets the last state for its failure message.
    for (double end = monotonic_now() + seconds; monotonic_now() < end;) {
        s = state(vm);
        if (s == wanted)
            break;
        pause_seconds(0.05);
    }
    return s;
}

bool SimVBoxTest::wait_file(const std::string& file, double seconds) const {
    for (double end = monotonic_now() + seconds; monotonic_now() < end;) {
        if (dir.exists(file))
            return true;
        pause_seconds(0.05);
    }
    return dir.exists(file);
}

void SimVBoxTest::make_machine(const std::string& vm, const std::string& script) const {
    ASSERT_TRUE(dir.write("disk.vdi", script));
    mkdir(dir.file("shared").c_str(), 0755);
    // Order matters: the machine must be registered before other steps name it, and the controller
    // must exist before the disk is attached to it.
    const std::vector<std::vector<std::string>> steps = {
        {"createvm", "--name", vm, "--basefolder", slot(), "--ostype", "Linux26", "--register"},
        {"modifyvm", vm, "--nic1", "nat", "--cableconnected1", "on"},
        {"storagectl", vm, "--name", "Hard Disk Controller", "--add", "ide", "--controller",
         "PIIX4"},
        {"storageattach", vm, "--storagectl", "Hard Disk Controller", "--port", "0", "--device",
         "0", "--type", "hdd", "--setuuid", "", "--medium", dir.file("disk.vdi")},
        {"sharedfolder", "add", vm, "--name", "shared", "--hostpath", dir.file("shared")},
    };
    for (const auto& s : steps) {
        RUN_RESULT r = vbm(s);
        ASSERT_EQ(0, r.status) << s[0] << ": " << r.out;
    }
}

int SimVBoxTest::vm_pid(const std::string& vm) const {
    std::string log = dir.read(vm + "/Logs/VBox.log");
    size_t at = log.find("Process ID: ");
    return at == std::string::npos ? 0 : atoi(log.c_str() + at + 12);
}

void SimVBoxTest::set_faults(const std::string& rules) const {
    mkdir(home().c_str(), 0755);
    // Opening truncates the file, so new rules replace the old; the temporary stream is closed,
    // and its text written, before the next command runs.
    std::ofstream(home() + "/faults.txt") << rules;
}

RUN_RESULT SimVBoxTest::vbm_unable_to_replace(const std::string& file,
                                              const std::vector<std::string>& args) const {
    // The child must know its own pid before exec to name the blocker, so run_program does not
    // serve here. Output goes to a file, which needs no reader while the parent waits.
    std::string out_file = slot() + "/run.out";
    pid_t pid = fork();
    if (pid == 0) {
        // The stand-in writes "<file>.tmp.<pid>" and renames it; exec keeps the pid.
        std::string blocker = file + ".tmp." + std::to_string(getpid());
        mkdir(blocker.c_str(), 0755);
        // An entry inside keeps a plain rmdir or remove from clearing the blocker away.
        mkdir((blocker + "/x").c_str(), 0755);
        int fd = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        if (chdir(slot().c_str()) != 0)
            _exit(126);
        setenv("VBOX_USER_HOME", home().c_str(), 1);
        std::vector<std::string> words{VBOXMANAGE_PATH, "-q"};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(&w[0]);
        argv.push_back(nullptr);
        execv(VBOXMANAGE_PATH, argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // fork returned the number that the child saw from getpid, so the names agree. The inner
    // directory goes first, as rmdir takes only empty ones.
    std::string blocker = file + ".tmp." + std::to_string(pid);
    rmdir((blocker + "/x").c_str());
    rmdir(blocker.c_str());
    RUN_RESULT r;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream in(out_file);
    r.out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return r;
}
