// The stand-in's command surface, run as the wrapper runs it: a separate process per command.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "tests/sim/sim_fixture.h"

namespace {

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// An ASSERT in a helper returns from the helper only. Callers therefore wrap the call in
// ASSERT_NO_FATAL_FAILURE, or the test would go on with a half-built machine.
struct SimCommands : SimVBoxTest {
    // Machine "vm" with its disk and the image "cd.iso" of the slot in its DVD drive.
    void make_machine_with_cd() const {
        make_machine("vm", "guest-script 1\n");
        ASSERT_TRUE(dir.write("cd.iso", "iso"));
        ASSERT_EQ(0,
                  vbm({"storageattach", "vm", "--storagectl", "Hard Disk Controller", "--port", "1",
                       "--device", "0", "--type", "dvddrive", "--medium", dir.file("cd.iso")})
                      .status);
    }
};

TEST_F(SimCommands, StatePersistsAndSettingsFileRegistersAgain) {
    make_machine("tavro_a", "guest-script 1\n");
    ASSERT_EQ(0, vbm({"modifyvm", "tavro_a", "--cpus", "2", "--memory", "512", "--natpf1",
                      "vamorin,tcp,127.0.0.1,8080,,80"})
                     .status);
    // The output is kept whole because the text printed after registering again is compared with
    // it byte for byte.
    RUN_RESULT info = vbm({"showvminfo", "tavro_a", "--machinereadable"});
    ASSERT_EQ(0, info.status) << info.out;
    // The empty field in the forwarding rule, between 8080 and 80, has to come back empty and not
    // be dropped or filled in.
    for (const char* line : {"name=\"tavro_a\"", "cpus=2", "memory=512", "VMState=\"poweroff\"",
                             "Forwarding(0)=\"vamorin,tcp,127.0.0.1,8080,,80\"",
                             "SharedFolderNameMachineMapping1=\"shared\""})
        EXPECT_TRUE(contains(info.out, line)) << line << "\n" << info.out;
    ASSERT_TRUE(dir.exists("tavro_a/tavro_a.vbox"));

    // Unregistered without deletion, the settings file brings everything back.
    ASSERT_EQ(0, vbm({"unregistervm", "tavro_a"}).status);
    // The settings file still exists here, but a lookup by name goes through the registered
    // machines only.
    RUN_RESULT gone = vbm({"showvminfo", "tavro_a", "--machinereadable"});
    EXPECT_EQ(1, gone.status);
    EXPECT_TRUE(contains(gone.out, "VBOX_E_OBJECT_NOT_FOUND (0x80bb0001)")) << gone.out;
    ASSERT_EQ(0, vbm({"registervm", dir.file("tavro_a/tavro_a.vbox")}).status);
    RUN_RESULT back = vbm({"showvminfo", "tavro_a", "--machinereadable"});
    // Equal text means that identifiers and settings come from the file and are not generated anew
    // on registration.
    EXPECT_EQ(info.out, back.out);
    // Registering a file twice has to be refused, or the list would hold the same machine two
    // times.
    RUN_RESULT twice = vbm({"registervm", dir.file("tavro_a/tavro_a.vbox")});
    EXPECT_TRUE(contains(twice.out, "VBOX_E_OBJECT_IN_USE")) << twice.out;
    EXPECT_TRUE(contains(vbm({"list", "vms"}).out, "\"tavro_a\" {"));
}

// The machine exists, so these runs fail on their wording and not because "vm" cannot be found.
TEST_F(SimCommands, WrongArgumentsGiveUsageAndStatusTwo) {
    make_machine("vm", "guest-script 1\n");
    // The rows cover an empty command line, unknown commands and options, options without a value,
    // missing required options and values that cannot be read. For example, "--port one" fails
    // because a number is expected there.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate"},
        {"createvm", "--basefolder", "/tmp"},
        {"createvm", "--name"},
        {"modifyvm", "vm", "--cpus"},
        {"modifyvm", "vm", "--nosuchoption", "1"},
        {"modifyvm", "vm", "--acpi", "maybe"},
        {"modifyvm", "vm", "--natpf1", "rule,tcp,,notaport,,80"},
        {"storagectl", "vm", "--add", "ide"},
        {"storagectl", "vm", "--name", "x", "--add", "floppydisk"},
        {"storageattach", "vm", "--storagectl", "Hard Disk Controller", "--device", "0", "--medium",
         "none"},
        {"storageattach", "vm", "--storagectl", "Hard Disk Controller", "--port", "one", "--device",
         "0", "--medium", "none"},
        {"startvm", "vm", "--type", "invisible"},
        {"controlvm", "vm", "explode"},
        {"controlvm", "vm", "cpuexecutioncap"},
        {"snapshot", "vm", "take"},
        {"snapshot", "vm", "rewind"},
        {"bandwidthctl", "vm", "add", "g", "--type", "network", "--limit", "lots"},
        {"sharedfolder", "add", "vm", "--name", "s"},
        {"debugvm", "vm", "statistics", "--pattern"},
        {"list"},
        {"showvminfo"},
    };
    for (const auto& args : cases) {
        // All rows share the same EXPECT lines, so the joined arguments in the trace are what
        // tells which row failed.
        std::string joined;
        for (const std::string& a : args) joined += a + " ";
        SCOPED_TRACE(joined);
        RUN_RESULT r = vbm(args);
        EXPECT_EQ(2, r.status) << r.out;
        EXPECT_TRUE(contains(r.out, "Syntax error: ")) << r.out;
    }
    // None of them changed the machine.
    EXPECT_TRUE(contains(vbm({"showvminfo", "vm", "--machinereadable"}).out, "cpus=1"));
}

