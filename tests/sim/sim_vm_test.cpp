// The stand-in's VM process: guest scripts, run control, snapshots that resume, ports, faults.
#include "sim/vboxmanage/sim_vm.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/sim/sim_fixture.h"

namespace {

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST(GuestScript, ParsesStepsAndRejectsBadLines) {
    std::vector<simvbox::GUEST_STEP> steps;
    std::vector<std::string> errors;
    const std::string script =
        "guest-script 1\n"
        "# comment\n"
        "\n"
        "compute 2.5 0.5\n"
        "compute 1 1.5\n"  // share above 1
        "sleep x\n"        // no number
        "write progress.txt 0.5\\n\n"
        "write ../escape.txt x\n"  // leaves the shared folder
        "net 10 20\n"
        "log a\\tb\n"
        "dance\n"
        "zeros 0\n"  // no block
        "zeros 512\n"
        "poweroff\n";
    ASSERT_TRUE(simvbox::parse_guest_script(script, steps, errors));
    ASSERT_EQ(6u, steps.size());
    EXPECT_EQ("compute", steps[0].op);
    EXPECT_DOUBLE_EQ(2.5, steps[0].seconds);
    EXPECT_DOUBLE_EQ(0.5, steps[0].share);
    EXPECT_EQ("progress.txt", steps[1].path);
    EXPECT_EQ("0.5\n", steps[1].text);
    EXPECT_EQ(10, steps[2].sent);
    EXPECT_EQ(20, steps[2].received);
    EXPECT_EQ("a\tb", steps[3].text);
    EXPECT_EQ("zeros", steps[4].op);
    EXPECT_EQ(512, steps[4].sent);
    EXPECT_EQ("poweroff", steps[5].op);
    ASSERT_EQ(5u, errors.size());
    EXPECT_TRUE(contains(errors[0], "line 5:")) << errors[0];
    EXPECT_TRUE(contains(errors[3], "unknown step 'dance'")) << errors[3];
    EXPECT_TRUE(contains(errors[4], "zeros needs a COUNT")) << errors[4];
    EXPECT_FALSE(simvbox::parse_guest_script("compute 1\n", steps, errors));
}

// Connects to 127.0.0.1:port, sends `request` and returns what comes back ("" when the
// connection fails or is closed at once).
std::string talk(int port, const std::string& request, bool* connected = nullptr) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    // An empty reply does not tell a refused connection from one that was accepted and closed;
    // `connected` does.
    if (connected)
        *connected = ok;
    std::string reply;
    if (ok) {
        // Each recv waits at most 3 s, so a peer that neither answers nor closes cannot hang the
        // test.
        struct timeval tv = {3, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        // MSG_NOSIGNAL turns a send on a closed connection into an error; SIGPIPE would end the
        // whole test program.
        if (!request.empty())
            send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char buf[4096];
        ssize_t n;
        while ((n = recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return reply;
}

// Binds to port 0, so that the kernel picks an unused port, and reads the choice back with
// getsockname. The socket is closed again because the VM has to listen on that port itself.
int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    close(fd);
    return ntohs(sa.sin_port);
}

// True when `line` begins with a time stamp "HH:MM:SS.fraction" and a blank.
bool has_time_stamp(const std::string& line) {
    // Each round checks two digits and a separator. For "00:00:01.234567 x" the loop ends with i
    // at 9, the fraction runs to 15, and the blank stands there. An empty fraction or a line that
    // ends after it is refused.
    size_t i = 0;
    for (char sep : {':', ':', '.'}) {
        if (i + 2 >= line.size() || !isdigit(static_cast<unsigned char>(line[i])) ||
            !isdigit(static_cast<unsigned char>(line[i + 1])) || line[i + 2] != sep)
            return false;
        i += 3;
    }
    size_t digits = i;
    while (i < line.size() && isdigit(static_cast<unsigned char>(line[i]))) i++;
    return i > digits && i < line.size() && line[i] == ' ';
}

double counter(const std::string& statistics) {
    // Only the first counter in the text is read. Without one the result is -1, below any byte
    // count, so the polling loops take it as not there yet.
    size_t at = statistics.find("c=\"");
    return at == std::string::npos ? -1 : atof(statistics.c_str() + at + 3);
}

// True while process `pid` exists and is not a zombie.
bool process_lives(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The state letter stands two characters after the last ')': in "123 (vm) S 1" it is the S. An
    // ended process keeps its entry, with a Z, until its parent waits for it.
    size_t paren = text.rfind(')');
    return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] != 'Z';
}

// Polls until process `pid` has ended or `seconds` pass; returns whether it ended.
bool wait_process_gone(int pid, double seconds) {
    // 50 polls of 0.02 s make a second, so 5 s allows 250 of them; the time spent reading /proc
    // comes on top.
    for (int i = 0; i < seconds * 50 && process_lives(pid); i++) pause_seconds(0.02);
    return !process_lives(pid);
}

// Starts the stand-in with `args` (after -q) as a child with its output on /dev/null, so that
// a test can kill it in the middle of its work. Returns its pid.
pid_t spawn_vbm(const std::string& slot, const std::string& home,
                const std::vector<std::string>& args) {
    // exec keeps the pid, so a signal sent to the returned pid hits VBoxManage itself. The caller
    // has to waitpid for it, or it stays a zombie.
    pid_t pid = fork();
    if (pid == 0) {
        int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
        if (chdir(slot.c_str()) != 0)
            _exit(126);
        setenv("VBOX_USER_HOME", home.c_str(), 1);
        std::vector<std::string> words{VBOXMANAGE_PATH, "-q"};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(&w[0]);
        argv.push_back(nullptr);
        execv(VBOXMANAGE_PATH, argv.data());
        _exit(127);
    }
    return pid;
}

using SimVm = SimVBoxTest;

TEST_F(SimVm, GuestScriptRunsWritesSharedFilesAndPowersOff) {
    // The fixture makes only the folder "shared", so the write step has to create the directory
    // "out" in it as well.
    make_machine("vm",
                 "guest-script 1\nlog hello from the guest\nwrite out/progress.txt 0.5\\n\n"
                 "vmlog VERR_EM_NO_MEMORY noted\nsleep 0.3\nwrite done.txt finished\npoweroff\n");
    RUN_RESULT start = vbm({"startvm", "vm", "--type", "headless"});
    ASSERT_EQ(0, start.status) << start.out;
    EXPECT_TRUE(contains(start.out, "successfully started")) << start.out;
    EXPECT_EQ("poweroff", wait_state("vm", "poweroff"));
    EXPECT_EQ("0.5\n", dir.read("shared/out/progress.txt"));
    EXPECT_EQ("finished", dir.read("shared/done.txt"));

    std::string log = dir.read("vm/Logs/VBox.log");
    std::istringstream lines(log);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        EXPECT_TRUE(has_time_stamp(line)) << line;
        count++;
    }
    // Guards the loop above, which would pass on an empty log.
    EXPECT_GT(count, 3);
    EXPECT_GT(vm_pid("vm"), 0);
    EXPECT_TRUE(contains(log, "Guest Log: hello from the guest\n")) << log;
    EXPECT_TRUE(contains(log, "VERR_EM_NO_MEMORY")) << log;

    // The next start writes a new log and keeps the old one.
    ASSERT_EQ(0, vbm({"startvm", "vm", "--type", "headless"}).status);
    EXPECT_EQ("poweroff", wait_state("vm", "poweroff"));
    EXPECT_TRUE(dir.exists("vm/Logs/VBox.log.1"));
}

TEST_F(SimVm, PauseStopsTheGuestAndResumeContinues) {
    make_machine("vm", "guest-script 1\ncompute 1.0\nwrite done.txt x\n");
    ASSERT_EQ(0, vbm({"startvm", "vm", "--type", "headless"}).status);
    ASSERT_EQ("running", state("vm"));
    int pid = vm_pid("vm");
    ASSERT_GT(pid, 0);
    ASSERT_EQ(0, vbm({"controlvm", "vm", "pause"}).status);
    EXPECT_EQ("paused", state("vm"));
    double cpu_paused = process_cpu_seconds(pid);
    pause_seconds(1.5);
    EXPECT_FALSE(dir.exists("shared/done.txt"));
    EXPECT_LT(process_cpu_seconds(pid) - cpu_paused, 0.2);
    RUN_RESULT again = vbm({"controlvm", "vm", "pause"});
    EXPECT_TRUE(contains(again.out, "VBOX_E_INVALID_VM_STATE")) << again.out;
    ASSERT_EQ(0, vbm({"controlvm", "vm", "resume"}).status);
    EXPECT_EQ("running", state("vm"));
    EXPECT_TRUE(wait_file("shared/done.txt", 60));
    // The guest computed for real: its CPU time is the VM process's own, and grew while it ran
    // (how much depends on what else the machine runs).
    EXPECT_GT(process_cpu_seconds(pid), cpu_paused);
    ASSERT_EQ(0, vbm({"controlvm", "vm", "poweroff"}).status);
    EXPECT_EQ("poweroff", state("vm"));
}

TEST_F(SimVm, CpuCapSlowsTheGuest) {
    make_machine("vm", "guest-script 1\ncompute 0.6\nwrite done.txt x\n");
    ASSERT_EQ(0, vbm({"modifyvm", "vm", "--cpuexecutioncap", "25"}).status);
    ASSERT_EQ(0, vbm({"startvm", "vm", "--type", "headless"}).status);
    int pid = vm_pid("vm");
    pause_seconds(1.2);
    // At a quarter of a CPU 0.6 s of work takes 2.4 s.
    EXPECT_FALSE(dir.exists("shared/done.txt"));
    EXPECT_LT(process_cpu_seconds(pid), 0.55);
    ASSERT_EQ(0, vbm({"controlvm", "vm", "cpuexecutioncap", "100"}).status);
    EXPECT_TRUE(wait_file("shared/done.txt", 60));
}

TEST_F(SimVm, SnapshotRecordsProgressAndRestoreResumesFromIt) {
    make_machine("vm",
                 "guest-script 1\nappend steps.txt a\\n\nsleep 0.5\nappend steps.txt b\\n\n"
                 "sleep 5\nappend steps.txt c\\n\npoweroff\n");
    ASSERT_EQ(0, vbm({"startvm", "vm", "--type", "headless"}).status);
    for (int i = 0; i < 3000 && dir.read("shared/steps.txt") != "a\nb\n"; i++) pause_seconds(0.02);
    ASSERT_EQ("a\nb\n", dir.read("shared/steps.txt"));
    ASSERT_EQ(0, vbm({"controlvm", "vm", "pause"}).status);
    RUN_RESULT take = vbm({"snapshot", "vm", "take", "tavro_1"});
    ASSERT_EQ(0, take.status) << take.out;
    ASSERT_EQ(0, vbm({"controlvm", "vm", "poweroff"}).status);
    EXPECT_EQ("a\nb\n", dir.read("shared/steps.txt"));

    ASSERT_EQ(0, vbm({"snapshot", "vm", "restorecurrent"}).status);
    EXPECT_EQ("saved", state("vm"));
    ASSERT_EQ(0, vbm({"startvm", "vm", "--type", "headless"}).status);
    EXPECT_EQ("poweroff", wait_state("vm", "poweroff"));
    // The guest went on after "b" instead of starting over.
    EXPECT_EQ("a\nb\nc\n", dir.read("shared/steps.txt"));

    // A fresh start without a restore runs the script from its first step.
    ASSERT_EQ(0, vbm({"startvm", "vm", "--type", "headless"}).status);
    EXPECT_EQ("poweroff", wait_state("vm", "poweroff"));
    EXPECT_EQ("a\nb\nc\na\nb\nc\n", dir.read("shared/steps.txt"));
}

TEST_F(SimVm, SavedStateResumesOnTheNextStart) {
    make_machine("vm",
                 "guest-script 1\nappend steps.txt a\\n\nsleep 0.3\nappend steps.txt b\\n\n"
                 "sleep 30\n");
    ASSERT_EQ(0, vbm({"startvm", "vm", "--type", "headless"}).status);
    for (int i = 0; i < 3000 && dir.read("shared/steps.txt") != "a\nb\n"; i++) pause_seconds(0.02);
    ASSERT_EQ(0, vbm({"controlvm", "vm", "savestate"}).status);
    EXPECT_EQ("saved", state("vm"));
    ASSERT_EQ(0, vbm({"startvm", "vm", "--type", "headless"}).status);
    EXPECT_EQ("running", state("vm"));
    pause_seconds(0.3);
    EXPECT_EQ("a\nb\n", dir.read("shared/steps.txt"));
    EXPECT_TRUE(contains(dir.read("vm/Logs/VBox.log"), "'RESTORING' to 'RUNNING'"));
}

TEST_F(SimVm, DamagedSavedProgressStartsTheScriptOver) {
    make_machine("vm", "guest-script 1\nappend steps.txt a\\n\nsleep 60\n");
    // A saved state whose step lies before the first one, as a damaged settings file has it.
    std::string settings = dir.read("vm/vm.vbox");
    for (const auto& edit :
         {std::make_pair(std::string("state\tpoweroff\n"), std::string("state\tsaved\n")),
          std::make_pair(std::string("saved\t0\t0\t"), std::string("saved\t1\t-5\t"))}) {
        size_t at = settings.find(edit.first);
        ASSERT_NE(std::string::npos, at) << settings;
        settings.replace(at, edit.first.size(), edit.second);
    }
    ASSERT_TRUE(dir.write("vm/vm.vbox", settings));
    ASSERT_EQ("saved", state("vm"));
    ASSERT_EQ(0, vbm({"startvm", "vm", "--type", "headless"}).status);
    EXPECT_TRUE(wait_file("shared/steps.txt", 60));
    EXPECT_EQ("running", state("vm"));
}

TEST_F(SimVm, LiveSnapshotStateLocksTheMachineWhileItLasts) {
    make_machine("vm", "guest-script 1\nsleep 30\n");
    ASSERT_EQ(0, vbm({"startvm", "vm", "--type", "headless"}).status);
    int pid = vm_pid("vm");
    ASSERT_GT(pid, 0);
    // A VM that does not answer keeps the snapshot in its live state.
    kill(pid, SIGSTOP);
    std::thread take([this]() { vbm({"snapshot", "vm", "take", "tavro_5"}); });
    EXPECT_EQ("livesnapshotting", wait_state("vm", "livesnapshotting", 60));
    RUN_RESULT locked = vbm({"controlvm", "vm", "pause"});
    EXPECT_TRUE(contains(locked.out, "(0x80bb0007)")) << locked.out;
    kill(pid, SIGCONT);
    take.join();
    EXPECT_EQ("running", state("vm"));
    EXPECT_TRUE(contains(vbm({"snapshot", "vm", "list"}).out, "tavro_5"));
}

TEST_F(SimVm, ForwardedPortAnswersAndTrafficCounts) {
    int web = free_port(), desktop = free_port();
    make_machine("vm", "guest-script 1\nnet 1000 3000\nsleep 60\n");
    ASSERT_EQ(0, vbm({"modifyvm", "vm", "--natpf1",
                      "vamorin,tcp,127.0.0.1," + std::to_string(web) + ",,80"})
                     .status);
    ASSERT_EQ(0, vbm({"modifyvm", "vm", "--vrde", "on", "--vrdeport", std::to_string(desktop),
                      "--vrdeaddress", "127.0.0.1"})
                     .status);
    ASSERT_EQ(0, vbm({"startvm", "vm", "--type", "headless"}).status);
    std::string page = talk(web, "GET / HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(contains(page, "HTTP/1.0 200 OK")) << page;
    bool connected = false;
    talk(desktop, "", &connected);
    EXPECT_TRUE(connected);

    const std::string rx_pattern = "/Devices/*/ReceiveBytes";
    auto rx = [&]() {
        return counter(vbm({"debugvm", "vm", "statistics", "--pattern", rx_pattern}).out);
    };
    auto tx = [&]() {
        return counter(
            vbm({"debugvm", "vm", "statistics", "--pattern", "/Devices/*/TransmitBytes"}).out);
    };
    // The guest's own traffic takes its time on a loaded host: wait for it, up to 60 s.
    double received = rx(), sent = tx();
    for (int i = 0; i < 600 && (received < 3000 + 18 || sent <= 1000 + 100); i++) {
        pause_seconds(0.1);
        received = rx();
        sent = tx();
    }
    EXPECT_GE(received, 3000 + 18);  // the guest's own traffic and the request
    EXPECT_GT(sent, 1000 + 100);
    talk(web, "GET /again HTTP/1.0\r\n\r\n");
    double again = rx();
    for (int i = 0; i < 600 && again <= received; i++) {
        pause_seconds(0.1);
        again = rx();
    }
    EXPECT_GT(again, received);

    // Unplugged, the guest's web server is out of reach.
    ASSERT_EQ(0, vbm({"modifyvm", "vm", "--cableconnected1", "off"}).status);
    pause_seconds(0.2);
    EXPECT_EQ("", talk(web, "GET / HTTP/1.0\r\n\r\n"));
    // Other settings cannot change while the machine runs.
    RUN_RESULT busy = vbm({"modifyvm", "vm", "--memory", "64"});
    EXPECT_TRUE(contains(busy.out, "(0x80bb0007)")) << busy.out;
}

TEST_F(SimVm, NetworkStepWaitsForTheCable) {
    make_machine("vm", "guest-script 1\nnet 10 10\nwrite online.txt yes\nsleep 60\n");
    ASSERT_EQ(0, vbm({"modifyvm", "vm", "--cableconnected1", "off"}).status);
    ASSERT_EQ(0, vbm({"startvm", "vm", "--type", "headless"}).status);
    pause_seconds(0.5);
    EXPECT_FALSE(dir.exists("shared/online.txt"));
    ASSERT_EQ(0, vbm({"modifyvm", "vm", "--cableconnected1", "on"}).status);
    EXPECT_TRUE(wait_file("shared/online.txt", 60));
}

TEST_F(SimVm, GuestEndingsGiveTheirStates) {
    struct CASE {
        const char* script;
        const char* state;
    };
    const CASE cases[] = {
        {"guest-script 1\ncrash\n", "aborted"},
        {"guest-script 1\nguru\n", "gurumeditation"},
        {"guest-script 1\npoweroff\n", "poweroff"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.script);
        vbm({"controlvm", "vm", "poweroff"});
        vbm({"unregistervm", "vm", "--delete"});
        make_machine("vm", c.script);
        ASSERT_EQ(0, vbm({"startvm", "vm", "--type", "headless"}).status);
        EXPECT_EQ(c.state, wait_state("vm", c.state, 60));
    }
    // A VM process that is killed leaves the machine aborted.
    vbm({"controlvm", "vm", "poweroff"});
    vbm({"unregistervm", "vm", "--delete"});
    make_machine("vm", "guest-script 1\nsleep 60\n");
    ASSERT_EQ(0, vbm({"startvm", "vm", "--type", "headless"}).status);
    kill(vm_pid("vm"), SIGKILL);
    EXPECT_EQ("aborted", wait_state("vm", "aborted", 60));
    EXPECT_EQ(0, vbm({"startvm", "vm", "--type", "headless"}).status);
}

TEST_F(SimVm, GuestReadsAndAnswersTheFloppy) {
    make_machine("vm",
                 "guest-script 1\nfloppy-read from_host.txt\nfloppy-write got it\nsleep 60\n");
    std::string image(28672, '\0');
    const std::string message = "<app_init_data>hello</app_init_data>";
    image.replace(0, message.size(), message);
    image[28670] = 1;
    ASSERT_TRUE(dir.write("floppy.img", image));
    ASSERT_EQ(0,
              vbm({"storagectl", "vm", "--name", "Floppy Controller", "--add", "floppy"}).status);
    ASSERT_EQ(0, vbm({"storageattach", "vm", "--storagectl", "Floppy Controller", "--port", "0",
                      "--device", "0", "--medium", dir.file("floppy.img")})
                     .status);
    ASSERT_EQ(0, vbm({"startvm", "vm", "--type", "headless"}).status);
    ASSERT_TRUE(wait_file("shared/from_host.txt", 60));
    EXPECT_EQ(message, dir.read("shared/from_host.txt"));
    std::string after;
    for (int i = 0; i < 100; i++) {
        after = dir.read("floppy.img");
        if (after.size() == 28672 && after[28671] == 1)
            break;
        pause_seconds(0.02);
    }
    ASSERT_EQ(28672u, after.size());
    EXPECT_EQ(0, after[28670]);  // taken
    EXPECT_EQ(1, after[28671]);  // answered
    EXPECT_EQ("got it", std::string(after.c_str() + 14335));
}

TEST_F(SimVm, InjectedStartFailureLeavesItsCodeInTheLog) {
    make_machine("vm", "guest-script 1\nsleep 60\n");
    set_faults("1 | startvm * | vm-fail VERR_VMX_NO_VMX\n");
    RUN_RESULT r = vbm({"startvm", "vm", "--type", "headless"});
    EXPECT_EQ(1, r.status);
    EXPECT_TRUE(contains(r.out, "(0x80004005)")) << r.out;
    EXPECT_TRUE(
        contains(dir.read("vm/Logs/VBox.log"),
                 "Power up failed (vrc=VERR_VMX_NO_VMX, rc=NS_ERROR_FAILURE (0X80004005))"));
    EXPECT_TRUE(contains(dir.read("vm/Logs/VBox.log"), "Process ID: "));
    EXPECT_EQ("poweroff", state("vm"));
    EXPECT_EQ(0, vbm({"startvm", "vm", "--type", "headless"}).status);
    EXPECT_EQ("running", state("vm"));
}

TEST_F(SimVm, NoExtensionPackMeansNoRemoteDesktop) {
    int desktop = free_port();
    make_machine("vm", "guest-script 1\nsleep 60\n");
    ASSERT_EQ(0, vbm({"modifyvm", "vm", "--vrde", "on", "--vrdeproperty",
                      "TCP/Ports=" + std::to_string(desktop)})
                     .status);
    // The start itself still succeeds under this rule; only the remote desktop port stays closed.
    set_faults("1 | startvm * | no-extpack\n");
    ASSERT_EQ(0, vbm({"startvm", "vm", "--type", "headless"}).status);
    // Begins as true, so the check passes only if talk reports the failed connection.
    bool connected = true;
    talk(desktop, "", &connected);
    EXPECT_FALSE(connected);
}

TEST_F(SimVm, GuruMeditationKeepsItsProcessUntilPoweredOff) {
    make_machine("vm", "guest-script 1\nguru\n");
    ASSERT_EQ(0, vbm({"startvm", "vm", "--type", "headless"}).status);
    ASSERT_EQ("gurumeditation", wait_state("vm", "gurumeditation", 60));
    int pid = vm_pid("vm");
    ASSERT_GT(pid, 0);
    pause_seconds(0.3);
    EXPECT_TRUE(process_lives(pid));
    EXPECT_TRUE(contains(vbm({"list", "runningvms"}).out, "\"vm\" {"));
    RUN_RESULT off = vbm({"controlvm", "vm", "poweroff"});
    EXPECT_EQ(0, off.status) << off.out;
    EXPECT_EQ("poweroff", state("vm"));
    EXPECT_TRUE(wait_process_gone(pid, 60));
}

TEST_F(SimVm, AbortedMachineHasNothingToPowerOff) {
    make_machine("vm", "guest-script 1\nsleep 60\n");
    ASSERT_EQ(0, vbm({"startvm", "vm", "--type", "headless"}).status);
    int pid = vm_pid("vm");
    ASSERT_GT(pid, 0);
    kill(pid, SIGKILL);
    ASSERT_EQ("aborted", wait_state("vm", "aborted", 60));
    EXPECT_FALSE(contains(vbm({"list", "runningvms"}).out, "\"vm\""));
    RUN_RESULT off = vbm({"controlvm", "vm", "poweroff"});
    EXPECT_EQ(1, off.status);
    EXPECT_TRUE(contains(off.out, "VBoxManage: error: Machine 'vm' is not currently running"))
        << off.out;
    EXPECT_FALSE(contains(off.out, "(0x")) << off.out;
    EXPECT_EQ("aborted", state("vm"));
    EXPECT_EQ(0, vbm({"unregistervm", "vm", "--delete"}).status);
}

TEST_F(SimVm, InjectedCrashEndsTheVmSoonAfterItsStart) {
    make_machine("vm", "guest-script 1\nsleep 60\n");
    set_faults("1 | startvm * | vm-crash 0.3\n");
    RUN_RESULT start = vbm({"startvm", "vm", "--type", "headless"});
    ASSERT_EQ(0, start.status) << start.out;
    EXPECT_TRUE(contains(start.out, "successfully started")) << start.out;
    int pid = vm_pid("vm");
    ASSERT_GT(pid, 0);
    EXPECT_EQ("aborted", wait_state("vm", "aborted", 60));
    EXPECT_TRUE(wait_process_gone(pid, 60));
    EXPECT_TRUE(contains(dir.read("vm/Logs/VBox.log"), "terminated unexpectedly"));
    // The rule is used up: the next start stays up.
    ASSERT_EQ(0, vbm({"startvm", "vm", "--type", "headless"}).status);
    pause_seconds(0.6);
    EXPECT_EQ("running", state("vm"));
}

TEST_F(SimVm, SlowSnapshotHoldsTheMachineMeanwhile) {
    make_machine("vm", "guest-script 1\nsleep 60\n");
    ASSERT_EQ(0, vbm({"startvm", "vm", "--type", "headless"}).status);
    set_faults("1 | snapshot vm take * | slow 6\n");
    RUN_RESULT take;
    std::thread taker([&]() { take = vbm({"snapshot", "vm", "take", "tavro_5"}); });
    EXPECT_EQ("livesnapshotting", wait_state("vm", "livesnapshotting", 60));
    pause_seconds(1);
    EXPECT_EQ("livesnapshotting", state("vm"));
    RUN_RESULT locked = vbm({"controlvm", "vm", "poweroff"});
    EXPECT_TRUE(contains(locked.out, "(0x80bb0007)")) << locked.out;
    taker.join();
    EXPECT_EQ(0, take.status) << take.out;
    EXPECT_EQ("running", state("vm"));
    EXPECT_TRUE(contains(vbm({"snapshot", "vm", "list"}).out, "tavro_5"));
}

TEST_F(SimVm, ASnapshotOfAPausedMachineIsOnlineSnapshotting) {
    make_machine("vm", "guest-script 1\nsleep 60\n");
    ASSERT_EQ(0, vbm({"startvm", "vm", "--type", "headless"}).status);
    ASSERT_EQ(0, vbm({"controlvm", "vm", "pause"}).status);
    set_faults("1 | snapshot vm take * | slow 3\n");
    RUN_RESULT take;
    std::thread taker([&]() { take = vbm({"snapshot", "vm", "take", "tavro_5"}); });
    EXPECT_EQ("onlinesnapshotting", wait_state("vm", "onlinesnapshotting", 5));
    taker.join();
    EXPECT_EQ(0, take.status) << take.out;
    EXPECT_EQ("paused", state("vm"));
    EXPECT_TRUE(contains(vbm({"snapshot", "vm", "list"}).out, "tavro_5"));
}

TEST_F(SimVm, InjectedAbortWithASavedStateLeavesAbortedSaved) {
    make_machine("vm", "guest-script 1\nsleep 60\n");
    set_faults("1 | startvm * | vm-abort-saved 0.3\n");
    ASSERT_EQ(0, vbm({"startvm", "vm", "--type", "headless"}).status);
    int pid = vm_pid("vm");
    ASSERT_GT(pid, 0);
    EXPECT_EQ("aborted-saved", wait_state("vm", "aborted-saved", 5));
    EXPECT_TRUE(wait_process_gone(pid, 5));
    EXPECT_EQ("aborted-saved", state("vm"));
    EXPECT_TRUE(contains(vbm({"controlvm", "vm", "poweroff"}).out, "is not currently running"));
    ASSERT_EQ(0, vbm({"startvm", "vm", "--type", "headless"}).status);
    EXPECT_EQ("running", state("vm"));
}

TEST_F(SimVm, ZerosAndAZeroInAGuestLineReachTheLog) {
    make_machine("vm", "guest-script 1\nlog before\nzeros 4096\nlog a\\0b\nsleep 60\n");
    ASSERT_EQ(0, vbm({"startvm", "vm", "--type", "headless"}).status);
    std::string log;
    for (int i = 0; i < 250 && !contains(log, "Guest Log: a"); i++) {
        pause_seconds(0.02);
        log = dir.read("vm/Logs/VBox.log");
    }
    size_t before = log.find("Guest Log: before\n");
    ASSERT_NE(std::string::npos, before) << log;
    size_t zeros = log.find(std::string(4096, '\0'));
    EXPECT_LT(before, zeros);
    EXPECT_NE(std::string::npos, log.find(std::string("Guest Log: a") + '\0' + "b\n", zeros));
}

TEST_F(SimVm, KilledSnapshotTakerDoesNotLeaveTheVmHeld) {
    make_machine("vm", "guest-script 1\nsleep 60\n");
    ASSERT_EQ(0, vbm({"startvm", "vm", "--type", "headless"}).status);
    set_faults("1 | snapshot vm take * | slow 60\n");
    pid_t taker = spawn_vbm(slot(), home(), {"snapshot", "vm", "take", "tavro_5"});
    ASSERT_EQ("livesnapshotting", wait_state("vm", "livesnapshotting", 60));
    kill(taker, SIGKILL);
    waitpid(taker, nullptr, 0);
    EXPECT_EQ("running", wait_state("vm", "running", 60));
    EXPECT_EQ(0, vbm({"controlvm", "vm", "pause"}).status);
    EXPECT_EQ(0, vbm({"controlvm", "vm", "resume"}).status);
    EXPECT_TRUE(contains(vbm({"snapshot", "vm", "list"}).out, "does not have any snapshots"));
}

TEST_F(SimVm, VmWhoseSessionWasNotRecordedPowersItselfOff) {
    make_machine("vm", "guest-script 1\nsleep 60\n");
    RUN_RESULT start =
        vbm_unable_to_replace(dir.file("vm/vm.vbox"), {"startvm", "vm", "--type", "headless"});
    EXPECT_EQ(1, start.status) << start.out;
    EXPECT_TRUE(contains(start.out, "VBOX_E_FILE_ERROR")) << start.out;
    int pid = 0;
    for (int i = 0; i < 250 && pid == 0; i++) {
        pause_seconds(0.02);
        pid = vm_pid("vm");
    }
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(wait_process_gone(pid, 60));
    EXPECT_TRUE(contains(dir.read("vm/Logs/VBox.log"), "before recording its session"));
    EXPECT_EQ("poweroff", state("vm"));
    EXPECT_EQ("", vbm({"list", "runningvms"}).out);
}

TEST_F(SimVm, KilledCommandsLeaveARunningMachineWhole) {
    make_machine("vm", "guest-script 1\nsleep 600\n");
    ASSERT_EQ(0,
              vbm({"bandwidthctl", "vm", "add", "vm_net", "--type", "network", "--limit", "1024G"})
                  .status);
    ASSERT_EQ(0, vbm({"startvm", "vm", "--type", "headless"}).status);
    const std::vector<std::vector<std::string>> commands = {
        {"snapshot", "vm", "take", "s"},
        {"controlvm", "vm", "pause"},
        {"controlvm", "vm", "resume"},
        {"modifyvm", "vm", "--cableconnected1", "off"},
        {"bandwidthctl", "vm", "set", "vm_net", "--limit", "64K"},
        {"controlvm", "vm", "cpuexecutioncap", "50"},
        {"snapshot", "vm", "delete", "s"},
        {"showvminfo", "vm", "--machinereadable"},
    };
    unsigned seed = 12345;
    for (int round = 0; round < 40; round++) {
        const auto& c = commands[static_cast<size_t>(round) % commands.size()];
        pid_t pid = spawn_vbm(slot(), home(), c);
        seed = seed * 1103515245 + 12345;
        pause_seconds(0.001 * ((seed >> 16) % 120));
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    // Whatever was cut short, the state reads back whole and the VM still answers.
    RUN_RESULT list = vbm({"list", "vms"});
    EXPECT_FALSE(contains(list.out, "<inaccessible>")) << list.out;
    RUN_RESULT info = vbm({"showvminfo", "vm", "--machinereadable"});
    ASSERT_EQ(0, info.status) << info.out;
    if (state("vm") == "paused") {
        EXPECT_EQ(0, vbm({"controlvm", "vm", "resume"}).status);
    }
    EXPECT_EQ("running", wait_state("vm", "running", 60));
    RUN_RESULT off = vbm({"controlvm", "vm", "poweroff"});
    EXPECT_EQ(0, off.status) << off.out;
    EXPECT_EQ("poweroff", state("vm"));
    EXPECT_EQ(0, vbm({"unregistervm", "vm", "--delete"}).status);
    EXPECT_FALSE(dir.exists("vm/vm.vbox"));
}

TEST_F(SimVm, BandwidthLimitReachesTheCardOnlyWhenAttached) {
    make_machine("vm", "guest-script 1\nsleep 60\n");
    for (const char* g : {"vm_net", "spare"})
        ASSERT_EQ(
            0, vbm({"bandwidthctl", "vm", "add", g, "--type", "network", "--limit", "10K"}).status);
    ASSERT_EQ(0, vbm({"startvm", "vm", "--type", "headless"}).status);
    // Both groups exist, but a group alone limits nothing: the card takes a limit only from the
    // group named by --nicbandwidthgroup1.
    EXPECT_TRUE(contains(dir.read("vm/Logs/VBox.log"), "NIC 1: no bandwidth limit"));
    ASSERT_EQ(0, vbm({"controlvm", "vm", "poweroff"}).status);

    ASSERT_EQ(0, vbm({"modifyvm", "vm", "--nicbandwidthgroup1", "vm_net"}).status);
    ASSERT_EQ(0, vbm({"startvm", "vm", "--type", "headless"}).status);
    // K stands for 1024: 10K is 10240, 20K is 20480 and 30K is 30720 bytes/s.
    EXPECT_TRUE(contains(dir.read("vm/Logs/VBox.log"), "NIC 1: bandwidth limit 10240 bytes/s"));
    // A change of the attached group's limit reaches the running VM; one of another group not.
    ASSERT_EQ(0, vbm({"bandwidthctl", "vm", "set", "spare", "--limit", "30K"}).status);
    ASSERT_EQ(0, vbm({"bandwidthctl", "vm", "set", "vm_net", "--limit", "20K"}).status);
    std::string log;
    for (int i = 0; i < 100 && !contains(log, "limit 20480 bytes/s"); i++) {
        pause_seconds(0.02);
        log = dir.read("vm/Logs/VBox.log");
    }
    EXPECT_TRUE(contains(log, "NIC 1: bandwidth limit 20480 bytes/s")) << log;
    EXPECT_FALSE(contains(log, "30720")) << log;
}

}  // namespace
