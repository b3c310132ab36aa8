#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>

#include "lib/error_numbers.h"
#include "tests/vbox/vbox_fixture.h"

TEST(VirtualBoxNewerThan, ComparesMajorMinorReleaseFromTheVersionFront) {
    struct CASE {
        const char* version;
        int major, minor, release;
        bool newer;
    };
    // The comparison is strict, so an equal version is not newer. The leading numbers count from
    // the left: 5.0.0 beats 4.9.9 on the major number alone, and the "r93733" after the release is
    // ignored. Text without three numbers is never newer, even "4.3" against 4.2.0.
    const CASE cases[] = {
        {"4.2.0", 4, 2, 0, false},
        {"4.2.1", 4, 2, 0, true},
        {"4.3.12r93733", 4, 2, 0, true},
        {"4.1.99", 4, 2, 0, false},
        {"5.0.0", 4, 9, 9, true},
        {"4.2.0", 4, 2, 1, false},
        {"", 0, 0, 0, false},
        {"abc", 0, 0, 0, false},
        {"4.3", 4, 2, 0, false},  // three numbers are needed
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.version);
        VBOX_MACHINE vm;
        vm.virtualbox_version = c.version;
        EXPECT_EQ(c.newer, vm.virtualbox_newer_than(c.major, c.minor, c.release));
    }
}

using Probing = VBOX_FIXTURE;

TEST_F(Probing, PrepareEnvironmentKeepsTheUserHomeAndStripsLineBreaksFromTheVersion) {
    const char* old = getenv("VBOX_USER_HOME");
    // The value is copied because setenv may invalidate the pointer that getenv returned.
    // Afterwards old only tells whether the variable was set at all.
    std::string saved = old ? old : "";
    setenv("VBOX_USER_HOME", (slot.path + "/vbhome").c_str(), 1);
    runner.reply("--version", "4.3.12r93733\r\n");
    testing::internal::CaptureStderr();
    int result = vm.prepare_environment();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(0, result);
    EXPECT_EQ(slot.path + "/vbhome", vm.virtualbox_home);
    EXPECT_EQ(slot.path + "/vbhome", std::string(getenv("VBOX_USER_HOME")));
    EXPECT_EQ("4.3.12r93733", vm.virtualbox_version);
    // Exactly one command may be run here, since the home directory is taken from the environment.
    EXPECT_EQ((std::vector<std::string>{"--version "}), commands());
    // An unset variable has to be unset again, not set to an empty string. The checks above use
    // EXPECT, which lets the test go on after a failure and reach this cleanup.
    if (old) {
        setenv("VBOX_USER_HOME", saved.c_str(), 1);
    } else {
        unsetenv("VBOX_USER_HOME");
    }
}

// What "--version" prints, and the version read from it.
TEST(VersionText, IsTheLineOfTheVersionsFormWherever) {
    struct CASE {
        const char* output;
        const char* version;
    };
    const CASE cases[] = {
        {"7.0.22r165102\n", "7.0.22r165102"},
        {"4.3.18_Ubuntur96516\r\n", "4.3.18_Ubuntur96516"},
        {"6.1.38_Debianr153438\n", "6.1.38_Debianr153438"},
        {"7.2.4r170995\n", "7.2.4r170995"},
        {"WARNING: The character device /dev/vboxdrv does not exist.\n"
         "\t Please install the virtualbox-dkms package and the appropriate\n"
         "\t headers, most likely linux-headers-generic.\n\n"
         "\t You will not be able to start VMs until this problem is fixed.\n"
         "5.2.42_Ubuntur137960\n",
         "5.2.42_Ubuntur137960"},
        {"WARNING: The vboxdrv kernel module is not loaded. Either there is no module\n"
         "         available for the current kernel (6.1.0) or it failed to\n"
         "         load.\n\n"
         "         You will not be able to start VMs until this problem is fixed.\n"
         "7.0.14r161095\n",
         "7.0.14r161095"},
        // Without a line of that form: the whole text, line breaks removed, as before.
        {"unexpected\r\noutput\n", "unexpectedoutput"},
        {"", ""},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.output);
        EXPECT_EQ(c.version, version_text(c.output));
    }
    VBOX_MACHINE vm;
    vm.virtualbox_version = version_text(cases[4].output);
    EXPECT_TRUE(vm.virtualbox_newer_than(4, 2, 0));
}