// These command lines are well formed, so they end with status 1 and an error code instead of a
// syntax error.
TEST_F(SimCommands, FailuresCarryTheirCode) {
    make_machine("vm", "guest-script 1\n");
    // The text is a piece of the expected output: some rows give the code's name alone, others its
    // number as well.
    struct CASE {
        std::vector<std::string> args;
        const char* text;
    };
    // A value can be readable and still refused: "--cpus 0" and a cap of 101 are numbers, so they
    // give E_INVALIDARG and not a usage error. The last two rows differ in the folder only.
    // Elsewhere the taken name is the obstacle, while in "." the settings file of "vm" already
    // exists, and that file error is the one expected.
    const CASE cases[] = {
        {{"showvminfo", "nosuchvm"}, "VBOX_E_OBJECT_NOT_FOUND (0x80bb0001)"},
        {{"startvm", "nosuchvm"}, "VBOX_E_OBJECT_NOT_FOUND (0x80bb0001)"},
        {{"modifyvm", "vm", "--cpus", "0"}, "E_INVALIDARG (0x80070057)"},
        {{"storagectl", "vm", "--name", "Hard Disk Controller", "--add", "sata"},
         "VBOX_E_OBJECT_IN_USE (0x80bb000c)"},
        {{"storagectl", "vm", "--name", "Nope", "--remove"}, "VBOX_E_OBJECT_NOT_FOUND"},
        {{"storageattach", "vm", "--storagectl", "Hard Disk Controller", "--port", "1", "--device",
          "0", "--type", "dvddrive", "--medium", "missing.iso"},
         "VBOX_E_FILE_ERROR (0x80bb0004)"},
        {{"storageattach", "vm", "--storagectl", "Hard Disk Controller", "--port", "5", "--device",
          "0", "--type", "hdd", "--medium", "disk.vdi"},
         "E_INVALIDARG"},
        {{"closemedium", "disk", "disk.vdi"}, "VBOX_E_OBJECT_IN_USE"},
        {{"bandwidthctl", "vm", "set", "nogroup", "--limit", "10K"}, "VBOX_E_OBJECT_NOT_FOUND"},
        {{"controlvm", "vm", "cpuexecutioncap", "101"}, "E_INVALIDARG"},
        {{"createvm", "--name", "vm", "--basefolder", "elsewhere", "--register"},
         "VBOX_E_OBJECT_IN_USE"},
        {{"createvm", "--name", "vm", "--basefolder", ".", "--register"}, "VBOX_E_FILE_ERROR"},
    };
    for (const CASE& c : cases) {
        // Reading the first two words needs no check because every row has at least two.
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        RUN_RESULT r = vbm(c.args);
        EXPECT_EQ(1, r.status) << r.out;
        EXPECT_TRUE(contains(r.out, "VBoxManage: error: ")) << r.out;
        EXPECT_TRUE(contains(r.out, c.text)) << r.out;
    }
    // The tool says so, without a code, when a machine that is not running is controlled.
    RUN_RESULT idle = vbm({"controlvm", "vm", "pause"});
    EXPECT_EQ(1, idle.status);
    EXPECT_TRUE(contains(idle.out, "is not currently running")) << idle.out;
    // The missing "(0x" is the point of this case: a caller that looks for a code finds none and
    // has to go by the sentence.
    EXPECT_FALSE(contains(idle.out, "(0x")) << idle.out;
}

