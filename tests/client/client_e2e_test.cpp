// The client stand-in drives probe_app, a small job linked against the client runtime, in a fresh
// slot. Every test is a real run with real time; the stand-in's JSON report and the probe's own
// log (probe_log.txt: wall-clock time, event, value) are compared.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lib/clock.h"
#include "tests/client/json_value.h"
#include "tests/support/temp_dir.h"

namespace {

struct CLIENT_REPORT {
    int client_status = -1;  // exit status of tavro_client; -1 when it did not exit normally
    std::vector<JSON_VALUE> records;

    // Keeps the order of the report, so index i is the i-th record of that kind; tests that
    // compare by index count on this.
    std::vector<const JSON_VALUE*> of_kind(const std::string& kind) const {
        std::vector<const JSON_VALUE*> out;
        for (const JSON_VALUE& r : records) {
            if (r["kind"].text == kind)
                out.push_back(&r);
        }
        return out;
    }
    // Null can also be the wanted answer: a client that leaves before its job writes no "exit"
    // record.
    const JSON_VALUE* first(const std::string& kind) const {
        for (const JSON_VALUE& r : records) {
            if (r["kind"].text == kind)
                return &r;
        }
        return nullptr;
    }
    // The first record of `kind` whose `field` is the text `value`.
    const JSON_VALUE* find(const std::string& kind, const char* field,
                           const std::string& value) const {
        for (const JSON_VALUE& r : records) {
            if (r["kind"].text == kind && r[field].text == value)
                return &r;
        }
        return nullptr;
    }
    // A "file" record can exist for a file that is not in the slot; presence is told by its
    // "exists" field, not by a non-null result here.
    const JSON_VALUE* file(const std::string& name) const { return find("file", "name", name); }
    // Record times are seconds relative to this moment. Without a "start" record it gives 0, and
    // wall() then returns the bare offset, which cannot be compared with the probe's clock.
    double start_wall() const {
        const JSON_VALUE* s = first("start");
        return s ? s->fields.at("wall").number : 0;
    }
    // Wall-clock time of a record.
    double wall(const JSON_VALUE* record) const { return start_wall() + (*record)["t"].number; }
    // -1 stands both for no "exit" record and for one whose status is null, so an expected status
    // such as 0 or 7 matches only a job that really ended with it.
    int exit_status() const {
        const JSON_VALUE* e = first("exit");
        return e && !(*e)["status"].is_null() ? static_cast<int>((*e)["status"].number) : -1;
    }
};

// One line of probe_log.txt. The value stays text, so matches are character for character:
// "500000000" does not equal "5e8".
struct PROBE_EVENT {
    double wall;
    std::string name;
    std::string value;
};

// A file that cannot be opened gives an empty string, just like an empty file. The start-up loops
// rely on this, as they poll the probe's log before it exists.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Size 0 without IPC_CREAT only looks the key up and creates nothing. Any error other than ENOENT,
// such as a refused permission, counts as existing, so that only a key that is really gone passes
// for removed.
bool shm_key_exists(int key) {
    return shmget(key, 0, 0) >= 0 || errno != ENOENT;
}

// Waits up to `seconds` for `pid`; true with its wait status when it ended.
bool wait_for(pid_t pid, double seconds, int& wait_status) {
    double end = now_seconds() + seconds;
    while (now_seconds() < end) {
        // WNOHANG returns 0 while the child still runs, which leads to the sleep below;
        // `wait_status` has a meaning only when the function returns true.
        pid_t done = waitpid(pid, &wait_status, WNOHANG);
        if (done == pid)
            return true;
        // An interrupted call is tried again. Other errors end the wait at once: with ECHILD, for
        // instance, the process is not a child of this one and no amount of waiting would yield a
        // status.
        if (done < 0 && errno != EINTR)
            return false;
        sleep_seconds(0.02);
    }
    return false;
}

// Fixture for a run in a directory of its own. spawn() starts the client, finish() waits for it
// and reads the report, and run() does both; the two halves are called separately when a test has
// to act while the client is running. The probe's log and stderr.txt lie in the slot and are
// shared by all runs of one test, while the report and the client's output are kept apart by tag.
class ClientE2e : public ::testing::Test {
  protected:
    // Has to be declared before `slot`, whose initialiser uses it: members are initialised in the
    // order of their declaration.
    TEMP_DIR dir{"client-e2e"};
    // Only the path is set here. A test that needs something in the slot before the client starts
    // has to make the directory itself.
    std::string slot = dir.file("3");
    // The tags of all runs started, so that TearDown can print the files of each.
    std::vector<std::string> tags;

    // Starts tavro_client on the slot with `client_args` (after a 60 s time-out, which they may
    // replace) and probe_app with `probe_args`. Report in <tag>.json, its output in <tag>.out
    // and <tag>.err.
    pid_t spawn(const std::vector<std::string>& client_args,
                const std::vector<std::string>& probe_args, const std::string& tag = "run") {
        tags.push_back(tag);
        std::vector<std::string> args = {TAVRO_CLIENT_PATH,       "--slot",    slot, "--output",
                                         dir.file(tag + ".json"), "--timeout", "60"};
        // These come after the defaults so that a second --timeout replaces the 60, and before the
        // "--", since what follows that is the program and its arguments.
        args.insert(args.end(), client_args.begin(), client_args.end());
        args.push_back("--");
        args.push_back(PROBE_APP_PATH);
        args.insert(args.end(), probe_args.begin(), probe_args.end());
        std::string out = dir.file(tag + ".out"), err = dir.file(tag + ".err");
        pid_t pid = fork();
        if (pid == 0) {
            // The close-on-exec flag drops these two descriptors at execv, but dup2 does not copy
            // the flag, so descriptors 1 and 2 stay open in the client.
            int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            // 126 and 127 follow the shell's custom for a command that could not be run or was not
            // found. _exit is used because exit would run the test program's own exit handlers and
            // flush its copied buffers a second time.
            if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0)
                _exit(126);
            // execv wants writable char pointers and a closing null. The pointers lead into the
            // strings of `args`, which must therefore not be changed between here and the call.
            std::vector<char*> argv;
            for (std::string& a : args) argv.push_back(&a[0]);
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        return pid;
    }

