#include "driver/start.h"

#include <gtest/gtest.h>

#include <string>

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
        double ncpus, nthreads;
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
        vm.enable_floppyio = true;
        APP_INIT_DATA aid;
        snprintf(aid.result_name, sizeof(aid.result_name), "%s", "sim_wu_0");
        aid.slot = 2;
        aid.ncpus = c.ncpus;
        set_machine_names(vm, aid, c.standalone, c.nthreads, c.vmimage);
        EXPECT_EQ(c.machine, vm.machine_name);
        EXPECT_EQ(c.standalone ? "standalone" : "sim_wu_0", vm.machine_description);
        EXPECT_EQ(c.disk, vm.disk_image_file);
        EXPECT_EQ(c.floppy, vm.floppy_image_file);
        EXPECT_EQ(c.cpus, vm.cpu_count);
        EXPECT_EQ("", vm.cache_disk_file + vm.iso_image_file);
    }
}

TEST(SetMachineNames, OptionalMediaOnlyWhenTheJobAsksForThem) {
    VBOX_MACHINE vm;
    vm.enable_cache_disk = vm.enable_isocontextualization = true;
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
        SCOPED_CHDIR in_slot(slot.path);
        if (c.contents) {
            ASSERT_TRUE(slot.write("vbox_checkpoint.txt", c.contents));
        }
        VBOX_MACHINE vm;
        vm.pf_host_port = c.job_host_port;
        vm.remote_desktop_port = 4000;
        DRIVER_STATE state;
        state.elapsed_time = 9;
        restore_run_state(state, vm);
        EXPECT_EQ(c.elapsed, state.elapsed_time);
        EXPECT_EQ(c.cpu, state.starting_cpu_time);
        EXPECT_EQ(c.cpu, state.current_cpu_time);
        EXPECT_EQ(c.cpu, state.last_checkpoint_mark);
        EXPECT_EQ(c.host_port, vm.pf_host_port);
        EXPECT_EQ(c.desktop_port, vm.remote_desktop_port);
    }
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
        vm.pf_host_port = 8080;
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
            EXPECT_FALSE(ended.notice);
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

TEST(HandleStartFailure, GoesOnWhenTheTemporaryExitCannotWriteItsMarker) {
    TEMP_DIR slot("vamorin-slot");
    SCOPED_CHDIR in_slot(slot.path);
    FAKE_CLOCK clock;
    FAKE_RUNNER runner;
    FAKE_JOB_RUNTIME runtime;
    runtime.temporary_marker_fails = true;
    VBOX_MACHINE vm;
    DRIVER_STATE state;
    testing::internal::CaptureStderr();
    handle_start_failure(VBOX_RESULT_SESSION_LOCKED, state, vm);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(5, clock.total_slept());
}