TEST_F(SimCommands, MediaFollowTheMachinesThatUseThem) {
    make_machine("vm", "guest-script 1\n");
    RUN_RESULT uuid_line = vbm({"showvminfo", "vm", "--machinereadable"});
    size_t at = uuid_line.out.find("UUID=\"");
    ASSERT_NE(std::string::npos, at);
    // The key with its opening quote is 6 characters long and a UUID in text form is 36, so this
    // takes the bare identifier without the closing quote.
    std::string vm_uuid = uuid_line.out.substr(at + 6, 36);

    RUN_RESULT info = vbm({"showhdinfo", dir.file("disk.vdi")});
    ASSERT_EQ(0, info.status) << info.out;
    // Name and UUID are matched together, so the disk's own UUID elsewhere in the output cannot
    // satisfy the check.
    EXPECT_TRUE(contains(info.out, "vm (UUID: " + vm_uuid + ")")) << info.out;

    // Detached by removing the controller, the disk can be closed and deleted.
    ASSERT_EQ(0, vbm({"storagectl", "vm", "--name", "Hard Disk Controller", "--remove"}).status);
    // The disk is still registered after the controller has gone; only the machine that used it
    // must no longer be listed.
    info = vbm({"showhdinfo", dir.file("disk.vdi")});
    EXPECT_FALSE(contains(info.out, "(UUID: " + vm_uuid)) << info.out;
    // While attached, the same command is refused with VBOX_E_OBJECT_IN_USE, so removing the
    // controller has to come first.
    ASSERT_EQ(0, vbm({"closemedium", "disk", dir.file("disk.vdi"), "--delete"}).status);
    EXPECT_FALSE(dir.exists("disk.vdi"));
    // With the file gone, a query by path ends in a file error and not in VBOX_E_OBJECT_NOT_FOUND.
    RUN_RESULT unknown = vbm({"showhdinfo", dir.file("disk.vdi")});
    EXPECT_EQ(1, unknown.status);
    EXPECT_TRUE(contains(unknown.out, "VBOX_E_FILE_ERROR")) << unknown.out;
}

// Registration ties a path to the identity of the image behind it, so writing another image to the
// same path must be noticed.
TEST_F(SimCommands, ReplacedImageDoesNotMatchItsRegistration) {
    make_machine("vm", "guest-script 1\nlog one\n");
    // This detaches the disk but leaves it registered, which is the state the mismatch needs.
    ASSERT_EQ(0, vbm({"storagectl", "vm", "--name", "Hard Disk Controller", "--remove"}).status);
    // Only the content changes. The path is the one that make_machine registered.
    ASSERT_TRUE(dir.write("disk.vdi", "guest-script 1\nlog a different job\n"));
    RUN_RESULT r = vbm({"showhdinfo", dir.file("disk.vdi")});
    EXPECT_EQ(1, r.status);
    EXPECT_TRUE(contains(r.out, "does not match the value")) << r.out;
    EXPECT_TRUE(contains(r.out, "VBOX_E_FILE_ERROR (0x80bb0004)")) << r.out;
    // Attaching it with a new identifier registers it afresh.
    ASSERT_EQ(0,
              vbm({"storagectl", "vm", "--name", "Hard Disk Controller", "--add", "ide"}).status);
    ASSERT_EQ(0, vbm({"storageattach", "vm", "--storagectl", "Hard Disk Controller", "--port", "0",
                      "--device", "0", "--type", "hdd", "--setuuid", "", "--medium",
                      dir.file("disk.vdi")})
                     .status);
    // The query that failed above now succeeds on the same file, so it is the registration that
    // was renewed.
    EXPECT_EQ(0, vbm({"showhdinfo", dir.file("disk.vdi")}).status);
}

// Deletion covers the hard disk, the settings file and the machine's folder, but a DVD image is
// kept because it may serve other machines.
TEST_F(SimCommands, DeletingAMachineDeletesTheDisksStillAttached) {
    ASSERT_NO_FATAL_FAILURE(make_machine_with_cd());
    RUN_RESULT r = vbm({"unregistervm", "vm", "--delete"});
    ASSERT_EQ(0, r.status) << r.out;
    EXPECT_FALSE(dir.exists("disk.vdi"));
    EXPECT_TRUE(dir.exists("cd.iso"));
    EXPECT_FALSE(dir.exists("vm/vm.vbox"));
    EXPECT_FALSE(dir.exists("vm"));
    // Closing succeeds only for an image that is registered and not in use, so this also shows
    // that the deleted machine let go of it.
    EXPECT_EQ(0, vbm({"closemedium", "dvd", dir.file("cd.iso")}).status);
}

// Bus and model are accepted in any case, but showvminfo prints one fixed spelling: "IntelAHCI"
// and "IntelAhci" both read back as "IntelAhci".
TEST_F(SimCommands, ControllerNamesAreTakenInAnyCase) {
    struct CASE {
        const char* bus;
        const char* model;
        const char* shown;
    };
    const CASE cases[] = {{"SATA", "IntelAHCI", "IntelAhci"},
                          {"sata", "IntelAhci", "IntelAhci"},
                          {"IDE", "piix4", "PIIX4"}};
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.bus);
        // The status is ignored on purpose: in the first round there is no machine to remove. In
        // later rounds this frees the name and folder for createvm.
        vbm({"unregistervm", "vm", "--delete"});
        ASSERT_EQ(0,
                  vbm({"createvm", "--name", "vm", "--basefolder", slot(), "--register"}).status);
        RUN_RESULT add = vbm({"storagectl", "vm", "--name", "Hard Disk Controller", "--add", c.bus,
                              "--controller", c.model, "--hostiocache", "off"});
        ASSERT_EQ(0, add.status) << add.out;
        EXPECT_TRUE(contains(vbm({"showvminfo", "vm", "--machinereadable"}).out,
                             std::string("storagecontrollertype0=\"") + c.shown + "\""));
    }
    // The layout of a job with an ISO image on a two-port SATA controller.
    ASSERT_EQ(0, vbm({"storagectl", "vm", "--name", "Hard Disk Controller", "--remove"}).status);
    // Ports count from 0, so two ports make port 1, used for the image below, the last valid one.
    ASSERT_EQ(0, vbm({"storagectl", "vm", "--name", "Hard Disk Controller", "--add", "SATA",
                      "--controller", "IntelAhci", "--hostiocache", "off", "--sataportcount", "2"})
                     .status);
    ASSERT_TRUE(dir.write("cd.iso", "iso"));
    RUN_RESULT iso =
        vbm({"storageattach", "vm", "--storagectl", "Hard Disk Controller", "--port", "1",
             "--device", "0", "--type", "dvddrive", "--medium", dir.file("cd.iso")});
    EXPECT_EQ(0, iso.status) << iso.out;
}