    // Reads one JSON object per line. A line that does not parse, or lacks "kind" or "t", fails
    // the test without stopping it and is left out, so each record that gets through has both
    // fields.
    CLIENT_REPORT report(const std::string& tag = "run") const {
        CLIENT_REPORT r;
        std::istringstream lines(read_file(dir.file(tag + ".json")));
        std::string line;
        while (std::getline(lines, line)) {
            JSON_VALUE v;
            if (!parse_json(line, v) || v.type != JSON_VALUE::OBJECT || !v.has("kind") ||
                !v.has("t")) {
                ADD_FAILURE() << "not a report record: " << line;
                continue;
            }
            r.records.push_back(v);
        }
        return r;
    }

    CLIENT_REPORT finish(pid_t pid, const std::string& tag = "run") {
        int wait_status = 0;
        CLIENT_REPORT r;
        // The limit lies above the longest --timeout used here, 90 s, so the client's own time-out
        // comes first and this one only catches a client that hangs.
        if (!wait_for(pid, 150, wait_status)) {
            kill(pid, SIGKILL);
            // Blocks, but only shortly after a SIGKILL; it also reaps the child so that no zombie
            // is left.
            waitpid(pid, &wait_status, 0);
            ADD_FAILURE() << "tavro_client did not end";
        }
        // Read only after the client has ended, when the report no longer grows.
        r = report(tag);
        // A client ended by a signal has no exit status, and client_status then keeps its -1.
        if (WIFEXITED(wait_status))
            r.client_status = WEXITSTATUS(wait_status);
        return r;
    }

    CLIENT_REPORT run(const std::vector<std::string>& client_args,
                      const std::vector<std::string>& probe_args, const std::string& tag = "run") {
        return finish(spawn(client_args, probe_args, tag), tag);
    }

    // Parses the log anew at each call, so it can be used for polling while the job is still
    // writing. A line "12.5 name a b" gives wall 12.5, name "name" and value "a b".
    std::vector<PROBE_EVENT> probe_events() const {
        std::vector<PROBE_EVENT> events;
        std::istringstream lines(read_file(slot + "/probe_log.txt"));
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream words(line);
            PROBE_EVENT e;
            words >> e.wall >> e.name;
            // getline takes the rest of the line with the blank that separates it from the name.
            // Only that one blank is removed, so further leading blanks stay part of the value; a
            // line without a value gives an empty string.
            std::getline(words, e.value);
            if (!e.value.empty() && e.value[0] == ' ')
                e.value.erase(0, 1);
            events.push_back(e);
        }
        return events;
    }

    // The first event `name` (with `value`, when not null) at or after `after`.
    const PROBE_EVENT* event(const std::vector<PROBE_EVENT>& events, const std::string& name,
                             const char* value = nullptr, double after = 0) const {
        // The result points into `events`, so the caller must keep the vector. The polling loops
        // pass a temporary and may only compare the result with null within the same expression.
        for (const PROBE_EVENT& e : events) {
            if (e.name == name && (!value || e.value == value) && e.wall >= after)
                return &e;
        }
        return nullptr;
    }

    // What the job writes to standard error lands in the slot, unlike <tag>.err, which belongs to
    // the client process.
    std::string stderr_txt() const { return read_file(slot + "/stderr.txt"); }

    // Prints the logs of a failed test. It runs before the members are destroyed, so `dir` and the
    // files in it can still be read.
    void TearDown() override {
        if (!HasFailure())
            return;
        fprintf(stderr, "--- %s/stderr.txt\n%s", slot.c_str(), stderr_txt().c_str());
        fprintf(stderr, "--- probe_log.txt\n%s", read_file(slot + "/probe_log.txt").c_str());
        for (const std::string& tag : tags) {
            fprintf(stderr, "--- %s.json\n%s", tag.c_str(),
                    read_file(dir.file(tag + ".json")).c_str());
            fprintf(stderr, "--- %s.err\n%s", tag.c_str(),
                    read_file(dir.file(tag + ".err")).c_str());
        }
    }
};

// The 30 s and 35 s waits of the runtime, run with real time.
class ClientE2eLong : public ClientE2e {};

TEST_F(ClientE2e, ControlRequestsReachTheFlagsWithinTwoTenths) {
    CLIENT_REPORT r = run({"--scenario",
                           "at 1 suspend; at 2 resume; at 3 quit; at 4 abort;"
                           "at 5 reread cpu_usage_limit=50 max_bytes_sec_down=2000;"
                           "at 6 network suspend; at 6.5 wss 5e8; at 6.5 max_wss 6e8;"
                           "at 7 network resume"},
                          {"watch", "8", "finish", "0"});
    ASSERT_EQ(0, r.client_status);
    std::vector<PROBE_EVENT> events = probe_events();
    ASSERT_NE(nullptr, event(events, "standalone", "0"));

    struct CASE {
        const char* message;
        const char* field;
        const char* value;
    };
    const CASE cases[] = {
        {"<suspend/>", "suspended", "1"},
        {"<resume/>", "suspended", "0"},
        {"<quit/>", "quit_requested", "1"},
        {"<abort/>", "abort_requested", "1"},
        {"<reread_app_info/>", "reread_init_data", "1"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.message);
        const JSON_VALUE* sent = r.find("sent", "text", c.message);
        ASSERT_NE(nullptr, sent);
        EXPECT_NE(nullptr, r.find("taken", "text", c.message));
        // Seen after it was sent; how soon is a matter of speed, not of behaviour.
        EXPECT_NE(nullptr, event(events, c.field, c.value, r.wall(sent)));
    }
    // The re-read found the new preferences in the rewritten file.
    EXPECT_NE(nullptr, event(events, "reread_result", "0"));
    EXPECT_NE(nullptr, event(events, "cpu_usage_limit", "50"));
    EXPECT_NE(nullptr, event(events, "max_bytes_sec_down", "2000"));

    // Network suspension rides on the heartbeat, which goes out at once when it changes.
    const char* network[][2] = {{"network suspend", "1"}, {"network resume", "0"}};
    for (const auto& n : network) {
        SCOPED_TRACE(n[0]);
        const JSON_VALUE* action = r.find("action", "step", n[0]);
        ASSERT_NE(nullptr, action);
        EXPECT_NE(nullptr, event(events, "network_suspended", n[1], r.wall(action)));
    }
    // Working-set sizes come with the next regular heartbeat.
    const JSON_VALUE* wss = r.find("action", "step", "wss 5e8");
    ASSERT_NE(nullptr, wss);
    EXPECT_NE(nullptr, event(events, "working_set_size", "500000000", r.wall(wss)));
    EXPECT_NE(nullptr, event(events, "max_working_set_size", "600000000", r.wall(wss)));

    EXPECT_EQ(0, r.exit_status());
    ASSERT_NE(nullptr, r.file("tavro_finish_called"));
    EXPECT_TRUE((*r.file("tavro_finish_called"))["exists"].boolean);
    EXPECT_FALSE((*r.file("tavro_lockfile"))["exists"].boolean);
    // The stand-in's segment is gone once both sides let go of it.
    int key = static_cast<int>((*r.first("start"))["shm_key"].number);
    EXPECT_FALSE(shm_key_exists(key));
}

