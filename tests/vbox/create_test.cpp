#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "floppy/floppy_io.h"
#include "lib/error_numbers.h"
#include "lib/util.h"
#include "tests/vbox/vbox_fixture.h"

// One port is for the boot medium, one more comes with the ISO image, and a third is added for the
// cache disk if the ISO image is there too. The cache disk alone leaves the count at 1.
TEST(SataPortCount, CountsTheCacheDiskOnlyWithTheIsoImage) {
    struct CASE {
        bool iso, cache;
        int ports;
    };
    const CASE cases[] = {{false, false, 1}, {true, false, 2}, {true, true, 3}, {false, true, 1}};
    for (const CASE& c : cases) {
        SCOPED_TRACE(testing::Message() << c.iso << c.cache);
        EXPECT_EQ(c.ports, sata_port_count(c.iso, c.cache));
    }
}

// Reasons add up in a fixed order: missing CPU extensions, a hypervisor flag, then one check that
// depends on the client version. From 7.2.17 on, the recorded failure flag decides; for older
// clients a CPU count of "1" does, and that adds two messages.
TEST(AccelerationDecision, ChecksFeaturesHypervisorAndClientVersionInOrder) {
    const std::string no_ext =
        "Hardware acceleration CPU extensions not detected. Disabling VirtualBox hardware "
        "acceleration support.\n";
    const std::string under =
        "Running under Hypervisor. Disabling VirtualBox hardware acceleration support.\n";
    const std::string failed =
        "Hardware acceleration failed with previous execution. Disabling VirtualBox hardware "
        "acceleration support.\n";
    const std::string legacy =
        "Legacy fallback configuration detected. Disabling VirtualBox hardware acceleration "
        "support.\n";
    const std::string upgrade =
        "NOTE: Upgrading to TAVRO 7.2.16 or better may re-enable hardware acceleration.\n";
    struct CASE {
        const char* features;
        int major, minor, release;
        bool extensions_disabled;
        const char* cpus;
        bool disable;
        std::vector<std::string> reasons;
    };
    // The version is compared as a whole, not number by number: 7.3.0 and 8.0.0 count as newer
    // than 7.2.17 although their release number is 0. The "hypervisor" case shows that the checks
    // do not stop at the first hit, and that a new client with one CPU gets no legacy message.
    const CASE cases[] = {
        {"fpu vmx sse2", 7, 2, 17, false, "1", false, {}},
        {"fpu svm", 8, 0, 0, false, "4", false, {}},
        {"fpu vmx", 7, 2, 17, true, "2", true, {failed}},
        {"fpu vmx", 7, 2, 16, true, "2", false, {}},  // old client: the flag is not looked at
        {"fpu vmx", 7, 2, 16, false, "1", true, {legacy, upgrade}},
        {"fpu vmx", 7, 2, 16, false, "2", false, {}},
        {"fpu vmx", 0, 0, 0, false, "1", true, {legacy, upgrade}},  // no client version
        {"fpu vmx", 7, 3, 0, false, "1", false, {}},
        {"", 7, 2, 17, false, "2", true, {no_ext}},
        {"vmx hypervisor", 7, 2, 17, false, "2", true, {under}},
        {"hypervisor", 7, 2, 17, true, "1", true, {no_ext, under, failed}},
        {"", 0, 0, 0, false, "1", true, {no_ext, legacy, upgrade}},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(testing::Message() << c.features << " " << c.major << "." << c.minor << "."
                                        << c.release << " cpus " << c.cpus);
        ACCELERATION_FACTS facts;
        facts.p_features = c.features;
        facts.client_major = c.major;
        facts.client_minor = c.minor;
        facts.client_release = c.release;
        facts.vm_extensions_disabled = c.extensions_disabled;
        facts.cpu_count = c.cpus;
        // Starts empty for each case, because the comparison below is with the full list of
        // reasons.
        std::vector<std::string> reasons;
        EXPECT_EQ(c.disable, acceleration_must_be_disabled(facts, reasons));
        EXPECT_EQ(c.reasons, reasons);
    }
}