// The registry has to be rewritten before any file is deleted. In the other order, a failed write
// would leave a registered machine or image whose files are gone.
TEST_F(SimCommands, FilesAreDeletedOnlyOnceTheRegistryForgetsThem) {
    ASSERT_NO_FATAL_FAILURE(make_machine_with_cd());
    const std::string registry = home() + "/registry.txt";
    RUN_RESULT unreg = vbm_unable_to_replace(registry, {"unregistervm", "vm", "--delete"});
    EXPECT_EQ(1, unreg.status) << unreg.out;
    EXPECT_TRUE(contains(unreg.out, "VBOX_E_FILE_ERROR")) << unreg.out;
    // Still registered, and still whole.
    RUN_RESULT info = vbm({"showvminfo", "vm", "--machinereadable"});
    // Reading the machine back needs both its registry entry and its settings file, so this checks
    // the two together.
    EXPECT_EQ(0, info.status) << info.out;
    EXPECT_TRUE(dir.exists("vm/vm.vbox"));
    EXPECT_TRUE(dir.exists("disk.vdi"));

    // Removing the controller detaches the image. Otherwise closemedium would fail because the
    // image is in use, and the registry write would not be reached.
    ASSERT_EQ(0, vbm({"storagectl", "vm", "--name", "Hard Disk Controller", "--remove"}).status);
    RUN_RESULT close =
        vbm_unable_to_replace(registry, {"closemedium", "dvd", dir.file("cd.iso"), "--delete"});
    EXPECT_EQ(1, close.status) << close.out;
    EXPECT_TRUE(dir.exists("cd.iso"));
    // The image must remain in the list as well as on disk, so that the command can simply be
    // repeated.
    EXPECT_TRUE(contains(vbm({"list", "dvds"}).out, dir.file("cd.iso")));
}

TEST_F(SimCommands, MachineWhoseSettingsAreLostIsKnownByUuidOnly) {
    // A base folder of its own lets the test wipe this machine's files without touching the slot,
    // where a second "vm" is created later.
    ASSERT_EQ(
        0, vbm({"createvm", "--name", "vm", "--basefolder", slot() + "/old", "--register"}).status);
    RUN_RESULT info = vbm({"showvminfo", "vm", "--machinereadable"});
    size_t at = info.out.find("UUID=\"");
    ASSERT_NE(std::string::npos, at) << info.out;
    std::string uuid = info.out.substr(at + 6, 36);
    // The quotes keep the path a single shell word. The registry lies outside this folder and
    // keeps its entry.
    ASSERT_EQ(0, system(("rm -rf '" + slot() + "/old'").c_str()));

    // The name is stored in the settings file, so without it the list can show only a placeholder
    // and the UUID from the registry.
    EXPECT_TRUE(contains(vbm({"list", "vms"}).out, "\"<inaccessible>\" {" + uuid + "}"));
    RUN_RESULT by_name = vbm({"showvminfo", "vm", "--machinereadable"});
    EXPECT_TRUE(contains(by_name.out, "VBOX_E_OBJECT_NOT_FOUND")) << by_name.out;
    // The UUID still finds the entry, so the failure moves on to the unreadable file. The name
    // above finds no entry at all, hence the different code.
    RUN_RESULT by_uuid = vbm({"showvminfo", uuid, "--machinereadable"});
    EXPECT_TRUE(contains(by_uuid.out, "VBOX_E_FILE_ERROR")) << by_uuid.out;
    // The name is free for the job's new machine.
    ASSERT_EQ(0, vbm({"createvm", "--name", "vm", "--basefolder", slot(), "--register"}).status);
    EXPECT_TRUE(contains(vbm({"showvminfo", "vm", "--machinereadable"}).out, "name=\"vm\""));
    // Unregistering must not need the settings file, or such an entry could never be removed.
    EXPECT_EQ(0, vbm({"unregistervm", uuid}).status);
    EXPECT_FALSE(contains(vbm({"list", "vms"}).out, uuid));
}