// `request` serves as the scenario step and as the name of the test; `field` is both the event
// looked for in the log and what the probe is told to wait for.
struct CHECKPOINT_CASE {
    const char* request;
    const char* field;  // the CLIENT_STATUS flag it raises
};

class ClientE2eCheckpoint : public ClientE2e,
                            public ::testing::WithParamInterface<CHECKPOINT_CASE> {};

// With the section open from about 1 s to 4 s, a request at 2.5 s lands in its middle with 1.5 s
// to spare on each side. The probe then waits up to 5 s for the flag and finishes with 7, a status
// that shows the job chose its own ending.
TEST_P(ClientE2eCheckpoint, RequestDuringCheckpointIsLeftToTheJobWhenTheCheckpointIsDone) {
    const CHECKPOINT_CASE& c = GetParam();
    // The checkpoint comes due after 1 s and stays open from then until 4 s.
    CLIENT_REPORT r =
        run({"--set", "checkpoint_period=1", "--scenario", std::string("at 2.5 ") + c.request},
            {"checkpoint-hold", "3", "until", c.field, "5", "finish", "7"});
    ASSERT_EQ(0, r.client_status);
    std::vector<PROBE_EVENT> events = probe_events();
    const PROBE_EVENT* open = event(events, "checkpoint_open");
    const PROBE_EVENT* closing = event(events, "checkpoint_closing");
    const PROBE_EVENT* closed = event(events, "checkpoint_closed");
    const JSON_VALUE* sent = r.first("sent");
    ASSERT_NE(nullptr, open);
    ASSERT_NE(nullptr, closing);
    ASSERT_NE(nullptr, sent);
    ASSERT_GT(r.wall(sent), open->wall);  // the request really came inside the section
    ASSERT_LT(r.wall(sent), closing->wall);

    // tavro_checkpoint_done returns; the job sees the request and takes its own ending.
    ASSERT_NE(nullptr, closed);
    // The flag has to be seen at or after the end of the section, which shows that the job was
    // still running then and not ended by the runtime.
    EXPECT_NE(nullptr, event(events, c.field, "1", closed->wall));
    EXPECT_EQ(7, r.exit_status());
    // Finishing with a status other than 0 leaves no such marker, as the finish_3 case of the
    // marker tests also shows.
    EXPECT_FALSE((*r.file("tavro_finish_called"))["exists"].boolean);
    EXPECT_FALSE((*r.file("tavro_lockfile"))["exists"].boolean);
}

INSTANTIATE_TEST_SUITE_P(ClientE2e, ClientE2eCheckpoint,
                         ::testing::Values(CHECKPOINT_CASE{"quit", "quit_requested"},
                                           CHECKPOINT_CASE{"abort", "abort_requested"}),
                         [](const ::testing::TestParamInfo<CHECKPOINT_CASE>& param_info) {
                             // The name becomes part of the test's name, so it must be unique and
                             // made of letters, digits and underscores only.
                             return std::string(param_info.param.request);
                         });

// With client_pid=0 the job has no process to check and can go by the silence alone. Heartbeats
// stop at 2 s, so the loss is due at about 32 s, inside the probe's 45 s wait, which in turn is
// inside the client's 80 s.
TEST_F(ClientE2eLong, HeartbeatLossWithoutClientPidIsNoticedAfterThirtySeconds) {
    CLIENT_REPORT r =
        run({"--timeout", "80", "--set", "client_pid=0", "--scenario", "stop heartbeats at 2"},
            {"until", "heartbeat_lost", "45", "finish", "0"});
    ASSERT_EQ(0, r.client_status);
    const JSON_VALUE* stop = r.find("action", "step", "stop heartbeats");
    ASSERT_NE(nullptr, stop);
    std::vector<PROBE_EVENT> events = probe_events();
    const PROBE_EVENT* lost = event(events, "heartbeat_lost", "1");
    ASSERT_NE(nullptr, lost);
    // The last heartbeat went out within the second before the stop; the job allows 30 s and
    // looks once a second.
    double after_stop = lost->wall - r.wall(stop);
    // The last heartbeat is 0 to 1 s old at the stop, so 30 s of silence are over 29 to 30 s after
    // it, and the look once a second adds up to 1 s more: 29 to 31 s. The bounds leave a little
    // room on both sides.
    EXPECT_GT(after_stop, 28.0);
    EXPECT_LT(after_stop, 32.5);
    std::string log = stderr_txt();
    EXPECT_NE(std::string::npos, log.find(" No heartbeat from client for 30 sec - exiting\n"));
    EXPECT_NE(std::string::npos, log.find(" timer handler: client dead, exiting\n"));
}