// A plain Linux job with two CPUs and one disk image. Tests switch on the optional parts they
// need, so a command for an optional part shows up because of the test's own setting.
struct Create : VBOX_FIXTURE {
    Create() {
        vm.job.os_name = "Linux26";
        vm.job.memory_size_mb = "512";
        vm.cpu_count = "2";
        vm.machine_description = "a job";
        vm.disk_image_file = "vm_image.vdi";
    }
    // Runs one creation and keeps its stderr text in `log`, replacing the text of the previous
    // call. A test that creates twice must therefore check the first log before the second call.
    int create() {
        testing::internal::CaptureStderr();
        int result = vm.create_machine();
        log = testing::internal::GetCapturedStderr();
        return result;
    }
    // The commands of the creation itself: those before the removal of a half-built machine,
    // which begins with its snapshot listing.
    std::vector<std::string> creation_commands() const {
        std::vector<std::string> all = commands();
        // position() gives an index into the same list, so cutting the list at that index keeps
        // just what came before the removal. With -1 nothing was removed and the list stays whole.
        int removal = position("snapshot \"tavro_test\" list");
        if (removal >= 0)
            all.resize(removal);
        return all;
    }
    std::string log;
};

TEST_F(Create, IssuesTheFixedSeriesInOrder) {
    ASSERT_EQ(0, create());
    // Compares the complete list, so an extra, missing or reordered command fails the test, not
    // just a changed one.
    EXPECT_EQ(expected_create_series("tavro_test", dir, "a job", 2, 512), commands());
    EXPECT_TRUE(contains(log, " Create VM. (tavro_test, slot#0) \n")) << log;
    EXPECT_TRUE(contains(log, " Setting Memory Size for VM. (512MB)\n")) << log;
    EXPECT_TRUE(contains(log, " Adding virtual disk drive to VM. (vm_image.vdi)\n")) << log;
}

TEST_F(Create, ASixtyFourBitGuestWithoutAccelerationStopsAfterDragAndDrop) {
    vm.job.os_name = "Ubuntu_64";
    EXPECT_EQ(ERR_INVALID_PARAM, create());
    // The refusal comes at the point where the acceleration setting would be written. The machine
    // is already registered by then, so its removal follows, and the last creation command has to
    // be looked up in the shortened list.
    EXPECT_TRUE(contains(creation_commands().back(), "--draganddrop disabled"));
    EXPECT_EQ(-1, position("--hwvirtex"));
    EXPECT_TRUE(contains(log,
                         " ERROR: Invalid configuration.  VM type requires acceleration but "
                         "the current configuration cannot support it.\n"));
}

TEST_F(Create, OldVirtualBoxGetsNoBandwidthGroup) {
    vm.virtualbox_version = "4.2.0";
    ASSERT_EQ(0, create());
    EXPECT_EQ(-1, position("bandwidthctl"));
}

TEST_F(Create, DiskLayoutFollowsTheControllerAndImageSettings) {
    struct CASE {
        const char* type;
        bool iso, cache;
        const char* controller_tail;     // end of the storagectl command
        std::vector<std::string> media;  // attached files, in order
    };
    // With the ISO image on, it takes the place of the disk image, and the cache disk joins it if
    // enabled. Without it, the disk image is attached and the cache setting is ignored, as in the
    // second case. The port count is given for "sata" and "SATA" only; "Sata" gets a controller
    // without one.
    const CASE cases[] = {
        {"sata", true, true, "--hostiocache off --sataportcount 3", {"ctx.iso", "cache.vdi"}},
        {"SATA", false, true, "--hostiocache off --sataportcount 1", {"vm_image.vdi"}},
        {"sata", true, false, "--hostiocache off --sataportcount 2", {"ctx.iso"}},
        {"ide", true, true, "--hostiocache off ", {"ctx.iso", "cache.vdi"}},
        {"Sata", false, false, "--hostiocache off ", {"vm_image.vdi"}},  // exact words only
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(testing::Message() << c.type << c.iso << c.cache);
        runner.lines.clear();
        vm.job.vm_disk_controller_type = c.type;
        vm.job.enable_isocontextualization = c.iso;
        vm.job.enable_cache_disk = c.cache;
        vm.iso_image_file = "ctx.iso";
        vm.cache_disk_file = "cache.vdi";
        ASSERT_EQ(0, create());
        int at = position("storagectl");
        ASSERT_GE(at, 0);
        const std::string controller = commands()[at];
        const std::string tail = c.controller_tail;
        // Comparing the end of the command, trailing space included, also proves that no port
        // count follows "--hostiocache off " in the last two cases.
        EXPECT_EQ(tail, controller.substr(controller.size() - tail.size())) << controller;
        std::vector<std::string> media;
        for (const std::string& command : commands()) {
            if (command.compare(0, 13, "storageattach") != 0)
                continue;
            size_t at_medium = command.find("--medium \"" + dir + "/");
            ASSERT_NE(std::string::npos, at_medium) << command;
            // The text --medium " is 10 characters long and the slash after the directory is one
            // more, so `from` is the first character of the file name. With a directory of 4
            // characters it is at_medium + 15. The name then runs up to the last quote in the
            // command.
            size_t from = at_medium + 11 + dir.size();
            media.push_back(command.substr(from, command.rfind('"') - from));
        }
        EXPECT_EQ(c.media, media);
        if (c.iso) {
            EXPECT_TRUE(
                contains(commands()[position("ctx.iso")], "--port 1 --device 0 --type dvddrive"));
        }
    }
}

