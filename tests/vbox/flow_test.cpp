// The controller against the VBoxManage stand-in: real command lines through the real shell, a
// real VirtualBox home in a fresh directory and a real (detached) VM process.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <sstream>

#include "lib/clock.h"
#include "lib/error_numbers.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"
#include "tests/vbox/vbox_fixture.h"
#include "vbox/vbm_popen.h"
#include "vbox/vbox_machine.h"

#ifndef VBOX_SIM_BIN_DIR
#error "VBOX_SIM_BIN_DIR must name the directory of the VBoxManage stand-in"
#endif

namespace {

// A final newline adds no empty last line, and an empty text gives an empty list, so loops over a
// query without results do nothing.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Sets an environment variable for the fixture's lifetime.
struct SCOPED_ENV {
    std::string name, old;
    // Tells a variable that was unset from one that was set to an empty text, so that the
    // destructor can bring back the exact earlier state.
    bool was_set;
    SCOPED_ENV(const char* n, const std::string& value) : name(n) {
        // The old value is copied before setenv() runs, because that call may change the storage
        // `v` points to.
        const char* v = getenv(n);
        was_set = v != nullptr;
        if (v)
            old = v;
        setenv(n, value.c_str(), 1);
    }
    ~SCOPED_ENV() {
        if (was_set) {
            setenv(name.c_str(), old.c_str(), 1);
        } else {
            unsetenv(name.c_str());
        }
    }
};

struct Flow : ::testing::Test {
    TEMP_DIR slot{"vbox-flow"};
    SCOPED_CHDIR in_slot{slot.path};
    SCOPED_ENV path{"PATH",
                    std::string(VBOX_SIM_BIN_DIR) + ":" + (getenv("PATH") ? getenv("PATH") : "")};
    SCOPED_ENV home{"VBOX_USER_HOME", slot.path + "/vbhome"};
    std::string dir;

    Flow() {
        mkdir((slot.path + "/vbhome").c_str(), 0755);
        current_directory(dir);
        slot.write("vm_image.vdi", "guest-script 1\nlog guest up\n");
    }

    // A test that stops half-way must not leave a VM process running.
    ~Flow() override {
        for (const std::string& line : lines_of(query("list runningvms", {}))) {
            // Takes the name from between the first two quotes. In a line that begins with
            // "tavro_flow", the quotes are at 0 and 11, so substr(1, 10) gives the bare name.
            // Lines without two quotes are passed over.
            size_t open = line.find('"');
            size_t close = line.find('"', open + 1);
            if (open == std::string::npos || close == std::string::npos)
                continue;
            query("controlvm %q poweroff", {line.substr(open + 1, close - open - 1)});
        }
    }

    // A controller set up as the driver sets it up for a plain job.
    std::unique_ptr<VBOX_MACHINE> machine(const std::string& name) {
        std::unique_ptr<VBOX_MACHINE> vm(new VBOX_MACHINE());
        vm->machine_name = name;
        vm->machine_description = "flow test";
        vm->job.os_name = "Linux26";
        vm->job.memory_size_mb = "256";
        vm->cpu_count = "1";
        vm->disk_image_file = "vm_image.vdi";
        // Only one stderr capture can be open at a time, so tests must call machine() before they
        // start their own.
        testing::internal::CaptureStderr();
        int retval = vm->prepare_environment();
        std::string log = testing::internal::GetCapturedStderr();
        // An EXPECT, because the ASSERT macros return without a value and cannot be used in a
        // function that returns one.
        EXPECT_EQ(0, retval) << log;
        return vm;
    }

    // One VBoxManage run outside the controller, for looking at the stand-in's state.
    std::string query(const char* pattern, std::initializer_list<std::string> values) {
        // The pattern's values go through the same quoting as the controller's own commands, and
        // the run sees the same machines because the VirtualBox home comes from the environment.
        std::string output;
        run_vboxmanage_once("VBoxManage -q " + vbm_command(pattern, values), output);
        return output;
    }