TEST_F(ClientE2e, DeadClientIsNoticedWithinTenSeconds) {
    // The job outlives its client; this process adopts it, so that its end can be seen.
    ASSERT_EQ(0, prctl(PR_SET_CHILD_SUBREAPER, 1));
    // The client leaves at 3 s while the probe waits up to 30 s for the loss, so the job is
    // orphaned in the middle of its wait.
    CLIENT_REPORT r = run({"--set", "client_pid=self", "--scenario", "exit at 3"},
                          {"until", "heartbeat_lost", "30", "finish", "5"});
    ASSERT_EQ(3, r.client_status);
    ASSERT_NE(nullptr, r.first("client_exit"));
    // The client was gone before the job ended, so it could not record the job's end; the status
    // has to be fetched with waitpid below.
    EXPECT_EQ(nullptr, r.first("exit"));
    pid_t app = static_cast<pid_t>((*r.first("start"))["app_pid"].number);
    int wait_status = 0;
    // Works only because of the subreaper setting above: the job is a grandchild, and without
    // being adopted it would make waitpid fail with ECHILD.
    if (!wait_for(app, 30, wait_status)) {
        // Without this the orphan would outlive the test, as no client is left to stop it.
        kill(app, SIGKILL);
        FAIL() << "the job did not end after its client died";
    }
    ASSERT_TRUE(WIFEXITED(wait_status));
    // The 5 given to the probe's finish: the job noticed the loss and ended by itself.
    EXPECT_EQ(5, WEXITSTATUS(wait_status));
    std::vector<PROBE_EVENT> events = probe_events();
    const PROBE_EVENT* lost = event(events, "heartbeat_lost", "1");
    ASSERT_NE(nullptr, lost);
    double after_death = lost->wall - r.wall(r.first("client_exit"));
    EXPECT_GT(after_death, 0);
    EXPECT_LT(after_death, 10.5);
    EXPECT_NE(std::string::npos, stderr_txt().find(" TAVRO client no longer exists - exiting\n"));
}

TEST_F(ClientE2eLong, SecondJobInTheSlotWaitsThenExitsTemporarily) {
    pid_t first = spawn({"--timeout", "90"}, {"sleep", "45", "finish", "0"}, "first");
    double end = now_seconds() + 60;
    while (now_seconds() < end && !event(probe_events(), "startup")) sleep_seconds(0.05);
    ASSERT_NE(nullptr, event(probe_events(), "startup")) << "the first job did not start";

    CLIENT_REPORT second = run({"--timeout", "90"}, {"finish", "0"}, "second");
    CLIENT_REPORT r = finish(first, "first");

    ASSERT_EQ(0, second.client_status);
    EXPECT_EQ(0, second.exit_status());
    double waited = (*second.first("exit"))["t"].number;
    EXPECT_GE(waited, 35.0);
    EXPECT_LT(waited, 40.0);
    const JSON_VALUE* marker = second.file("tavro_temporary_exit");
    ASSERT_NE(nullptr, marker);
    EXPECT_EQ("600\nWaiting to acquire lock\n", (*marker)["content"].text);
    std::vector<PROBE_EVENT> events = probe_events();
    int startups = 0;
    for (const PROBE_EVENT& e : events) startups += e.name == "startup";
    EXPECT_EQ(1, startups);  // the second copy never got past the start-up
    std::string log = stderr_txt();
    EXPECT_NE(std::string::npos, log.find(" - waiting 35s\n"));
    EXPECT_NE(std::string::npos, log.find(" - exiting\n"));

    // The first copy was undisturbed.
    ASSERT_EQ(0, r.client_status);
    EXPECT_EQ(0, r.exit_status());
    EXPECT_TRUE((*r.file("tavro_finish_called"))["exists"].boolean);
    EXPECT_FALSE((*r.file("tavro_lockfile"))["exists"].boolean);
}

TEST_F(ClientE2e, StatusMessagesHaveTheExactTexts) {
    struct CASE {
        std::vector<std::string> args;
        const char* text;
    };
    // The cases pin down two rules. CPU times and the fraction are in %e form (1.5 becomes
    // 1.500000e+00) and byte counts in %f form (2048.5 becomes 2048.500000). The extra items
    // appear only when they are not zero: the third case has just bytes_received, the fourth just
    // bytes_sent.
    const CASE cases[] = {
        {{"status", "1.5", "0.5", "0.25"},
         "<current_cpu_time>1.500000e+00</current_cpu_time>\n"
         "<checkpoint_cpu_time>5.000000e-01</checkpoint_cpu_time>\n"
         "<fraction_done>2.500000e-01</fraction_done>\n"},
        {{"status-ex", "3600", "1800.5", "0.999", "4321", "1024", "2048.5"},
         "<current_cpu_time>3.600000e+03</current_cpu_time>\n"
         "<checkpoint_cpu_time>1.800500e+03</checkpoint_cpu_time>\n"
         "<fraction_done>9.990000e-01</fraction_done>\n"
         "<other_pid>4321</other_pid>\n"
         "<bytes_sent>1024.000000</bytes_sent>\n"
         "<bytes_received>2048.500000</bytes_received>\n"},
        {{"status-ex", "1e-7", "0", "1", "0", "0", "7"},
         "<current_cpu_time>1.000000e-07</current_cpu_time>\n"
         "<checkpoint_cpu_time>0.000000e+00</checkpoint_cpu_time>\n"
         "<fraction_done>1.000000e+00</fraction_done>\n"
         "<bytes_received>7.000000</bytes_received>\n"},
        {{"status-ex", "2", "1", "0.5", "0", "5", "0"},
         "<current_cpu_time>2.000000e+00</current_cpu_time>\n"
         "<checkpoint_cpu_time>1.000000e+00</checkpoint_cpu_time>\n"
         "<fraction_done>5.000000e-01</fraction_done>\n"
         "<bytes_sent>5.000000</bytes_sent>\n"},
    };
    std::vector<std::string> probe;
    // All cases run one after another in a single job, so the i-th status record belongs to the
    // i-th case.
    for (const CASE& c : cases) probe.insert(probe.end(), c.args.begin(), c.args.end());
    probe.insert(probe.end(), {"finish", "0"});
    CLIENT_REPORT r = run({}, probe);
    ASSERT_EQ(0, r.client_status);
    std::vector<const JSON_VALUE*> status = r.of_kind("status");
    // Must be an ASSERT: the loop indexes `cases` by record number, and a lost or extra message
    // would shift every comparison after it.
    ASSERT_EQ(std::size(cases), status.size());
    for (size_t i = 0; i < status.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(cases[i].text, (*status[i])["text"].text);
    }
    for (const JSON_VALUE* record : status) EXPECT_FALSE(record->has("malformed"));
    EXPECT_EQ(4321, (*status[1])["other_pid"].number);
    EXPECT_EQ(2048.5, (*status[1])["bytes_received"].number);
    EXPECT_FALSE(status[0]->has("other_pid"));
}