// A record that is its own parent could send a tree walk round forever, so bad records must be
// dropped while the good one is still listed.
TEST_F(SimCommands, BrokenSnapshotRecordsAreDropped) {
    make_machine("vm", "guest-script 1\n");
    ASSERT_EQ(0, vbm({"snapshot", "vm", "take", "tavro_60"}).status);
    RUN_RESULT list = vbm({"snapshot", "vm", "list"});
    size_t at = list.out.find("(UUID: ");
    ASSERT_NE(std::string::npos, at) << list.out;
    // "(UUID: " is 7 characters long, so the 36 after it are the identifier that the looping
    // record below reuses.
    std::string uuid = list.out.substr(at + 7, 36);
    // A record without a UUID and one that repeats the UUID as its own child.
    std::ofstream(dir.file("vm/vm.vbox"), std::ios::app)
        << "snapshot\t\t\tnameless\n"
        << "snapshot\t" << uuid << "\t" << uuid << "\tloop\n";
    // The stream above is a temporary, closed at the end of its statement, so the records are on
    // disk before the command reads the file.
    for (const char* form : {"", "--machinereadable"}) {
        SCOPED_TRACE(form);
        std::vector<std::string> args{"snapshot", "vm", "list"};
        // An empty string would still be passed as an argument, so the plain form adds nothing.
        if (*form)
            args.push_back(form);
        RUN_RESULT r = vbm(args);
        EXPECT_EQ(0, r.status) << r.out;
        EXPECT_TRUE(contains(r.out, "tavro_60")) << r.out;
        EXPECT_FALSE(contains(r.out, "loop")) << r.out;
        EXPECT_FALSE(contains(r.out, "nameless")) << r.out;
    }
}

// Each new snapshot becomes the child of the current one, and the list shows depth by three more
// spaces of indent and the current snapshot by a star.
TEST_F(SimCommands, SnapshotsOfAStoppedMachine) {
    make_machine("vm", "guest-script 1\n");
    RUN_RESULT none = vbm({"snapshot", "vm", "list"});
    EXPECT_TRUE(contains(none.out, "does not have any snapshots")) << none.out;
    // Having no snapshots is reported as a plain sentence, without an error code.
    EXPECT_FALSE(contains(none.out, "(0x")) << none.out;

    ASSERT_EQ(0, vbm({"snapshot", "vm", "take", "tavro_600"}).status);
    ASSERT_EQ(0, vbm({"snapshot", "vm", "take", "tavro_1200"}).status);
    RUN_RESULT list = vbm({"snapshot", "vm", "list"});
    ASSERT_EQ(0, list.status) << list.out;
    // The first snapshot is the root at three spaces and the second its child at six.
    size_t first = list.out.find("   Name: tavro_600 (UUID: ");
    size_t second = list.out.find("      Name: tavro_1200 (UUID: ");
    ASSERT_NE(std::string::npos, first) << list.out;
    ASSERT_NE(std::string::npos, second) << list.out;
    // The line is cut at its newline so that the star of the following snapshot is not mistaken
    // for one on this line.
    std::string first_line = list.out.substr(first, list.out.find('\n', first) - first);
    EXPECT_FALSE(contains(first_line, "*"));
    EXPECT_TRUE(contains(list.out.substr(second), ") *\n")) << list.out;

    // Taken from the first line only, so this is surely the UUID of tavro_600, the parent.
    std::string old_uuid = first_line.substr(first_line.find("(UUID: ") + 7, 36);
    ASSERT_EQ(0, vbm({"snapshot", "vm", "delete", old_uuid}).status);
    list = vbm({"snapshot", "vm", "list"});
    // Deleting a parent removes that snapshot alone; its child stays in the list.
    EXPECT_FALSE(contains(list.out, "tavro_600")) << list.out;
    EXPECT_TRUE(contains(list.out, "   Name: tavro_1200 (UUID: ")) << list.out;
    // This works because the current snapshot, tavro_1200, was not the one deleted.
    ASSERT_EQ(0, vbm({"snapshot", "vm", "restorecurrent"}).status);
    EXPECT_EQ("poweroff", state("vm"));
    RUN_RESULT missing = vbm({"snapshot", "vm", "delete", old_uuid});
    EXPECT_TRUE(contains(missing.out, "VBOX_E_OBJECT_NOT_FOUND")) << missing.out;
}

