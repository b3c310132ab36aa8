#include "driver/start.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <functional>
#include <string>

#include "api/tavro_api.h"
#include "driver/driver_state.h"
#include "ipc/app_init_data.h"
#include "lib/error_numbers.h"
#include "tests/driver/fake_job_runtime.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_runner.h"
#include "tests/support/temp_dir.h"
#include "vbox/vbox_machine.h"

TEST(SetMachineNames, NamesFromTheResultSlotAndOptions) {
    struct CASE {
        bool standalone;
        // A non-zero nthreads wins over ncpus: 4 CPUs with nthreads 0.5 give "1", and 1 CPU with
        // nthreads 2 gives "2". Fractions become whole counts, so 2.5 gives "3".
        double ncpus, nthreads;
        // 0 selects vm_image.vdi and 3 selects vm_image_3.vdi. A stand-alone run ignores the
        // number, as the last row shows with 3 and the plain name.
        int vmimage;
        const char* machine;
        const char* disk;
        const char* floppy;
        const char* cpus;
    };
    // MD5("sim_wu_0") begins with 31e2d0f525b4d8dc.
    const CASE cases[] = {
        {false, 4, 0, 0, "tavro_31e2d0f525b4d8dc", "vm_image.vdi", "vm_floppy_2.img", "4"},
        {false, 2.5, 0, 3, "tavro_31e2d0f525b4d8dc", "vm_image_3.vdi", "vm_floppy_2.img", "3"},
        {false, 4, 0.5, 0, "tavro_31e2d0f525b4d8dc", "vm_image.vdi", "vm_floppy_2.img", "1"},
        {false, 1, 2, 0, "tavro_31e2d0f525b4d8dc", "vm_image.vdi", "vm_floppy_2.img", "2"},
        {false, 1, 0, 0, "tavro_31e2d0f525b4d8dc", "vm_image.vdi", "vm_floppy_2.img", "1"},
        {true, 1, 0, 3, "tavro_standalone", "vm_image.vdi", "vm_floppy.img", "1"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(std::string(c.machine) + " " + c.disk + " " + c.cpus);
        VBOX_MACHINE vm;
        vm.job.enable_floppyio = true;
        APP_INIT_DATA aid;
        // The expected machine names hold the first 16 hex digits of this name's MD5, so changing
        // the name means computing them again.
        snprintf(aid.result_name, sizeof(aid.result_name), "%s", "sim_wu_0");
        // The slot number ends the floppy name, vm_floppy_2.img, except in the stand-alone row,
        // which expects no number.
        aid.slot = 2;
        aid.ncpus = c.ncpus;
        set_machine_names(vm, aid, c.standalone, c.nthreads, c.vmimage);
        EXPECT_EQ(c.machine, vm.machine_name);
        EXPECT_EQ(c.standalone ? "standalone" : "sim_wu_0", vm.machine_description);
        EXPECT_EQ(c.disk, vm.disk_image_file);
        EXPECT_EQ(c.floppy, vm.floppy_image_file);
        EXPECT_EQ(c.cpus, vm.cpu_count);
        // Joining the two names checks both at once, since the sum is empty only when each part
        // is. This job enabled just the floppy.
        EXPECT_EQ("", vm.cache_disk_file + vm.iso_image_file);
    }
}

TEST(SetMachineNames, OptionalMediaOnlyWhenTheJobAsksForThem) {
    VBOX_MACHINE vm;
    // The floppy flag is left alone here, the reverse of the test above, so between them the two
    // tests see each medium both asked for and not.
    vm.job.enable_cache_disk = vm.job.enable_isocontextualization = true;
    APP_INIT_DATA aid;
    set_machine_names(vm, aid, false, 0, 0);
    EXPECT_EQ("vm_cache.vdi", vm.cache_disk_file);
    EXPECT_EQ("vm_isocontext.iso", vm.iso_image_file);
    EXPECT_EQ("", vm.floppy_image_file);
}

TEST(RestoreRunState, TimesAndPortsFromTheCheckpointFileOverTheJobsHostPort) {
    struct CASE {
        const char* contents;  // nullptr: no checkpoint file
        int job_host_port;     // pf_host_port as the job file gave it
        double elapsed, cpu;
        int host_port, desktop_port;
    };
    // The file holds elapsed time, CPU time, host port and remote desktop port. A stored host port
    // of 0 does not replace the job's own, so 8080 survives in the fourth row. A line with too few
    // fields is dropped whole: the last row expects elapsed time 0, not 100.5.
    const CASE cases[] = {
        {nullptr, 8080, 0, 0, 8080, 0},  // a fresh job keeps the port it asked for
        {nullptr, 0, 0, 0, 0, 0},
        {"100.5 40.25 33000 5901\n", 8080, 100.5, 40.25, 33000, 5901},  // the port chosen then
        {"100.5 40.25 0 5901\n", 8080, 100.5, 40.25, 8080, 5901},
        {"100.5 40.25\n", 8080, 0, 0, 8080, 0},  // damaged: a fresh start
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.contents ? c.contents : "(no file)");
        TEMP_DIR slot("vamorin-slot");
        // Declared after slot, so its destructor runs before the one of the directory it entered.
        SCOPED_CHDIR in_slot(slot.path);
        if (c.contents) {
            ASSERT_TRUE(slot.write("vbox_checkpoint.txt", c.contents));
        }
        VBOX_MACHINE vm;
        vm.job.pf_host_port = c.job_host_port;
        // This port and the elapsed time of 9 below are leftovers that the restore must overwrite
        // even without a checkpoint file, where both are expected to become 0.
        vm.remote_desktop_port = 4000;
        DRIVER_STATE state;
        state.elapsed_time = 9;
        restore_run_state(state, vm);
        // Exact comparison works here because 100.5 and 40.25 have exact binary forms. New rows
        // should use such fractions too.
        EXPECT_EQ(c.elapsed, state.elapsed_time);
        // The one stored CPU time seeds three fields: the starting value, the current value and
        // the mark of the last checkpoint.
        EXPECT_EQ(c.cpu, state.starting_cpu_time);
        EXPECT_EQ(c.cpu, state.current_cpu_time);
        EXPECT_EQ(c.cpu, state.last_checkpoint_mark);
        EXPECT_EQ(c.host_port, vm.job.pf_host_port);
        EXPECT_EQ(c.desktop_port, vm.remote_desktop_port);
    }
}