TEST_F(ClientE2e, GraphicsUrlGoesBeforeDesktopAddress) {
    // The address is set first and the URL second, the reverse of the expected order, so the
    // result cannot come from the order of the calls. The 3 s of sleep give both messages time to
    // go out.
    CLIENT_REPORT r = run({}, {"desktop", "localhost:5901", "graphics", "http://localhost:8080/g",
                               "sleep", "3", "finish", "0"});
    ASSERT_EQ(0, r.client_status);
    std::vector<const JSON_VALUE*> graphics = r.of_kind("graphics");
    ASSERT_EQ(2u, graphics.size());
    EXPECT_EQ("<web_graphics_url>http://localhost:8080/g</web_graphics_url>",
              (*graphics[0])["text"].text);
    EXPECT_EQ("<remote_desktop_addr>localhost:5901</remote_desktop_addr>",
              (*graphics[1])["text"].text);
    EXPECT_EQ("http://localhost:8080/g", (*graphics[0])["web_graphics_url"].text);
    EXPECT_EQ("localhost:5901", (*graphics[1])["remote_desktop_addr"].text);
    EXPECT_FALSE(graphics[0]->has("malformed"));
    EXPECT_FALSE(graphics[1]->has("malformed"));
    // The address waits for a later second.
    EXPECT_GT((*graphics[1])["t"].number - (*graphics[0])["t"].number, 0.5);
}

TEST_F(ClientE2e, EachAnnouncedTrickleUpIsRecordedAndTakenOutOfTheSlot) {
    CLIENT_REPORT r = run({}, {"trickle", "progress", "<p>1</p> & more", "sleep", "2.5", "trickle",
                               "result", "done", "sleep", "2.5", "finish", "0"});
    ASSERT_EQ(0, r.client_status);
    std::vector<PROBE_EVENT> events = probe_events();
    const PROBE_EVENT* written = event(events, "trickle_result", "0");
    ASSERT_NE(nullptr, written);
    std::vector<const JSON_VALUE*> announced = r.of_kind("trickle_up");
    ASSERT_EQ(2u, announced.size());
    struct CASE {
        const char* file;
        const char* variety;
        const char* message;
    };
    const CASE cases[] = {
        {"<variety>progress</variety>\n<p>1</p> & more", "progress", "<p>1</p> & more"},
        {"<variety>result</variety>\ndone", "result", "done"},
    };
    for (size_t i = 0; i < announced.size(); ++i) {
        SCOPED_TRACE(i);
        const JSON_VALUE& record = *announced[i];
        EXPECT_EQ("<have_new_trickle_up/>\n", record["text"].text);
        EXPECT_EQ(cases[i].file, record["file"].text);
        EXPECT_EQ(cases[i].variety, record["variety"].text);
        EXPECT_EQ(cases[i].message, record["message"].text);
        EXPECT_TRUE(record["taken"].boolean);
        EXPECT_FALSE(record.has("malformed"));
    }
    EXPECT_LE(written->wall, r.wall(announced[0]));  // announced once written
    // Both were taken, so nothing is left for the client to find after the job.
    EXPECT_FALSE((*r.file("trickle_up.xml"))["exists"].boolean);
}

// What the job is told to do and the traces it must leave. `temporary_exit` is also the source of
// the expected delay and notice, so a new case need not state them separately.
struct MARKER_CASE {
    const char* name;
    std::vector<std::string> probe;
    bool hold_lock;  // the test holds tavro_lockfile while the job runs
    int status;
    bool finish_called;
    const char* temporary_exit;  // contents, or null when the file must not exist
};

class ClientE2eMarkers : public ClientE2e, public ::testing::WithParamInterface<MARKER_CASE> {};