TEST_F(Create, PortForwardingOnlyWithNetworkAndAFreeHostPort) {
    // A guest port alone is not enough. The network is still off, so no rule is written and the
    // host port stays 0.
    vm.job.pf_guest_port = 8080;
    ASSERT_EQ(0, create());
    EXPECT_EQ(-1, position("--natpf1"));
    EXPECT_EQ(0, vm.job.pf_host_port);

    runner.lines.clear();
    vm.job.enable_network = true;
    ASSERT_EQ(0, create());
    // The job came in with host port 0, so a free port was chosen and stored back in the job,
    // where the rest of the program can read it.
    EXPECT_NE(0, vm.job.pf_host_port);
    int cable = position("--cableconnected1 on ");
    int rule = position("--natpf1");
    ASSERT_GE(cable, 0);
    // The forwarding rule comes after the cable command. The two commas in a row in the rule are
    // an empty guest address.
    ASSERT_GT(rule, cable);
    EXPECT_EQ("modifyvm \"tavro_test\" --natpf1 \"vamorin,tcp,127.0.0.1," +
                  std::to_string(vm.job.pf_host_port) + ",,8080\" ",
              commands()[rule]);
    EXPECT_FALSE(vm.network_suspended);
}

TEST_F(Create, RemoteDesktopListensOnLoopbackWhenTheExtensionPackIsThere) {
    vm.job.enable_remotedesktop = true;
    // A missing extension pack is no failure: the creation succeeds without remote desktop, the
    // port stays 0 and the log says why.
    ASSERT_EQ(0, create());
    EXPECT_EQ(-1, position("--vrde on"));
    EXPECT_EQ(0, vm.remote_desktop_port);
    EXPECT_TRUE(
        contains(log, " Required extension pack not installed, remote desktop not enabled.\n"));

    runner.lines.clear();
    // The reply now lists the extension pack, and the same job gets its remote desktop on a chosen
    // port, bound to 127.0.0.1.
    runner.reply("list extpacks", "Oracle VM VirtualBox Extension Pack\nVBoxVRDP\n");
    ASSERT_EQ(0, create());
    EXPECT_NE(0, vm.remote_desktop_port);
    int at = position("--vrde on");
    ASSERT_GE(at, 0);
    EXPECT_EQ(
        "modifyvm \"tavro_test\" --vrde on --vrdeextpack default --vrdeauthlibrary default "
        "--vrdeauthtype null --vrdeport " +
            std::to_string(vm.remote_desktop_port) + " --vrdeaddress 127.0.0.1 ",
        commands()[at]);
}

TEST_F(Create, SharedFolderIsTheLastStepAndItsFailureIsTheResult) {
    vm.job.enable_shared_directory = true;
    runner.reply("sharedfolder", "error (0x80004005)");
    EXPECT_EQ(static_cast<int>(0x80004005u), create());
    // Nothing in the creation comes after the shared folder, so its error code is the result of
    // the whole call. The removal that follows the failure is left out by creation_commands().
    EXPECT_EQ("sharedfolder add \"tavro_test\" --name \"shared\" --hostpath \"" + dir + "/shared\"",
              creation_commands().back());
}