    // Polls until `done` holds or 30 s pass.
    template <typename DONE>
    bool wait_for(VBOX_MACHINE& vm, DONE done) {
        double limit = now_seconds() + 30;
        while (now_seconds() < limit) {
            vm.poll_state(STATE_CHANGES_UNLOGGED);
            if (done())
                return true;
            sleep_seconds(0.2);
        }
        return false;
    }

    // The replay lines from the first that contains `from`, without the "VBoxManage -q " head.
    std::vector<std::string> replay_from(const std::string& from) {
        std::vector<std::string> out;
        bool on = false;
        for (std::string line : lines_of(slot.read("vbox_replay.txt"))) {
            // The search uses the full line, before its head is cut off. Once it has matched, `on`
            // stays set, so the list runs to the end of the file and an unexpected late command
            // shows up in a comparison.
            if (contains(line, from))
                on = true;
            if (!on)
                continue;
            if (line.compare(0, 14, "VBoxManage -q ") == 0)
                line.erase(0, 14);
            out.push_back(line);
        }
        return out;
    }
};

}  // namespace

TEST_F(Flow, FreshMachineLivesAndIsRemovedWithItsMedia) {
    std::unique_ptr<VBOX_MACHINE> vm = machine("tavro_flow");
    testing::internal::CaptureStderr();
    std::string message;
    bool healthy = vm->check_hypervisor_health(message);
    int started = vm->prepare_and_start(START_AS_IS);
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(healthy) << message;
    ASSERT_EQ(0, started) << log;
    EXPECT_NE(0, vm->vm_pid);

    std::vector<std::string> expected =
        expected_create_series("tavro_flow", dir, "flow test", 1, 256);
    expected.push_back(
        "startvm \"tavro_flow\" --type headless");  // the state query before it leaves no trace
    std::vector<std::string> series = replay_from("createvm");
    EXPECT_EQ(expected, series);

    ASSERT_TRUE(wait_for(*vm, [&] { return vm->online && !vm->suspended; }));
    EXPECT_TRUE(contains(vm->vm_log, "Guest Log: guest up")) << vm->vm_log;

    testing::internal::CaptureStderr();
    EXPECT_EQ(0, vm->pause());
    vm->poll_state(STATE_CHANGES_UNLOGGED);
    EXPECT_TRUE(vm->online);
    EXPECT_TRUE(vm->suspended);
    EXPECT_EQ(0, vm->resume());
    vm->poll_state(STATE_CHANGES_UNLOGGED);
    EXPECT_FALSE(vm->suspended);

    EXPECT_EQ(0, vm->take_checkpoint_snapshot(100.5));
    EXPECT_EQ(0, vm->take_checkpoint_snapshot(200));
    log = testing::internal::GetCapturedStderr();
    std::string listing = query("snapshot %q list ", {"tavro_flow"});
    EXPECT_TRUE(contains(listing, "tavro_200")) << listing;
    EXPECT_FALSE(contains(listing, "tavro_100")) << listing;
    EXPECT_EQ(listing.find("(UUID: "), listing.rfind("(UUID: ")) << listing;  // exactly one

    // A restarted job finds its machine registered, rolls it back and starts it again.
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, vm->power_off());
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(vm->online);
    std::unique_ptr<VBOX_MACHINE> again = machine("tavro_flow");
    testing::internal::CaptureStderr();
    int restarted = again->prepare_and_start(START_FROM_SNAPSHOT);
    log = testing::internal::GetCapturedStderr();
    ASSERT_EQ(0, restarted) << log;
    EXPECT_TRUE(contains(log, " Restore completed.\n")) << log;
    int creations = 0, restores = 0;
    for (const std::string& line : lines_of(slot.read("vbox_replay.txt"))) {
        creations += contains(line, " createvm ");
        restores += contains(line, " snapshot \"tavro_flow\" restorecurrent ");
    }
    EXPECT_EQ(1, creations);
    EXPECT_EQ(1, restores);
    ASSERT_TRUE(wait_for(*again, [&] { return again->online; }));
    vm = std::move(again);

    testing::internal::CaptureStderr();
    EXPECT_EQ(0, vm->power_off());
    vm->remove_machine(DELETE_MEDIA);
    log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(vm->online);
    EXPECT_FALSE(contains(query("list vms", {}), "tavro_flow"));
    EXPECT_FALSE(contains(query("list hdds", {}), "vm_image.vdi"));
    EXPECT_FALSE(slot.exists("vm_image.vdi"));
    EXPECT_FALSE(slot.exists("tavro_flow/tavro_flow.vbox"));
}