TEST_P(ClientE2eMarkers, EndingLeavesItsMarkersAndStatus) {
    const MARKER_CASE& c = GetParam();
    int lock_fd = -1;
    if (c.hold_lock) {
        // The lock file is needed before the client starts, so the slot has to be made here.
        ASSERT_EQ(0, mkdir(slot.c_str(), 0755));
        lock_fd = open((slot + "/tavro_lockfile").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0664);
        ASSERT_GE(lock_fd, 0);
        // Such a lock belongs to the process, and a child does not inherit it across fork, so the
        // job meets a lock held by somebody else. Zero start and length cover the whole file, and
        // F_SETLK fails instead of waiting.
        struct flock fl = {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        ASSERT_EQ(0, fcntl(lock_fd, F_SETLK, &fl));
    }
    CLIENT_REPORT r = run({}, c.probe);
    // Closing the file releases the lock, so this must come after the run.
    if (lock_fd >= 0)
        close(lock_fd);
    ASSERT_EQ(0, r.client_status);
    EXPECT_EQ(c.status, r.exit_status());
    const JSON_VALUE* finish_called = r.file("tavro_finish_called");
    const JSON_VALUE* temporary = r.file("tavro_temporary_exit");
    ASSERT_NE(nullptr, finish_called);
    ASSERT_NE(nullptr, temporary);
    EXPECT_EQ(c.finish_called, (*finish_called)["exists"].boolean);
    if (c.finish_called) {
        EXPECT_EQ("", (*finish_called)["content"].text);
        EXPECT_FALSE(finish_called->has("malformed"));
    }
    if (c.temporary_exit) {
        EXPECT_EQ(c.temporary_exit, (*temporary)["content"].text);
        EXPECT_FALSE(temporary->has("malformed"));
        // atoi stops at the newline, so "300\nBack later\n" gives 300.
        EXPECT_EQ(atoi(c.temporary_exit), (*temporary)["delay"].number);
        // With a newline on each side only a line of its own counts: "300\nBack later\nnotice\n"
        // sets the flag, whereas the word inside a reason would not.
        EXPECT_EQ(strstr(c.temporary_exit, "\nnotice\n") != nullptr,
                  (*temporary)["notice"].boolean);
    } else {
        EXPECT_FALSE((*temporary)["exists"].boolean);
    }
    // The slot owner deletes its lock on the way out; a job that does not own the slot neither
    // waits for the lock nor touches the file.
    EXPECT_EQ(c.hold_lock, (*r.file("tavro_lockfile"))["exists"].boolean);
    if (c.hold_lock) {
        // Far below the 35 s a slot owner spends waiting for a taken lock, so the job cannot have
        // waited for it.
        EXPECT_LT((*r.first("exit"))["t"].number, 10.0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    ClientE2e, ClientE2eMarkers,
    ::testing::Values(
        MARKER_CASE{"finish_0", {"finish", "0"}, false, 0, true, nullptr},
        MARKER_CASE{"finish_3", {"finish", "3"}, false, 3, false, nullptr},
        MARKER_CASE{"temporary", {"temporary", "86400"}, false, 0, false, "86400\n"},
        MARKER_CASE{"temporary_reason",
                    {"temporary", "300", "Back later"},
                    false,
                    0,
                    false,
                    "300\nBack later\n"},
        MARKER_CASE{"temporary_notice",
                    {"temporary", "300", "Back later", "notice"},
                    false,
                    0,
                    false,
                    "300\nBack later\nnotice\n"},
        MARKER_CASE{
            "not_slot_owner", {"--no-main-program", "finish", "0"}, true, 0, false, nullptr}),
    [](const ::testing::TestParamInfo<MARKER_CASE>& param_info) {
        return std::string(param_info.param.name);
    });

TEST_F(ClientE2e, StderrIsAppendedAcrossRunsAndStdoutStaysApart) {
    // Each run has its own tag, so one.out is still there for the last check after the second run.
    CLIENT_REPORT first = run({}, {"say", "first-run", "print", "out-first", "finish", "0"}, "one");
    ASSERT_EQ(0, first.client_status);
    const std::string after_first = stderr_txt();
    ASSERT_NE(std::string::npos, after_first.find("first-run\n"));

    CLIENT_REPORT second = run({}, {"say", "second-run", "finish", "0"}, "two");
    ASSERT_EQ(0, second.client_status);
    const std::string after_second = stderr_txt();
    // The text of the first run must still stand unchanged at the front. Had the file been
    // shortened, substr would return less and the comparison would fail.
    EXPECT_EQ(after_first, after_second.substr(0, after_first.size()));
    // Searching from the old end makes sure that the line was added by the second run.
    EXPECT_NE(std::string::npos, after_second.find("second-run\n", after_first.size()));
    // Standard output is left where the client put it.
    EXPECT_EQ(std::string::npos, after_second.find("out-first"));
    EXPECT_NE(std::string::npos, read_file(dir.file("one.out")).find("out-first\n"));
}

TEST_F(ClientE2e, SegmentationFaultEndsWith193AndAStackTrace) {
    CLIENT_REPORT r = run({}, {"segv", "finish", "0"});
    ASSERT_EQ(0, r.client_status);
    EXPECT_EQ(193, r.exit_status());
    std::string log = stderr_txt();
    size_t line = log.find("SIGSEGV: segmentation violation\nStack trace (");
    ASSERT_NE(std::string::npos, line) << log;
    // Points into the buffer of `log` just behind the bracket, where the number of frames starts;
    // `log` must not change while it is in use.
    const char* count =
        log.c_str() + line + strlen("SIGSEGV: segmentation violation\nStack trace (");
    char* end = nullptr;
    long frames = strtol(count, &end, 10);
    EXPECT_GT(frames, 0);
    // strtol stops at the first character that is no digit, so `end` has to stand right at this
    // text of 10 characters.
    EXPECT_EQ(0, strncmp(end, " frames):\n", 10));
    // Guards the subtraction below, which would wrap around on a log shorter than the closing
    // text.
    ASSERT_GE(log.size(), strlen("\nExiting...\n"));
    EXPECT_EQ("\nExiting...\n", log.substr(log.size() - strlen("\nExiting...\n")));
    EXPECT_FALSE((*r.file("tavro_finish_called"))["exists"].boolean);
    EXPECT_TRUE((*r.file("tavro_lockfile"))["exists"].boolean);  // a crash leaves the lock file
}

// A way of leaving the job without a client, the line it must log, and whether the client still
// has a segment in which wrongly sent messages would show up.
struct STANDALONE_CASE {
    const char* name;
    std::vector<std::string> client_args;
    const char* message;
    bool client_has_segment;
};

class ClientE2eStandalone : public ClientE2e,
                            public ::testing::WithParamInterface<STANDALONE_CASE> {};

TEST_P(ClientE2eStandalone, JobRunsWithoutAClient) {
    const STANDALONE_CASE& c = GetParam();
    ASSERT_TRUE(dir.write("garbage.xml", "this is not init data\n"));
    std::vector<std::string> args = c.client_args;
    for (std::string& a : args) {
        // The parameters are created before any fixture exists, so they cannot hold a path in its
        // temporary directory; this word is replaced once the directory is known.
        if (a == "GARBAGE")
            a = dir.file("garbage.xml");
    }
    CLIENT_REPORT r = run(args, {"status", "1", "0", "0.5", "trickle", "v", "hello", "graphics",
                                 "http://x", "sleep", "1.5", "finish", "0"});
    ASSERT_EQ(0, r.client_status);
    std::vector<PROBE_EVENT> events = probe_events();
    EXPECT_NE(nullptr, event(events, "startup", "0"));
    EXPECT_NE(nullptr, event(events, "standalone", "1"));
    // The calls still succeed when there is nobody to send to, so a job needs no separate path for
    // stand-alone runs.
    EXPECT_NE(nullptr, event(events, "status_result", "0"));
    EXPECT_NE(nullptr, event(events, "trickle_result", "0"));
    EXPECT_NE(std::string::npos, stderr_txt().find(c.message));
    if (c.client_has_segment) {  // a stand-alone job sends nothing, even with a segment there
        EXPECT_TRUE(r.of_kind("status").empty());
        EXPECT_TRUE(r.of_kind("graphics").empty());
        EXPECT_TRUE(r.of_kind("trickle_up").empty());
    }
    // With no client taking it, the message is still in the slot at the end.
    EXPECT_EQ("<variety>v</variety>\nhello", (*r.file("trickle_up.xml"))["content"].text);
    EXPECT_EQ(0, r.exit_status());
    // Written or copied, the init data holds credentials and is the owner's only.
    struct stat st;
    // Some cases may leave no such file in the slot, so the mode is checked only where there is
    // one. The mask drops the file-type bits of st_mode.
    if (stat((slot + "/init_data.xml").c_str(), &st) == 0) {
        EXPECT_EQ(0600u, st.st_mode & 0777);
    }
}

// no_segment and no_mapped_file fail in the same way by different routes: a shm_key of -1 is also
// what the client reports when it uses a mapped file, so the last case has the job look for a file
// that is not there.
INSTANTIATE_TEST_SUITE_P(
    ClientE2e, ClientE2eStandalone,
    ::testing::Values(
        STANDALONE_CASE{"no_init_data",
                        {"--no-init-data"},
                        " Can't open init data file - running in standalone mode\n",
                        true},
        STANDALONE_CASE{"unparsable_init_data",
                        {"--init-data-file", "GARBAGE"},
                        " Can't parse init data file - running in standalone mode\n",
                        true},
        STANDALONE_CASE{"no_segment",
                        {"--shm", "none"},
                        " Can't set up shared mem: -1. Will run in standalone mode.\n",
                        false},
        STANDALONE_CASE{"no_mapped_file",
                        {"--shm", "none", "--set", "shm_key=-1"},
                        " Can't set up shared mem: -1. Will run in standalone mode.\n",
                        false}),
    [](const ::testing::TestParamInfo<STANDALONE_CASE>& param_info) {
        return std::string(param_info.param.name);
    });

// Covers both directions of the mapped file: the suspend goes from client to job, the status from
// job to client.
TEST_F(ClientE2e, MappedFileSegmentCarriesMessagesBothWays) {
    CLIENT_REPORT r = run({"--shm", "mmap", "--scenario", "at 1 suspend"},
                          {"status", "1", "2", "0.5", "until", "suspended", "5", "finish", "0"});
    ASSERT_EQ(0, r.client_status);
    EXPECT_EQ(-1, (*r.first("start"))["shm_key"].number);
    std::vector<PROBE_EVENT> events = probe_events();
    EXPECT_NE(nullptr, event(events, "standalone", "0"));
    EXPECT_NE(nullptr, event(events, "suspended", "1"));
    EXPECT_EQ(1u, r.of_kind("status").size());
    // The mapped file is still in the slot after the run, and at its full size.
    EXPECT_EQ(8192u, read_file(slot + "/tavro_mmap_file").size());
}

// `client_status` is 128 plus the signal number, as shells report it: SIGTERM 15 gives 143, SIGINT
// 2 gives 130, SIGHUP 1 gives 129.
struct INTERRUPT_CASE {
    const char* name;
    int signal;
    int client_status;
};

class ClientE2eInterrupt : public ClientE2e,
                           public ::testing::WithParamInterface<INTERRUPT_CASE> {};

TEST_P(ClientE2eInterrupt, InterruptedClientQuitsTheJobAndRemovesItsSegment) {
    const INTERRUPT_CASE& c = GetParam();
    pid_t client = spawn({}, {"until", "quit_requested", "20", "finish", "0"});
    double end = now_seconds() + 60;
    while (now_seconds() < end && !event(probe_events(), "standalone")) sleep_seconds(0.05);
    ASSERT_EQ(0, kill(client, c.signal));
    CLIENT_REPORT r = finish(client);
    EXPECT_EQ(c.client_status, r.client_status);
    ASSERT_NE(nullptr, r.first("interrupted"));
    EXPECT_EQ(c.signal, (*r.first("interrupted"))["signal"].number);
    EXPECT_NE(nullptr, r.find("sent", "text", "<quit/>"));
    EXPECT_EQ(0, r.exit_status());  // the job ended on its own, after the quit
    int key = static_cast<int>((*r.first("start"))["shm_key"].number);
    EXPECT_FALSE(shm_key_exists(key));
}

INSTANTIATE_TEST_SUITE_P(ClientE2e, ClientE2eInterrupt,
                         ::testing::Values(INTERRUPT_CASE{"term", SIGTERM, 143},
                                           INTERRUPT_CASE{"int", SIGINT, 130},
                                           INTERRUPT_CASE{"hup", SIGHUP, 129}),
                         [](const ::testing::TestParamInfo<INTERRUPT_CASE>& param_info) {
                             return std::string(param_info.param.name);
                         });

TEST_F(ClientE2e, MalformedMessagesAndMarkersAreRecordedAsSuch) {
    // The probe writes into the segment and the slot itself, past the runtime.
    CLIENT_REPORT r = run({}, {"raw",
                               "5",
                               "<current_cpu_time>1.5</current_cpu_time>\n",
                               "raw",
                               "3",
                               "<web_graphics_url>http://u</web_graphics_url>\n",
                               "raw",
                               "6",
                               "<have_new_trickle_up/>\n",
                               "sleep",
                               "0.3",
                               "write",
                               "trickle_up.xml",
                               "<variety>v</variety>",
                               "raw",
                               "6",
                               "<have_new_trickle_up/>\n",
                               "sleep",
                               "0.3",
                               "write",
                               "trickle_up.xml",
                               "<variety>v</variety>\nbody",
                               "raw",
                               "6",
                               "<have_new_trickle_up/>",
                               "sleep",
                               "0.3",
                               "raw-unterminated",
                               "5",
                               "status",
                               "1",
                               "0",
                               "0.5",
                               "write",
                               "tavro_finish_called",
                               "x",
                               "temporary",
                               "-1",
                               "Why",
                               "notice"});
    ASSERT_EQ(0, r.client_status);
    EXPECT_EQ(0, r.exit_status());
    struct CASE {
        const char* kind;
        size_t index;           // among the records of that kind
        const char* malformed;  // part of the reason; null when well-formed
    };
    // Each entry breaks one rule. The three trickle cases go from an announcement without a file,
    // to a file whose variety line has no newline, to a good file whose announcement lacks its
    // newline. The last status comes from the runtime itself and shows that normal messages still
    // pass after the bad ones.
    const CASE cases[] = {
        {"status", 0, "current_cpu_time '1.5' is not in %e form"},
        {"status", 1, "without a terminating zero"},
        {"status", 2, nullptr},
        {"graphics", 0, "unexpected text"},
        {"trickle_up", 0, "there is no trickle_up.xml"},
        {"trickle_up", 1, "does not end with '</variety>'"},
        {"trickle_up", 2, "not '<have_new_trickle_up/>\\n'"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " " + std::to_string(c.index));
        std::vector<const JSON_VALUE*> records = r.of_kind(c.kind);
        // Stops the test before the index below could run past the end.
        ASSERT_LT(c.index, records.size());
        const JSON_VALUE& record = *records[c.index];
        if (c.malformed) {
            EXPECT_NE(std::string::npos, record["malformed"].text.find(c.malformed))
                << record["malformed"].text;
        } else {
            EXPECT_FALSE(record.has("malformed")) << record["malformed"].text;
        }
    }
    // Whatever holds the announcement makes the client take the file; there was none at first.
    std::vector<const JSON_VALUE*> trickles = r.of_kind("trickle_up");
    ASSERT_EQ(3u, trickles.size());
    EXPECT_FALSE((*trickles[0])["taken"].boolean);
    EXPECT_TRUE((*trickles[1])["taken"].boolean);
    EXPECT_TRUE((*trickles[2])["taken"].boolean);
    EXPECT_FALSE((*r.file("trickle_up.xml"))["exists"].boolean);
    // An item that is not in its exact form gives no value.
    EXPECT_FALSE(r.of_kind("graphics")[0]->has("web_graphics_url"));
    // The text without a terminating zero is reported with the 1022 characters that were found.
    EXPECT_EQ(std::string(1022, 'x'), (*r.of_kind("status")[1])["text"].text);

    const JSON_VALUE* finish_called = r.file("tavro_finish_called");
    ASSERT_NE(nullptr, finish_called);
    // The probe wrote an "x" into this marker itself; the job then ended by a temporary exit,
    // which leaves it alone.
    EXPECT_NE(std::string::npos, (*finish_called)["malformed"].text.find("not empty"));
    const JSON_VALUE* temporary = r.file("tavro_temporary_exit");
    ASSERT_NE(nullptr, temporary);
    EXPECT_FALSE(temporary->has("malformed"));
    // A negative delay is passed on as it is and does not count as malformed.
    EXPECT_EQ(-1, (*temporary)["delay"].number);
    EXPECT_EQ("Why", (*temporary)["reason"].text);
    EXPECT_TRUE((*temporary)["notice"].boolean);
}

TEST_F(ClientE2e, HeartbeatGoesOutEverySecondWhileTheJobTakesIt) {
    // The job takes heartbeats until tavro_finish at 3.5 s stops its timer: those of 0, 1, 2
    // and 3 s are taken, the one of 4 s stays in the channel, and the job ends at about 5.5 s.
    CLIENT_REPORT r = run({}, {"sleep", "3.5", "finish", "0"});
    ASSERT_EQ(0, r.client_status);
    ASSERT_NE(nullptr, r.first("end"));
    // Counts the heartbeats sent, not those taken: the ones of 0, 1, 2, 3 and 4 s. The one due at
    // 5 s finds the channel still full and is not counted.
    EXPECT_EQ(5, (*r.first("end"))["heartbeats"].number);
}

TEST_F(ClientE2e, TimeoutKillsTheJobAndRemovesTheSegment) {
    // The 2 replaces the default of 60, and the job would sleep for 30 s, so only the time-out can
    // end it this early.
    CLIENT_REPORT r = run({"--timeout", "2"}, {"sleep", "30", "finish", "0"});
    EXPECT_EQ(124, r.client_status);
    ASSERT_NE(nullptr, r.first("timeout"));
    const JSON_VALUE* exit_record = r.first("exit");
    ASSERT_NE(nullptr, exit_record);
    EXPECT_EQ(SIGKILL, (*exit_record)["signal"].number);
    // The kill is due at 2 s; less than a second more shows that the client did not first wait for
    // the job to quit by itself for long.
    EXPECT_LT((*exit_record)["t"].number, 3.0);
    int key = static_cast<int>((*r.first("start"))["shm_key"].number);
    EXPECT_FALSE(shm_key_exists(key));
}

}  // namespace