TEST_F(Create, AbortingStepsEndTheCreationOptionalOnesDoNot) {
    // Two steps fail in the same run. USB is optional and is passed over, while the memory size is
    // required and ends the creation with its error code.
    runner.reply("--usb off", "error (0x80004005)");
    runner.reply("--memory", "error (0x80004005)");
    EXPECT_EQ(static_cast<int>(0x80004005u), create());
    EXPECT_TRUE(contains(creation_commands().back(), "--memory 512"));
    EXPECT_EQ(6, runner.count("--memory"));  // retried five times

    // Drops the second rule, the one for --memory, and keeps the failing USB command. The creation
    // now succeeds, and the USB command is seen once, so an optional step is not retried.
    runner.rules.erase(runner.rules.begin() + 1);
    runner.lines.clear();
    EXPECT_EQ(0, create());
    EXPECT_EQ(1, runner.count("--usb off"));
}

TEST_F(Create, AFailureAfterRegistrationLeavesAHalfBuiltMachineForOneRemoval) {
    struct CASE {
        const char* failing;  // the command that fails; nullptr: the 64-bit guest's refusal
        bool registered;      // the failure comes after createvm --register
    };
    const CASE cases[] = {
        {"createvm", false},
        {"--memory", true},
        {"--add \"ide\"", true},
        {"bandwidthctl \"tavro_test\" add", true},
        {"--nicbandwidthgroup1", true},
        {nullptr, true},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.failing ? c.failing : "64-bit");
        runner.rules.clear();
        runner.lines.clear();
        vm.half_built = false;
        vm.job.enable_floppyio = true;
        vm.floppy_image_file = "vm_floppy.img";
        vm.job.os_name = c.failing ? "Linux26" : "Ubuntu_64";
        if (c.failing)
            runner.reply(c.failing, "error (0x80004005)");
        EXPECT_NE(0, create());
        // The creation removes nothing itself: whoever decides the ending removes the machine
        // once, with its media or without them.
        EXPECT_EQ(-1, position("unregistervm"));
        EXPECT_EQ(c.registered, vm.half_built);
        runner.lines.clear();
        testing::internal::CaptureStderr();
        EXPECT_EQ(0, vm.remove_half_built());
        log = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(vm.half_built);
        int unregister = position("unregistervm \"tavro_test\" --delete ");
        if (!c.registered) {
            EXPECT_EQ(-1, unregister);
            EXPECT_FALSE(contains(log, "Removing the partly created VM"));
            continue;
        }
        EXPECT_TRUE(contains(
            log, " Removing the partly created VM, so that the next run creates it afresh.\n"))
            << log;
        // The disks are detached first, so that the deletion of the machine's files spares
        // them, and their media are closed without being deleted.
        int detach = position("storagectl \"tavro_test\" --name \"Hard Disk Controller\" --remove");
        EXPECT_GE(detach, 0);
        EXPECT_GT(unregister, detach);
        EXPECT_GT(position("closemedium disk \"" + dir + "/vm_image.vdi\" "), unregister);
        EXPECT_GT(position("closemedium floppy"), unregister);
        for (const std::string& command : commands()) {
            if (command.compare(0, 11, "closemedium") == 0) {
                EXPECT_FALSE(contains(command, "--delete")) << command;
            }
        }
        EXPECT_EQ(0, vm.remove_half_built());  // once only
    }
}

TEST_F(Create, AJobsBusyForwardingPortIsKeptWithAWarning) {
    vm.job.enable_network = true;
    vm.job.pf_guest_port = 80;
    int fd = -1;
    ASSERT_EQ(0, open_stream_socket(AF_INET, fd));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
    ASSERT_EQ(0, listen(fd, 1));
    socklen_t len = sizeof(addr);
    ASSERT_EQ(0, getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len));
    int busy = ntohs(addr.sin_port);

    vm.job.pf_host_port = busy;
    ASSERT_EQ(0, create());
    EXPECT_EQ(busy, vm.job.pf_host_port);
    EXPECT_GE(position("--natpf1 \"vamorin,tcp,127.0.0.1," + std::to_string(busy) + ",,80\" "), 0);
    const std::string warning =
        " WARNING: Forwarding port " + std::to_string(busy) + " cannot be bound on 127.0.0.1";
    EXPECT_TRUE(contains(log, warning)) << log;

    close_socket(fd);  // free again: no warning
    runner.lines.clear();
    ASSERT_EQ(0, create());
    EXPECT_FALSE(contains(log, "WARNING: Forwarding port")) << log;
}