namespace {

// A controller in a fresh slot whose start failed, and the ending it comes to.
struct FAILED_START {
    TEMP_DIR slot{"vamorin-slot"};
    SCOPED_CHDIR in_slot{slot.path};
    FAKE_CLOCK clock;
    FAKE_RUNNER runner;
    FAKE_JOB_RUNTIME runtime;
    VBOX_MACHINE vm;
    DRIVER_STATE state;
    std::string log;

    FAILED_START() { vm.machine_name = vm.command_target = "tavro_test"; }
    JOB_ENDED end(int result) {
        testing::internal::CaptureStderr();
        JOB_ENDED ended{};
        try {
            handle_start_failure(result, state, vm);
            ADD_FAILURE() << "the job did not end";
        } catch (const JOB_ENDED& e) {
            ended = e;
        }
        log = testing::internal::GetCapturedStderr();
        return ended;
    }
};

}  // namespace

// A creation that failed after the registration is removed once: without its media when the job
// comes back, with them when it ends for good.
TEST(HandleStartFailure, AHalfBuiltMachineIsRemovedOnce) {
    struct CASE {
        int result;
        bool temporary;
        const char* closed;  // the disk's closemedium
    };
    const CASE cases[] = {
        {ERR_INVALID_PARAM, true, "closemedium disk"},
        {VBOX_RESULT_DISK_FULL, true, "closemedium disk"},
        {static_cast<int>(0x80004005u), false, "--delete"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.result);
        FAILED_START t;
        t.vm.disk_image_file = "vm_image.vdi";
        t.vm.half_built = true;
        JOB_ENDED ended = t.end(c.result);
        EXPECT_EQ(c.temporary, ended.temporary);
        EXPECT_EQ(1, t.runner.count("unregistervm \"tavro_test\" --delete")) << t.log;
        EXPECT_EQ(1, t.runner.count("closemedium disk"));
        EXPECT_EQ(c.temporary ? 0 : 1, t.runner.count("vm_image.vdi\" --delete"));
        EXPECT_EQ(c.temporary, t.log.find(" Removing the partly created VM, so that the next run "
                                          "creates it afresh.\n") != std::string::npos)
            << t.log;
    }
}