TEST_F(Flow, SettingsLeftByAnEarlierRunAreRegisteredNotRecreated) {
    std::unique_ptr<VBOX_MACHINE> first = machine("tavro_again");
    testing::internal::CaptureStderr();
    int created = first->create_machine();
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_EQ(0, created) << log;
    query("unregistervm %q ", {"tavro_again"});  // an earlier client lost the registration
    ASSERT_FALSE(contains(query("list vms", {}), "tavro_again"));
    ASSERT_TRUE(slot.exists("tavro_again/tavro_again.vbox"));
    remove("vbox_replay.txt");

    std::unique_ptr<VBOX_MACHINE> second = machine("tavro_again");
    second->register_only = true;
    testing::internal::CaptureStderr();
    EXPECT_EQ(ERR_FOPEN, second->prepare_and_start(START_AS_IS));
    log = testing::internal::GetCapturedStderr();
    std::string replay = slot.read("vbox_replay.txt");
    EXPECT_TRUE(contains(replay, "registervm \"" + dir + "/tavro_again/tavro_again.vbox\" "))
        << replay;
    EXPECT_FALSE(contains(replay, "createvm")) << replay;
    EXPECT_FALSE(contains(replay, "modifyvm")) << replay;
    EXPECT_TRUE(contains(query("list vms", {}), "tavro_again"));
}

TEST_F(Flow, AStaleMachineHoldingTheDiskIsRemovedFirst) {
    std::unique_ptr<VBOX_MACHINE> old_run = machine("tavro_old");
    testing::internal::CaptureStderr();
    int created = old_run->create_machine();
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_EQ(0, created) << log;

    std::unique_ptr<VBOX_MACHINE> vm = machine("tavro_new");
    vm->register_only = true;
    testing::internal::CaptureStderr();
    EXPECT_EQ(ERR_FOPEN, vm->prepare_and_start(START_AS_IS));
    log = testing::internal::GetCapturedStderr();
    std::string vms = query("list vms", {});
    EXPECT_FALSE(contains(vms, "tavro_old")) << vms;
    EXPECT_TRUE(contains(vms, "tavro_new")) << vms;
    EXPECT_TRUE(slot.exists("vm_image.vdi"));  // the stale machine's media stay on disk
    std::vector<std::string> series = replay_from("showhdinfo");
    ASSERT_FALSE(series.empty());
    bool unregistered_by_uuid = false;
    for (const std::string& line : series) {
        if (line.compare(0, 13, "unregistervm ") == 0 && !contains(line, "tavro_old")) {
            unregistered_by_uuid = true;
        }
    }
    EXPECT_TRUE(unregistered_by_uuid) << slot.read("vbox_replay.txt");
}

TEST_F(Flow, TransientFailuresAreRetriedAndReported) {
    std::unique_ptr<VBOX_MACHINE> vm = machine("tavro_retry");
    slot.write("vbhome/faults.txt",
               "3 | list hostinfo | session-lock\n"
               "6 | showvminfo * | service-down\n");
    FAKE_CLOCK clock;
    std::string message;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(vm->check_hypervisor_health(message)) << message;
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ((std::vector<double>{1, 2, 4}), clock.sleeps);

    clock.sleeps.clear();
    std::string command = vbm_command("showvminfo %q --machinereadable ", {"tavro_retry"});
    std::string output;
    testing::internal::CaptureStderr();
    // The stand-in speaks as on Linux: NS_ERROR_FACTORY_NOT_REGISTERED, retried all the same.
    EXPECT_EQ(VBOX_RESULT_FACTORY_NOT_REGISTERED, vbm_popen(command, output, "VM state", VBM_ALL));
    log = testing::internal::GetCapturedStderr();
    EXPECT_EQ((std::vector<double>{1, 2, 4, 8, 16}), clock.sleeps);
    EXPECT_TRUE(contains(log, " Error in VM state for VM: -2147221164\n")) << log;
    EXPECT_TRUE(contains(output,
                         "\nNotes:\n\nUnable to communicate with VirtualBox.  VirtualBox "
                         "may need to\nbe reinstalled.\n\n"))
        << output;
    int hostinfo = 0, showvminfo = 0;
    for (const std::string& line : lines_of(slot.read("vbox_replay.txt"))) {
        hostinfo += contains(line, "list hostinfo");
        showvminfo += contains(line, "showvminfo");
    }
    EXPECT_EQ(4, hostinfo);
    EXPECT_EQ(6, showvminfo);
}