TEST_F(Probing, HypervisorHealthNamesTheLastProblemFound) {
    struct CASE {
        std::string output;
        bool healthy;
        std::string message;
        std::vector<std::string> warnings;
    };
    const CASE cases[] = {
        {"Host Information:\nProcessor count: 4\n", true, "", {}},
        {"",
         false,
         "Communication with VM Hypervisor failed.",
         {"WARNING: Communication with VM Hypervisor failed. (Possibly Out of Memory).\n",
          "WARNING: Communication with VM Hypervisor failed.\n"}},
        {"Host Information:\n",
         false,
         "Communication with VM Hypervisor failed.",
         {"WARNING: Communication with VM Hypervisor failed.\n"}},
        {"WARNING: The vboxdrv kernel module is not loaded.\nProcessor count: 2\n",
         false,
         "Please update/recompile VirtualBox kernel drivers.",
         {"WARNING: The vboxdrv kernel module is not loaded.\n",
          "WARNING: Please update/recompile VirtualBox kernel drivers.\n"}},
        {"Processor count: 4\nerror (0x80004005)\n", false, "", {}},
        // The vendor's start script, then a distribution's, then the group check, each printed
        // before the command's own output.
        {"WARNING: The vboxdrv kernel module is not loaded. Either there is no module\n"
         "         available for the current kernel (6.1.0-17-amd64) or it failed to\n"
         "         load. Please recompile the kernel module and install it by\n\n"
         "           sudo /sbin/vboxconfig\n\n"
         "         You will not be able to start VMs until this problem is fixed.\n"
         "Host Information:\n\nHost time: 2026-12-31T16:00:00.000000000Z\nProcessor count: 8\n",
         false,
         "Please update/recompile VirtualBox kernel drivers.",
         {"WARNING: The vboxdrv kernel module is not loaded.\n"}},
        {"WARNING: The character device /dev/vboxdrv does not exist.\n"
         "\t Please install the virtualbox-dkms package and the appropriate\n"
         "\t headers, most likely linux-headers-generic.\n\n"
         "\t You will not be able to start VMs until this problem is fixed.\n"
         "Host Information:\n\nProcessor count: 8\n",
         false,
         "The character device /dev/vboxdrv does not exist: the VirtualBox kernel driver is not "
         "loaded.",
         {"WARNING: The character device /dev/vboxdrv does not exist.\n"}},
        {"WARNING: You are not a member of the \"vboxusers\" group.  Please add yourself\n"
         "         to this group before starting VirtualBox.\n\n"
         "         You will not be able to start VMs until this problem is fixed.\n"
         "Host Information:\n\nProcessor count: 8\n",
         false,
         "The user running the job is not a member of the 'vboxusers' group and cannot start "
         "VMs.",
         {"WARNING: The user running the job is not a member of the 'vboxusers' group.\n"}},
        {"Host Information:\n\nProcessor count: 8\nHost CPU #0: Intel vboxusers test\n",
         true,
         "",
         {}},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.output);
        runner.rules.clear();
        runner.reply("list hostinfo", c.output);
        std::string message;
        testing::internal::CaptureStderr();
        bool healthy = vm.check_hypervisor_health(message);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(c.healthy, healthy);
        EXPECT_EQ(c.message, message);
        for (const std::string& warning : c.warnings) EXPECT_TRUE(contains(err, warning)) << err;
        if (c.warnings.empty()) {
            EXPECT_FALSE(contains(err, "WARNING")) << err;
        }
    }
}

TEST_F(Probing, RemoteDesktopNeedsBothExtensionPackTexts) {
    struct CASE {
        std::string output;
        bool present;
    };
    // One text alone is not enough, and the last row has both but also an error code, which makes
    // the answer false.
    const CASE cases[] = {
        {"Pack no. 0:   Oracle VM VirtualBox Extension Pack\nVRDE Module:  VBoxVRDP\n", true},
        {"Pack no. 0:   Oracle VM VirtualBox Extension Pack\n", false},
        {"Extension Packs: 0\n", false},
        {"Oracle VM VirtualBox Extension Pack VBoxVRDP (0x80004005)", false},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.output);
        runner.rules.clear();
        runner.reply("list extpacks", c.output);
        EXPECT_EQ(c.present, vm.has_remote_desktop_extension());
    }
}

TEST_F(Probing, RegistrationIsReadFromTheMachineReadableName) {
    struct CASE {
        std::string output;
        int result;
        bool reported;
    };
    // A missing VM and a timeout are ordinary answers and are returned without a report. Other
    // error codes are reported and passed on as a signed int, so 0x80004005 comes back as
    // -2147467259. The row with another name is reported although its result is 0.
    const CASE cases[] = {
        {"name=\"tavro_test\"\nVMState=\"poweroff\"\n", 0, false},
        {"VBoxManage: error: Details: code VBOX_E_OBJECT_NOT_FOUND (0x80bb0001)\n", ERR_NOT_FOUND,
         false},
        {"error (0xffffff4a)\n", ERR_TIMEOUT, false},
        {"name=\"other\"\n", 0, true},  // succeeded without the name: counts as registered
        {"error (0x80004005)\n", static_cast<int>(0x80004005u), true},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.output);
        runner.rules.clear();
        runner.reply("showvminfo", c.output);
        testing::internal::CaptureStderr();
        EXPECT_EQ(c.result, vm.check_registration());
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(c.reported, contains(err, " Error in registration for VM: ")) << err;
    }
    EXPECT_EQ("showvminfo \"tavro_test\" --machinereadable ", commands().back());
}

TEST_F(Probing, TheSandboxMovesTheVirtualBoxHomeUnderTheProject) {
    const char* old = getenv("VBOX_USER_HOME");
    std::string saved = old ? old : "";
    setenv("VBOX_USER_HOME", "/nonexistent/elsewhere", 1);
    // The expected home contains "proj/..", which the system can resolve only if proj exists.
    mkdir("proj", 0755);
    vm.init_data.using_sandbox = true;
    vm.init_data.project_dir = slot.path + "/proj";
    testing::internal::CaptureStderr();
    vm.prepare_environment();
    testing::internal::GetCapturedStderr();
    // The path is compared as text, with ".." left in place. It names the directory "virtualbox"
    // beside proj, which is what the exists check looks for. The value set in the environment
    // beforehand must lose against the sandbox.
    std::string expected = slot.path + "/proj/../virtualbox";
    EXPECT_EQ(expected, vm.virtualbox_home);
    EXPECT_EQ(expected, std::string(getenv("VBOX_USER_HOME")));
    EXPECT_TRUE(slot.exists("virtualbox"));
    if (old) {
        setenv("VBOX_USER_HOME", saved.c_str(), 1);
    } else {
        unsetenv("VBOX_USER_HOME");
    }
}