// A final ending whose removal cannot power the machine off would leave a running VM beside a
// job reported done: the job comes back instead.
TEST(HandleStartFailure, AFinalEndingWhosePowerOffFailsIsUnmanageable) {
    FAILED_START t;
    t.runner.reply("showvminfo", "VMState=\"running\"\n");
    t.runner.reply("poweroff", "error (0x80004005)\n");
    testing::internal::CaptureStderr();
    t.vm.poll_state(STATE_CHANGES_UNLOGGED);
    testing::internal::GetCapturedStderr();
    JOB_ENDED ended = t.end(static_cast<int>(0x80004005u));
    EXPECT_TRUE(ended.temporary);
    EXPECT_EQ("VM job unmanageable, restarting later.", ended.reason);
    EXPECT_EQ(0, t.runner.count("unregistervm"));
}

TEST(HandleStartFailure, EveryRowOfTheTable) {
    const char* clean_up = "VM environment needed to be cleaned up.";
    struct CASE {
        int result;
        const char* vm_log;
        bool temporary;
        int status;          // final
        const char* reason;  // temporary
        bool removed;        // final: VM removed with its media
        const char* note;    // expected in the log, "" for none
    };
    const CASE cases[] = {
        {VBOX_RESULT_ENVIRONMENT_UNCLEAN, "", true, 0, clean_up, false,
         "    This is a temporary problem and so"},
        {ERR_PROCESS_DIDNT_EXIT, "", true, 0, clean_up, false,
         "   NOTE: VM was already running.\n"},
        {ERR_INVALID_PARAM, "", true, 0, "Please upgrade TAVRO to the latest version.", false, ""},
        {VBOX_RESULT_SERVICE_GONE, "", false, ERR_EXEC, "", false,
         "    VboxSvc crashed while attempting to restore the current snapshot."},
        {-2147467259, "VERR_SVM_DISABLED", false, ERR_EXEC, "", true,
         "    More information can be found here: "
         "https://en.wikipedia.org/wiki/X86_virtualization\n"
         "    Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED\n"},
        {-2147467259, "VERR_VMX_NO_VMX", false, -2147467259, "", true,
         "   NOTE: VirtualBox has reported an improperly configured virtual machine."},
        {-2147467259, "VERR_SVM_IN_USE", true, 0,
         "Forign VM Hypervisor locked hardware acceleration features.", false,
         "   NOTE: VirtualBox hypervisor reports that another hypervisor has locked"},
        {-2147467259, "VERR_EM_NO_MEMORY", true, 0,
         "VM Hypervisor was unable to allocate enough memory to start VM.", false,
         "   NOTE: VirtualBox has failed to allocate enough memory to start"},
        {VBOX_RESULT_SESSION_LOCKED, "", true, 0, clean_up, false,
         "   NOTE: VM session lock error encountered.\n"},
        {VBOX_RESULT_COMMAND_HUNG, "", true, 0,
         "VM Hypervisor did not answer in time; restarting later.", false,
         "   NOTE: A VirtualBox command did not finish within its time limit.\n"},
        {VBOX_RESULT_DISK_FULL, "", true, 0,
         "Not enough disk space to create the VM; restarting later.", false,
         "   NOTE: The disk that holds the job's slot is full.\n"},
        // No process id within 46 s: final, unlike a command that hung.
        {ERR_TIMEOUT, "", false, ERR_TIMEOUT, "", true, "    VM Trace Log:"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.result);
        SCOPED_TRACE(c.vm_log);
        TEMP_DIR slot("vamorin-slot");
        SCOPED_CHDIR in_slot(slot.path);
        FAKE_CLOCK clock;
        FAKE_RUNNER runner;
        FAKE_JOB_RUNTIME runtime;
        VBOX_MACHINE vm;
        vm.machine_name = vm.command_target = "tavro_test";
        // The failed start wrote its reason into the VM log after the last poll.
        vm.vm_log = "00:00:00.1 log as of the poll before the start\n";
        ASSERT_EQ(0, system("mkdir -p tavro_test/Logs"));
        ASSERT_TRUE(slot.write("tavro_test/Logs/VBox.log", std::string(c.vm_log) + "\n"));
        vm.vm_pid = c.temporary ? 777 : 0;
        vm.job.pf_host_port = 8080;
        DRIVER_STATE state;
        state.elapsed_time = 12;
        state.current_cpu_time = 3;
        testing::internal::CaptureStderr();
        JOB_ENDED ended{};
        try {
            handle_start_failure(c.result, state, vm);
            ADD_FAILURE() << "the job did not end";
        } catch (const JOB_ENDED& e) {
            ended = e;
        }
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(c.temporary, ended.temporary);
        if (c.temporary) {
            EXPECT_EQ(c.reason, ended.reason);
            EXPECT_EQ(NO_NOTICE, ended.notice);
            EXPECT_EQ(5, clock.total_slept());
            ASSERT_EQ(1u, runtime.reports.size());  // the VM's process id for the client
            EXPECT_EQ(777, runtime.reports[0].other_pid);
            EXPECT_FALSE(slot.exists("vbox_checkpoint.txt"));
            EXPECT_EQ(0, runner.count("VBoxManage"));
        } else {
            EXPECT_EQ(c.status, ended.status);
            EXPECT_EQ("12.000000 3.000000 8080 0\n", slot.read("vbox_checkpoint.txt"));
            EXPECT_EQ(c.removed ? 1 : 0, runner.count("unregistervm \"tavro_test\" --delete"));
        }
        EXPECT_NE(std::string::npos, log.find(c.note)) << log;
    }
}