TEST_F(SimCommands, NetworkCardJoinsAndLeavesBandwidthGroups) {
    make_machine("vm", "guest-script 1\n");
    ASSERT_EQ(0,
              vbm({"bandwidthctl", "vm", "add", "vm_net", "--type", "network", "--limit", "1024G"})
                  .status);
    // Reads the group name afresh on each call. The key with its opening quote is 20 characters,
    // and the length runs to the next quote: for "none" that quote is at at + 24, which leaves 4.
    // A missing key gives "?", which differs from the "none" of a detached card.
    auto group = [this]() {
        std::string info = vbm({"showvminfo", "vm", "--machinereadable"}).out;
        size_t at = info.find("nicbandwidthgroup1=\"");
        return at == std::string::npos ? std::string("?")
                                       : info.substr(at + 20, info.find('"', at + 20) - at - 20);
    };
    EXPECT_EQ("none", group());

    RUN_RESULT unknown = vbm({"modifyvm", "vm", "--nicbandwidthgroup1", "other_net"});
    EXPECT_EQ(1, unknown.status);
    EXPECT_TRUE(contains(unknown.out, "Could not find a bandwidth group named 'other_net'"))
        << unknown.out;
    EXPECT_TRUE(contains(unknown.out, "VBOX_E_OBJECT_NOT_FOUND (0x80bb0001)")) << unknown.out;
    // The refused change must leave the old setting in place.
    EXPECT_EQ("none", group());

    ASSERT_EQ(0, vbm({"modifyvm", "vm", "--nicbandwidthgroup1", "vm_net"}).status);
    EXPECT_EQ("vm_net", group());
    EXPECT_TRUE(contains(vbm({"showvminfo", "vm"}).out, "Bandwidth group: vm_net"));
    // A group in use cannot go; detached, it can.
    RUN_RESULT in_use = vbm({"bandwidthctl", "vm", "remove", "vm_net"});
    EXPECT_EQ(1, in_use.status);
    EXPECT_TRUE(contains(in_use.out, "VBOX_E_OBJECT_IN_USE")) << in_use.out;
    // Here "none" is the word that detaches the card and not a group to look up.
    ASSERT_EQ(0, vbm({"modifyvm", "vm", "--nicbandwidthgroup1", "none"}).status);
    EXPECT_EQ("none", group());
    EXPECT_EQ(0, vbm({"bandwidthctl", "vm", "remove", "vm_net"}).status);
}

// Had a shell taken part, the name would run its touch commands and leave the pwned files in the
// slot. The quotes, newline, tab and backslash also have to survive being stored and read back.
TEST_F(SimCommands, ArgumentsAreTakenLiterally) {
    const std::string name = "job \"x\"; touch pwned1; $(touch pwned2) `touch pwned3` 'q'";
    const std::string description = "line one\nline\ttwo \\ $HOME";
    ASSERT_EQ(0, vbm({"createvm", "--name", name, "--basefolder", slot(), "--register"}).status);
    ASSERT_EQ(0, vbm({"modifyvm", name, "--description", description}).status);
    RUN_RESULT info = vbm({"showvminfo", name, "--machinereadable"});
    // Values are printed raw, so the quotes inside the name appear without escapes, and the
    // newline after the closing quote shows that nothing was cut off.
    EXPECT_TRUE(contains(info.out, "name=\"" + name + "\"\n")) << info.out;
    EXPECT_TRUE(contains(info.out, "description=\"" + description + "\"\n")) << info.out;
    EXPECT_TRUE(contains(vbm({"list", "vms"}).out, "\"" + name + "\" {"));
    for (const char* f : {"pwned1", "pwned2", "pwned3"}) EXPECT_FALSE(dir.exists(f)) << f;
}