TEST_F(Create, FloppyImageIsMadeAndAttached) {
    vm.job.enable_floppyio = true;
    vm.floppy_image_file = "vm_floppy.img";
    ASSERT_EQ(0, create());
    ASSERT_TRUE(vm.floppy);
    EXPECT_EQ(28672u, slot.read("vm_floppy.img").size());
    // The controller has to exist before the image can be attached to it, so its command must come
    // first.
    int controller = position("--name \"Floppy Controller\" --add floppy ");
    int drive = position("--storagectl \"Floppy Controller\" --port 0 --device 0 --medium \"" +
                         dir + "/vm_floppy.img\" ");
    EXPECT_GE(controller, 0);
    EXPECT_GT(drive, controller);

    vm.floppy.reset();
    // The folder on this path does not exist, so the image file cannot be written. Unlike a
    // missing extension pack, this ends the creation.
    vm.floppy_image_file = "missing/dir/vm_floppy.img";
    EXPECT_EQ(ERR_FWRITE, create());
    EXPECT_TRUE(contains(log, " Creating virtual floppy image failed.\n")) << log;
}

TEST_F(Create, ReadsSlotClientVersionAndCpuFeaturesFromTheHostFacts) {
    vm.init_data.slot = 3;
    vm.init_data.major_version = 7;
    vm.init_data.minor_version = 2;
    vm.init_data.release = 17;
    vm.init_data.p_features = "fpu vmx sse2";
    vm.job.os_name = "Ubuntu_64";
    // With one CPU the result depends on the client version too: had 7.2.17 not been passed on,
    // the legacy check would turn acceleration off and the 64-bit guest would be refused.
    vm.cpu_count = "1";
    EXPECT_EQ(0, create()) << log;  // acceleration is there: a 64-bit guest is fine
    EXPECT_TRUE(contains(log, " Create VM. (tavro_test, slot#3) \n")) << log;
    EXPECT_EQ(-1, position("--hwvirtex off"));

    runner.lines.clear();
    // Just the failure flag changes between the two runs. It is enough to turn acceleration off,
    // and the 64-bit guest is then refused.
    vm.init_data.vm_extensions_disabled = true;  // a newer client saw it fail before
    EXPECT_EQ(ERR_INVALID_PARAM, create());
    EXPECT_TRUE(contains(log, " Hardware acceleration failed with previous execution.")) << log;
}

struct PrepareAndStart : VBOX_FIXTURE {
    PrepareAndStart() {
        vm.command_target.clear();
        vm.job.os_name = "Linux26";
        vm.cpu_count = "1";
        vm.job.memory_size_mb = "256";
        vm.disk_image_file = "vm_image.vdi";
        runner.reply("showvminfo \"tavro_test\" --machinereadable", "VBOX_E_OBJECT_NOT_FOUND", 1);
        mkdir("tavro_test", 0755);
        mkdir("tavro_test/Logs", 0755);
    }
    int run(START_FROM from) {
        testing::internal::CaptureStderr();
        int result = vm.prepare_and_start(from);
        log = testing::internal::GetCapturedStderr();
        return result;
    }
    std::string log;
};

TEST_F(PrepareAndStart, ASettingsFileIsRegisteredNotRecreated) {
    slot.write("tavro_test/tavro_test.vbox", "settings");
    vm.register_only = true;
    EXPECT_EQ(ERR_FOPEN, run(START_AS_IS));
    EXPECT_EQ((std::vector<std::string>{
                  "showvminfo \"tavro_test\" --machinereadable ",
                  "registervm \"" + dir + "/tavro_test/tavro_test.vbox\" ",
              }),
              commands());
}