namespace {

// Cut-down showvminfo answers. The VMState line is what moves the start along, and the name
// matches the machine name of a stand-alone run.
const char REGISTERED[] = "name=\"tavro_standalone\"\nVMState=\"poweroff\"\n";
const char RESTORING[] = "name=\"tavro_standalone\"\nVMState=\"restoring\"\n";
const char RUNNING[] = "name=\"tavro_standalone\"\nVMState=\"running\"\n";

// A process that stands for the VM's: alive until the test ends.
struct STAND_IN_VM_PROCESS {
    // The fork happens in the member initializer, before the constructor body, so parent and child
    // both enter the body and tell themselves apart by pid.
    pid_t pid = fork();
    STAND_IN_VM_PROCESS() {
        if (pid == 0) {
            pause();
            // _exit skips the exit handlers and stdio buffers copied from the test process. The
            // child must never return from this constructor, or it would run the tests a second
            // time.
            _exit(0);
        }
    }
    ~STAND_IN_VM_PROCESS() {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
};

// A stand-alone slot whose VM is registered already, a healthy VirtualBox, and the fakes.
struct START {
    STAND_IN_VM_PROCESS vm_process;
    TEMP_DIR slot{"vamorin-slot"};
    SCOPED_CHDIR in_slot{slot.path};
    FAKE_CLOCK clock;
    FAKE_RUNNER runner;
    FAKE_JOB_RUNTIME runtime;
    VBOX_MACHINE vm;
    APP_INIT_DATA& aid = runtime.record;  // the driver reads the runtime's record
    DRIVER_STATE state;
    std::string version = "7.0.10r158379\n";
    std::string log;