// Each odd value goes into one field of an otherwise plain job; the stand-in's answer (an error
// message quoting the argument, or the stored setting) shows what arrived, and nothing may run.
TEST_F(Flow, ShellMetacharactersArriveAsLiteralArguments) {
    enum FIELD { OS_NAME, CONTROLLER_TYPE, CONTROLLER_MODEL, DESCRIPTION, DISK_FILE };
    struct CASE {
        FIELD field;
        std::string value;
        const char* seen_as;  // how the stand-in shows the value, %s for the value
    };
    // The values hold quotes, command substitutions, semicolons, a line break and a backslash at
    // the very end, which could swallow a closing quote. Each command hidden in them would create
    // its own file, ran1 to ran9, so a leftover file tells which one ran.
    const CASE cases[] = {
        {OS_NAME, "Linux26\"; touch ran1; echo \"", "Guest OS type '%s' is invalid"},
        {CONTROLLER_TYPE, "ide$(touch ran2)", "Invalid --add argument '%s'"},
        {CONTROLLER_MODEL, "PIIX4`touch ran3`;touch ran4", "Invalid --controller argument '%s'"},
        {DESCRIPTION, "line one\nline `touch ran5` $(touch ran6) 'q' \\ ; touch ran7\\",
         "description=\"%s\""},
        {DISK_FILE, "disk $(touch ran8) `touch ran9`;\"x\" \\.vdi", "%s"},
    };
    FAKE_CLOCK clock;  // the refused commands are retried; their sleeps need not be waited for
    int n = 0;
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.value);
        // Each case gets its own machine name, so a machine left by an earlier case cannot get in
        // the way.
        std::string name = "tavro_meta" + std::to_string(n++);
        std::unique_ptr<VBOX_MACHINE> vm = machine(name);
        switch (c.field) {
            case OS_NAME:
                vm->job.os_name = c.value;
                break;
            case CONTROLLER_TYPE:
                vm->job.vm_disk_controller_type = c.value;
                break;
            case CONTROLLER_MODEL:
                vm->job.vm_disk_controller_model = c.value;
                break;
            case DESCRIPTION:
                vm->machine_description = c.value;
                break;
            case DISK_FILE:
                vm->disk_image_file = c.value;
                // The image must exist under its odd name before it can be attached. It is written
                // directly, without a shell.
                slot.write(c.value, "guest-script 1\n");
                break;
        }
        // The trace must hold this case's commands alone, or an answer from an earlier case could
        // satisfy the check.
        remove("vbox_trace.txt");
        testing::internal::CaptureStderr();
        vm->create_machine();
        testing::internal::GetCapturedStderr();

        std::string seen = c.seen_as;
        // Puts the value in place of %s. A disk file is listed with its full path, so the
        // directory goes in front of it.
        seen.replace(seen.find("%s"), 2, c.field == DISK_FILE ? dir + "/" + c.value : c.value);
        std::string answer = slot.read("vbox_trace.txt");
        // A description or a disk name is accepted, so no error message quotes it. The stored
        // setting or the list of disks is read instead of the trace.
        if (c.field == DESCRIPTION)
            answer = query("showvminfo %q --machinereadable ", {name});
        if (c.field == DISK_FILE)
            answer = query("list hdds", {});
        EXPECT_TRUE(contains(answer, seen)) << answer;
    }
    // Checked once after all the cases. The hidden commands use relative names, so their files
    // would turn up in the slot directory.
    for (int i = 1; i <= 9; ++i) {
        EXPECT_FALSE(slot.exists("ran" + std::to_string(i))) << i;
    }
}