TEST_F(PrepareAndStart, AStaleMachineHoldingTheDiskIsRemovedBeforeCreation) {
    runner.reply("showhdinfo", "In use by VMs: old (UUID: 1234-abcd)\n");
    vm.register_only = true;
    EXPECT_EQ(ERR_FOPEN, run(START_AS_IS));
    int unregister = position("unregistervm \"1234-abcd\" --delete ");
    int create = position("createvm");
    EXPECT_GE(unregister, 0);
    EXPECT_GT(create, unregister);
    for (const std::string& command : commands()) {  // media of the stale machine are kept
        if (command.compare(0, 11, "closemedium") == 0) {
            EXPECT_FALSE(contains(command, "--delete"));
        }
    }
    EXPECT_GE(position("closemedium disk \"" + dir + "/vm_image.vdi\" "), 0);
    EXPECT_EQ(-1, position("startvm"));
    EXPECT_EQ("tavro_test", vm.command_target);
}

TEST_F(PrepareAndStart, ARunningMachineIsPoweredOffBeforeRestoreAndStart) {
    runner.rules.clear();
    runner.reply("showvminfo", "name=\"tavro_test\"\nVMState=\"running\"\n", 2);
    runner.reply("showvminfo", "name=\"tavro_test\"\nVMState=\"poweroff\"\n");
    runner.on_run = [&](const std::string& line) {
        if (contains(line, "startvm"))
            slot.write("tavro_test/Logs/VBox.log", "00:00:00.1 Process ID: 4242\n");
    };
    EXPECT_EQ(0, run(START_FROM_SNAPSHOT));
    int off = position("controlvm \"tavro_test\" poweroff");
    int restore = position("snapshot \"tavro_test\" restorecurrent ");
    int start = position("startvm \"tavro_test\" --type headless");
    EXPECT_GE(off, 0);
    EXPECT_GT(restore, off);
    EXPECT_GT(start, restore);
    EXPECT_EQ(4242, vm.vm_pid);
}

TEST_F(PrepareAndStart, RegistrationTimeoutMeansTheEnvironmentNeedsCleaning) {
    runner.rules.clear();
    runner.reply("showvminfo", "(0xffffff4a)");
    EXPECT_EQ(VBOX_RESULT_ENVIRONMENT_UNCLEAN, run(START_AS_IS));
    EXPECT_EQ(1u, runner.lines.size());
}

// A command of the start that hangs, and a creation that finds the disk full, are causes of their
// own for the start-failure rules: both are temporary, unlike the step's failure code would be.
TEST_F(PrepareAndStart, AHungCommandOrAFullDiskIsItsOwnResult) {
    struct CASE {
        const char* name;
        const char* command;
        const char* output;
        int result;  // of the run
        int expected;
        bool half_built;
    };
    const CASE cases[] = {
        {"probe of the disk", "showhdinfo", "", ERR_TIMEOUT, VBOX_RESULT_COMMAND_HUNG, false},
        {"createvm", "createvm", "", ERR_TIMEOUT, VBOX_RESULT_COMMAND_HUNG, false},
        {"a creation step", "--memory", "", ERR_TIMEOUT, VBOX_RESULT_COMMAND_HUNG, true},
        {"the start", "startvm", "", ERR_TIMEOUT, VBOX_RESULT_COMMAND_HUNG, false},
        {"disk full", "--boot1",
         "VBoxManage: error: Could not save the settings file (VERR_DISK_FULL)\n"
         "VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005)\n",
         0, VBOX_RESULT_DISK_FULL, true},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        runner.rules.clear();
        runner.lines.clear();
        vm.half_built = vm.disk_full = false;
        runner.reply(c.command, c.output, c.result ? 1 : -1, c.result);
        runner.reply("showvminfo \"tavro_test\" --machinereadable", "VBOX_E_OBJECT_NOT_FOUND", 1);
        runner.reply("showhdinfo", "VBOX_E_OBJECT_NOT_FOUND (0x80bb0001)\n", 1);
        EXPECT_EQ(c.expected, run(START_AS_IS)) << log;
        EXPECT_EQ(c.half_built, vm.half_built);
        if (c.result == ERR_TIMEOUT) {
            EXPECT_EQ(1, runner.count(c.command));  // a hung command is not run again
        }
        EXPECT_EQ(-1, position("unregistervm"));
    }
}