    START() {
        runtime.is_standalone = true;
        EXPECT_TRUE(slot.write("vbox_job.xml", "<vbox_job>\n</vbox_job>\n"));
        EXPECT_EQ(0, system("mkdir -p tavro_standalone/Logs"));
        set_vm_pid(vm_process.pid);
    }
    // The start begins the VM's log, which names its process; `extra` is what the VM logs
    // besides.
    void set_vm_pid(int pid, const std::string& extra = "") {
        runner.on_run = [this, pid, extra](const std::string& line) {
            if (line.find("startvm") != std::string::npos) {
                EXPECT_TRUE(slot.write("tavro_standalone/Logs/VBox.log",
                                       "Process ID: " + std::to_string(pid) + "\n" + extra));
            }
        };
    }
    // Runs the start; true with `ended` filled when it ended the job, else `returned` is set.
    bool run(JOB_ENDED& ended, int& returned) {
        runner.reply("--version", version);
        runner.reply("list hostinfo", "Processor count: 4\n");
        testing::internal::CaptureStderr();
        bool did_end = false;
        try {
            returned = start_job(state, vm, aid);
        } catch (const JOB_ENDED& e) {
            ended = e;
            did_end = true;
        }
        log = testing::internal::GetCapturedStderr();
        return did_end;
    }
    bool logged(const std::string& text) const { return log.find(text) != std::string::npos; }
};

}  // namespace

TEST(StartJob, EndingsBeforeTheVmIsTouched) {
    struct CASE {
        const char* name;
        std::function<void(START&)> setup;
        bool temporary;
        int status;          // final; for no ending, what start_job returns
        const char* reason;  // temporary
        EXIT_NOTICE notice;
        const char* line;  // expected in the log
        bool job_read;     // the job file was read
    };
    const CASE cases[] = {
        {"a version holding 4.2.6", [](START& t) { t.version = "4.2.60r93731\n"; }, true, 0,
         "Incompatible version of VirtualBox detected; please upgrade.", SHOW_NOTICE,
         " Incompatible version of VirtualBox detected. Please upgrade to a later version.\n",
         false},
        {"service account with a window",
         [](START& t) { t.aid.using_sandbox = t.aid.vbox_window = true; }, true, 0,
         "Incompatible configuration detected.", NO_NOTICE,
         " NOTE: TAVRO cannot be installed as a service and run VirtualBox in headfull mode",
         false},
        {"no host information", [](START& t) { t.runner.reply("list hostinfo", "", 1); }, true, 0,
         "Communication with VM Hypervisor failed.", NO_NOTICE,
         " Could not communicate with VM Hypervisor. Rescheduling execution for a later date.\n",
         false},
        {"no job file", [](START&) { EXPECT_EQ(0, unlink("vbox_job.xml")); }, false, ERR_FOPEN, "",
         NO_NOTICE, " can't parse job file: -108\n", false},
        {"time used up",
         [](START& t) {
             EXPECT_TRUE(t.slot.write("vbox_job.xml",
                                      "<vbox_job><job_duration>3600</job_duration></vbox_job>"));
             EXPECT_TRUE(t.slot.write("vbox_checkpoint.txt", "3601 100 0 0\n"));
         },
         false, JOB_TIME_USED_UP, "", NO_NOTICE,
         " Detected: Minimum checkpoint interval (600.000000 seconds)\n", true},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        START t;
        c.setup(t);
        JOB_ENDED ended{};
        int returned = -1;
        bool did_end = t.run(ended, returned);
        if (c.temporary) {
            ASSERT_TRUE(did_end) << t.log;
            EXPECT_TRUE(ended.temporary);
            EXPECT_EQ(c.reason, ended.reason);
            EXPECT_EQ(c.notice, ended.notice);
            EXPECT_EQ(TEMPORARY_EXIT_DELAY, ended.delay);
        } else if (did_end) {
            EXPECT_FALSE(ended.temporary);
            EXPECT_EQ(c.status, ended.status);
        } else {
            EXPECT_EQ(c.status, returned);
        }
        EXPECT_TRUE(t.logged(c.line)) << t.log;
        EXPECT_EQ(c.job_read, t.logged(" Detected: Minimum checkpoint interval")) << t.log;
        EXPECT_EQ(0, t.runner.count("showvminfo"));
        EXPECT_FALSE(t.slot.exists("vbox_checkpoint.txt") && !c.job_read);
    }
}

TEST(StartJob, WaitsUpToThreeHundredSecondsForTheVmToComeOnline) {
    struct CASE {
        int restoring_polls;  // polls that see the VM still restoring
        bool times_out;
    };
    const CASE cases[] = {{0, false}, {5, false}, {100000, true}};
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.restoring_polls);
        START t;
        t.runner.reply("showvminfo", REGISTERED, 2);  // registration test, poll before the start
        t.runner.reply("showvminfo", RESTORING, c.restoring_polls);
        t.runner.reply("showvminfo", RUNNING);
        double started = t.clock.time;
        JOB_ENDED ended{};
        int returned = -1;
        bool did_end = t.run(ended, returned);
        // The client learns the VM's process id before the wait.
        ASSERT_FALSE(t.runtime.reports.empty()) << t.log;
        EXPECT_EQ(t.vm_process.pid, t.runtime.reports[0].other_pid);
        EXPECT_TRUE(t.logged(" Reporting VM Process ID to TAVRO.\n"));
        if (c.times_out) {
            ASSERT_TRUE(did_end) << t.log;
            EXPECT_TRUE(ended.temporary);
            EXPECT_EQ("VM Hypervisor failed to enter an online state in a timely fashion.",
                      ended.reason);
            EXPECT_EQ(NO_NOTICE, ended.notice);
            EXPECT_TRUE(
                t.logged(" NOTE: VM failed to enter an online state within the timeout period.\n"))
                << t.log;
            EXPECT_TRUE(
                t.logged(":   This might be a temporary problem and so this job will be "
                         "rescheduled for another time.\n"));
            EXPECT_EQ(1, t.runner.count("controlvm \"tavro_standalone\" poweroff"));
            EXPECT_LE(started + 300, t.clock.time);
            EXPECT_FALSE(t.slot.exists("vbox_checkpoint.txt"));
            EXPECT_FALSE(t.state.preferences_pending);
        } else {
            ASSERT_FALSE(did_end) << ended.reason << t.log;
            EXPECT_EQ(0, returned);
            EXPECT_GT(started + 300, t.clock.time);
            EXPECT_EQ(0, t.runner.count("poweroff"));
            // The ports (none here) are recorded once the VM is online, and the first
            // unsuspended iteration of the loop applies the preferences.
            EXPECT_EQ("0.000000 0.000000 0 0\n", t.slot.read("vbox_checkpoint.txt"));
            EXPECT_TRUE(t.state.preferences_pending);
            EXPECT_FALSE(t.runtime.pending[REREAD_REQUEST]);  // the client's flag is the client's
        }
    }
}