// Every run reads and rewrites the shared registry, so without locking one createvm could
// overwrite the entry added by another and a machine would vanish from the list.
TEST_F(SimCommands, ConcurrentInvocationsKeepTheStateWhole) {
    const int machines = 8;
    std::vector<pid_t> children;
    for (int i = 0; i < machines; i++) {
        pid_t pid = fork();
        if (pid == 0) {
            std::string vm = "vm" + std::to_string(i);
            bool ok = run_program(VBOXMANAGE_PATH,
                                  {"createvm", "--name", vm, "--basefolder", slot(), "--register"},
                                  slot(), home())
                          .status == 0;
            // Sets 1 to 5 processors in turn and stops at the first failure, so a child that
            // succeeds leaves its machine at 5.
            for (int k = 0; ok && k < 5; k++)
                ok = run_program(VBOXMANAGE_PATH, {"modifyvm", vm, "--cpus", std::to_string(k + 1)},
                                 slot(), home())
                         .status == 0;
            // _exit ends the child at once, without going back into the test framework inherited
            // from the parent. The status carries the result, as EXPECT failures in a child would
            // not reach the parent.
            _exit(ok ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    RUN_RESULT list = vbm({"list", "vms"});
    for (int i = 0; i < machines; i++) {
        std::string vm = "vm" + std::to_string(i);
        EXPECT_TRUE(contains(list.out, "\"" + vm + "\" {")) << list.out;
        // The newline makes the match exact, so a value such as 50 would not pass.
        EXPECT_TRUE(contains(vbm({"showvminfo", vm, "--machinereadable"}).out, "cpus=5\n")) << vm;
    }
}

// A run may die at any point of its work, so files must be replaced in a way that leaves either
// the old content or the new, and a dead run must not block later ones.
TEST_F(SimCommands, KilledInvocationsLeaveNoBrokenState) {
    std::vector<pid_t> victims;
    for (int i = 0; i < 24; i++) {
        pid_t pid = fork();
        if (pid == 0) {
            // Exec is called directly, so the pid belongs to the tool itself and SIGKILL hits it
            // and not a parent process waiting for it. Output, directory and home therefore have
            // to be set up by hand.
            int null_fd = open("/dev/null", O_WRONLY);
            dup2(null_fd, 1);
            dup2(null_fd, 2);
            if (chdir(slot().c_str()) != 0)
                _exit(126);
            setenv("VBOX_USER_HOME", home().c_str(), 1);
            std::string vm = "vm" + std::to_string(i % 6);
            // Runs 0 to 5 create vm0 to vm5, and the other 18 modify them, three for each machine.
            // A modifyvm may start before its machine exists and fail, which is fine here.
            if (i < 6)
                execl(VBOXMANAGE_PATH, VBOXMANAGE_PATH, "createvm", "--name", vm.c_str(),
                      "--register", "--basefolder", slot().c_str(), static_cast<char*>(nullptr));
            else
                execl(VBOXMANAGE_PATH, VBOXMANAGE_PATH, "modifyvm", vm.c_str(), "--description",
                      std::string(4000, 'x').c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        victims.push_back(pid);
    }
    for (size_t i = 0; i < victims.size(); i++) {
        // The pauses go from 0 to 2 milliseconds in steps of 0.5, so the kills fall at different
        // stages of the work. Every odd run is killed, 12 of the 24.
        pause_seconds(0.0005 * static_cast<double>(i % 5));
        if (i % 2)
            kill(victims[i], SIGKILL);
    }
    // Children are reaped only after the last kill, so no pid can have passed to another process
    // before then. Waiting for the survivors also makes sure that nobody is still writing when the
    // state is read.
    for (pid_t pid : victims) waitpid(pid, nullptr, 0);
    // Whatever got through is whole: every registered machine reads back.
    RUN_RESULT list = vbm({"list", "vms"});
    ASSERT_EQ(0, list.status) << list.out;
    EXPECT_FALSE(contains(list.out, "<inaccessible>")) << list.out;
    for (int i = 0; i < 6; i++) {
        std::string vm = "vm" + std::to_string(i);
        // A machine may be missing if its createvm was killed before it registered anything. Only
        // a half-written one counts as a failure.
        if (!contains(list.out, "\"" + vm + "\""))
            continue;
        RUN_RESULT info = vbm({"showvminfo", vm, "--machinereadable"});
        EXPECT_EQ(0, info.status) << info.out;
        EXPECT_TRUE(contains(info.out, "name=\"" + vm + "\"")) << info.out;
    }
    // A leftover lock or partial file from a killed run would show up here.
    EXPECT_EQ(0, vbm({"createvm", "--name", "after", "--basefolder", slot(), "--register"}).status);
}

TEST_F(SimCommands, InjectedFaultsApplyToMatchingRunsOnly) {
    make_machine("vm", "guest-script 1\n");
    struct CASE {
        const char* rule;
        std::vector<std::string> args;
        int status;
        const char* text;
    };
    const CASE cases[] = {
        {"1 | modifyvm vm * | session-lock",
         {"modifyvm", "vm", "--cpus", "2"},
         1,
         "VBOX_E_INVALID_OBJECT_STATE (0x80bb0007)"},
        {"1 | list hostinfo | service-down",
         {"list", "hostinfo"},
         1,
         "VBoxManage: error: Failed to create the VirtualBox object!\n"
         "VBoxManage: error: Code NS_ERROR_FACTORY_NOT_REGISTERED (0x80040154)"},
        {"1 | list hostinfo | service-down windows",
         {"list", "hostinfo"},
         1,
         "VBoxManage.exe: error: Failed to create the VirtualBox object!\n"
         "VBoxManage.exe: error: Code CO_E_SERVER_EXEC_FAILURE (0x80080005)"},
        {"1 | * | rpc-gone", {"showvminfo", "vm"}, 1, "RPC_S_SERVER_UNAVAILABLE"},
        {"1 | snapshot vm take * | error VBOX_E_FILE_ERROR disk full",
         {"snapshot", "vm", "take", "s"},
         1,
         "disk full"},
        {"1 | modifyvm vm --nicbandwidthgroup1 * | error 0x80004005 no group for you",
         {"modifyvm", "vm", "--nicbandwidthgroup1", "none"},
         1,
         "no group for you\nVBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005)"},
        {"1 | --version | text Something odd (0xdeadbeef)",
         {"--version"},
         1,
         "Something odd (0xdeadbeef)"},
        {"1 | list hostinfo | hostinfo-empty", {"list", "hostinfo"}, 1, ""},
        {"1 | list hostinfo | hostinfo-warning",
         {"list", "hostinfo"},
         0,
         "WARNING: The vboxdrv kernel module is not loaded."},
        {"1 | --version | version 4.2.0r1000", {"--version"}, 0, "4.2.0r1000\n"},
        {"1 | --version | no-vboxdrv",
         {"--version"},
         0,
         "WARNING: The character device /dev/vboxdrv does not exist.\n"},
        {"1 | list hostinfo | no-vboxusers",
         {"list", "hostinfo"},
         0,
         "WARNING: You are not a member of the \"vboxusers\" group."},
        {"1 | startvm vm * | no-vboxdrv",
         {"startvm", "vm", "--type", "headless"},
         1,
         "has terminated unexpectedly during startup with exit code 1 (0x1).  More details may be "
         "available in"},
        {"1 | list extpacks | no-extpack", {"list", "extpacks"}, 0, "Extension Packs: 0"},
        {"1 | modifyvm vm --boot1 * | disk-full",
         {"modifyvm", "vm", "--boot1", "disk"},
         1,
         "VBoxManage: error: Could not save the settings file (VERR_DISK_FULL)\n"
         "VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005)"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.rule);
        set_faults(std::string("# injected\n") + c.rule + "\n");
        RUN_RESULT hit = vbm(c.args);
        EXPECT_EQ(c.status, hit.status) << hit.out;
        if (*c.text)
            EXPECT_TRUE(contains(hit.out, c.text)) << hit.out;
        else
            EXPECT_EQ("", hit.out);
        // The rule was used up: the next run behaves normally.
        RUN_RESULT next = vbm(c.args);
        EXPECT_FALSE(*c.text && contains(next.out, c.text)) << next.out;
    }
    EXPECT_TRUE(contains(vbm({"list", "extpacks"}).out, "VBoxVRDP"));
    EXPECT_TRUE(contains(vbm({"list", "hostinfo"}).out, "Processor count: "));
}

TEST_F(SimCommands, FaultCountsAndPatterns) {
    make_machine("vm", "guest-script 1\n");
    set_faults("2 | controlvm * pause | session-lock\n* | showvminfo other* | rpc-gone\n");
    EXPECT_TRUE(contains(vbm({"controlvm", "vm", "pause"}).out, "(0x80bb0007)"));
    EXPECT_TRUE(contains(vbm({"controlvm", "vm", "pause"}).out, "(0x80bb0007)"));
    EXPECT_TRUE(contains(vbm({"controlvm", "vm", "pause"}).out, "is not currently running"));
    EXPECT_TRUE(contains(vbm({"showvminfo", "vm"}).out, "Name: "));
    for (int i = 0; i < 3; i++)
        EXPECT_TRUE(contains(vbm({"showvminfo", "other"}).out, "RPC_S_SERVER_UNAVAILABLE"));
    EXPECT_TRUE(contains(dir.read("home/faults.txt"), "0 | controlvm * pause | session-lock"));

    // "after K" lets K matching runs pass, and the later rules still apply to them.
    set_faults("2 after 1 | showvminfo vm | rpc-gone\n* | showvminfo vm | text seen\n");
    EXPECT_TRUE(contains(vbm({"showvminfo", "vm"}).out, "seen"));
    EXPECT_TRUE(contains(vbm({"showvminfo", "vm"}).out, "RPC_S_SERVER_UNAVAILABLE"));
    EXPECT_TRUE(contains(vbm({"showvminfo", "vm"}).out, "RPC_S_SERVER_UNAVAILABLE"));
    EXPECT_TRUE(contains(vbm({"showvminfo", "vm"}).out, "seen"));
    EXPECT_TRUE(contains(dir.read("home/faults.txt"), "0 | showvminfo vm | rpc-gone"));

    // A delay that does not read as seconds is inert (the run ends at once), and used up.
    set_faults("1 | showvminfo vm | delay soon\n");
    RUN_RESULT typo = run_program(
        "/usr/bin/timeout", {"10", VBOXMANAGE_PATH, "-q", "showvminfo", "vm"}, slot(), home());
    EXPECT_EQ(0, typo.status) << typo.out;
    EXPECT_TRUE(contains(dir.read("home/faults.txt"), "0 | showvminfo vm | delay soon"));

    set_faults("1 | showvminfo vm | delay 0.5\n");
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    EXPECT_TRUE(contains(vbm({"showvminfo", "vm"}).out, "Name: "));
    clock_gettime(CLOCK_MONOTONIC, &t1);
    EXPECT_GE(static_cast<double>(t1.tv_sec - t0.tv_sec) + (t1.tv_nsec - t0.tv_nsec) / 1e9, 0.5);
}

TEST_F(SimCommands, DelayHoldsNoLock) {
    make_machine("vm", "guest-script 1\n");
    set_faults("1 | list hostinfo | hang\n");
    // Forked by hand because vbm waits for its command to end, which this one does not do by
    // itself.
    pid_t hung = fork();
    if (hung == 0) {
        int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
        setenv("VBOX_USER_HOME", home().c_str(), 1);
        execl(VBOXMANAGE_PATH, VBOXMANAGE_PATH, "list", "hostinfo", static_cast<char*>(nullptr));
        _exit(127);
    }
    // Gives the child time to start and reach the hang before the other command runs.
    pause_seconds(0.3);
    // Other invocations on the home go on while one hangs.
    EXPECT_EQ("poweroff", state("vm"));
    int status = 0;
    // With WNOHANG a result of 0 means that the child is still running, so the state above was
    // really read during the hang.
    EXPECT_EQ(0, waitpid(hung, &status, WNOHANG));
    kill(hung, SIGKILL);
    waitpid(hung, &status, 0);
}

}  // namespace