TEST(StartJob, AVmThatStopsDuringTheWaitEndsAtOnceAsInTheLoop) {
    struct CASE {
        const char* name;
        const char* state;  // what the polls after the start find
        bool process_gone;
        const char* vm_log;  // what the VM logged besides its process id
        int status;          // -1: a temporary exit
        const char* line;
        int removals;
    };
    const char* memory_reason = "VM Hypervisor was unable to allocate enough memory.";
    const CASE cases[] = {
        {"crashed at boot", "aborted", false, "", 194, " VM Premature Shutdown Detected.\n", 1},
        {"guru meditation", "gurumeditation", false, "", 194, " VM Premature Shutdown Detected.\n",
         1},
        {"process gone", "starting", true, "", 194, " VM Premature Shutdown Detected.\n", 1},
        // The guest's own end, as in the loop: no duration was set.
        {"powered off", "poweroff", false, "", 0, " Virtual machine exited.\n", 1},
        // Host memory comes first, and keeps the machine and its disk for the next run.
        {"host out of memory", "aborted", false, "00:00:01.2 VERR_NO_MEMORY\n", -1,
         " NOTE: VirtualBox has failed to allocate enough memory to continue.\n", 0},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        START t;
        t.set_vm_pid(c.process_gone ? 2000000000 : t.vm_process.pid, c.vm_log);
        t.runner.reply("showvminfo", REGISTERED, 2);  // registration test, poll before the start
        t.runner.reply("showvminfo", std::string("VMState=\"") + c.state + "\"\n", 3);
        t.runner.reply("showvminfo", REGISTERED);  // after the power-off of the removal
        double started = t.clock.time;
        JOB_ENDED ended{};
        int returned = -1;
        ASSERT_TRUE(t.run(ended, returned)) << t.log;
        EXPECT_EQ(c.status == -1, ended.temporary);
        if (c.status == -1) {
            EXPECT_EQ(memory_reason, ended.reason);
        } else {
            EXPECT_EQ(c.status, ended.status);
        }
        EXPECT_LT(t.clock.time, started + 60);  // 46 s at most for the process id, then seconds
        EXPECT_TRUE(t.logged(c.line)) << t.log;
        EXPECT_EQ(c.removals, t.runner.count("unregistervm \"tavro_standalone\" --delete"));
        size_t first = t.log.find("virtualbox/vboxheadless is no longer running.");
        EXPECT_EQ(c.process_gone, first != std::string::npos) << t.log;
        if (first != std::string::npos) {
            EXPECT_EQ(std::string::npos,
                      t.log.find("virtualbox/vboxheadless is no longer running.", first + 1));
        }
    }
}

// A query that fails after a good start says nothing of the machine: it is not the poweroff it
// had before the start. Queries that keep hanging make the job unmanageable.
TEST(StartJob, FailedPollsDuringTheWaitAreStateUnknown) {
    struct CASE {
        const char* name;
        int result;  // of the three polls after the start
        bool ends;
    };
    const CASE cases[] = {
        {"failed", 0, false},
        {"hung", ERR_TIMEOUT, true},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        START t;
        t.runner.reply("showvminfo", REGISTERED, 2);  // registration test, poll before the start
        t.runner.reply("showvminfo", "VBoxManage: error: no answer (0x80004005)\n", 3, c.result);
        t.runner.reply("showvminfo", RUNNING);
        JOB_ENDED ended{};
        int returned = -1;
        bool did_end = t.run(ended, returned);
        EXPECT_EQ(0, t.runner.count("unregistervm"));
        EXPECT_EQ(0, t.runner.count("poweroff"));
        EXPECT_FALSE(t.logged("Premature Shutdown")) << t.log;
        EXPECT_EQ(c.ends, did_end) << t.log;
        if (c.ends) {
            EXPECT_TRUE(ended.temporary);
            EXPECT_EQ("VM job unmanageable, restarting later.", ended.reason);
            EXPECT_TRUE(
                t.logged(" ERROR: VM state queries hung 3 times in a row, rescheduling "
                         "task for a later time.\n"))
                << t.log;
        } else {
            EXPECT_EQ(0, returned);
        }
    }
}

TEST(StartJob, ASlotPathLongerThan255CharactersIsUsedWhole) {
    START t;
    std::string deep;
    for (int i = 0; i < 6; ++i) {
        deep += (i ? "/" : "") + std::string(60, 'a' + i);
        ASSERT_EQ(0, mkdir(deep.c_str(), 0755));
    }
    ASSERT_EQ(0, system(("cp -r vbox_job.xml tavro_standalone '" + deep + "'/").c_str()));
    SCOPED_CHDIR in_deep(deep);
    t.runner.reply("showvminfo", "VBOX_E_OBJECT_NOT_FOUND", 1);
    t.runner.reply("showvminfo", RUNNING);
    t.vm.register_only = true;
    JOB_ENDED ended{};
    int returned = -1;
    ASSERT_TRUE(t.run(ended, returned)) << t.log;
    std::string dir;
    ASSERT_TRUE(current_directory(dir));
    EXPECT_GT(dir.size(), 255u);
    EXPECT_EQ(1, t.runner.count("--basefolder \"" + dir + "\""));
    EXPECT_EQ(1, t.runner.count("--medium \"" + dir + "/vm_image.vdi\""));
}

// A temporary exit whose marker could not be written ends as a failed job: the client will not
// run it again, so its machine goes with its media. Before any machine was addressed there is
// nothing to remove.
TEST(RemoveMachineOfFailedJob, RemovesTheAddressedMachineWithItsMedia) {
    for (bool addressed : {true, false}) {
        SCOPED_TRACE(addressed);
        FAILED_START t;
        t.vm.disk_image_file = "vm_image.vdi";
        if (!addressed)
            t.vm.command_target.clear();
        testing::internal::CaptureStderr();
        remove_machine_of_failed_job(&t.vm);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(addressed ? 1 : 0, t.runner.count("unregistervm \"tavro_test\" --delete"));
        EXPECT_EQ(addressed ? 1 : 0, t.runner.count("vm_image.vdi\" --delete"));
        EXPECT_EQ(addressed, log.find(" The job ends as a failed one: removing its VM.\n") !=
                                 std::string::npos)
            << log;
    }
}
