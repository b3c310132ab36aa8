#pragma once
// A controller in a fresh slot directory, with every VBoxManage run answered by a FAKE_RUNNER and
// every sleep taken by a FAKE_CLOCK.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/fake_clock.h"
#include "tests/support/fake_runner.h"
#include "tests/support/temp_dir.h"
#include "vbox/vbox_machine.h"

struct VBOX_FIXTURE : ::testing::Test {
    TEMP_DIR slot{"vbox"};
    SCOPED_CHDIR in_slot{slot.path};
    FAKE_RUNNER runner;
    FAKE_CLOCK clock;
    VBOX_MACHINE vm;
    std::string dir;  // the working directory as the controller sees it

    VBOX_FIXTURE() {
        current_directory(dir);
        vm.machine_name = "tavro_test";
        vm.command_target = "tavro_test";
        vm.virtualbox_version = "4.3.12r93733";
    }

    // The VBoxManage argument texts run so far, without "VBoxManage -q " and " 2>&1".
    std::vector<std::string> commands() const {
        std::vector<std::string> out;
        const std::string head = "VBoxManage -q ";
        const std::string tail = " 2>&1";
        for (std::string line : runner.lines) {
            if (line.compare(0, head.size(), head) == 0)
                line.erase(0, head.size());
            if (line.size() >= tail.size() &&
                line.compare(line.size() - tail.size(), tail.size(), tail) == 0) {
                line.erase(line.size() - tail.size());
            }
            out.push_back(line);
        }
        return out;
    }
    // Index of the first command containing `text`, or -1.
    int position(const std::string& text) const {
        std::vector<std::string> all = commands();
        for (size_t i = 0; i < all.size(); ++i) {
            if (all[i].find(text) != std::string::npos)
                return static_cast<int>(i);
        }
        return -1;
    }
};

inline bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The VBoxManage argument texts a fresh controller runs to create and register the machine
// `name` in `dir`, from "createvm" to its bandwidth group and the network card's attachment to
// it, when no CPU extensions are known.
inline std::vector<std::string> expected_create_series(const std::string& name,
                                                       const std::string& dir,
                                                       const std::string& description, int cpus,
                                                       int memory_mb) {
    const std::string t = "\"" + name + "\"";
    return {
        "createvm --name " + t + " --basefolder \"" + dir + "\" --ostype \"Linux26\" --register",
        "modifyvm " + t + " --description \"" + description + "\" ",
        "modifyvm " + t + " --cpus " + std::to_string(cpus) + " ",
        "modifyvm " + t + " --memory " + std::to_string(memory_mb) + " ",
        "modifyvm " + t + " --acpi on --ioapic on ",
        "modifyvm " + t + " --boot1 disk --boot2 none --boot3 none --boot4 none ",
        "modifyvm " + t + " --nic1 nat --natdnsproxy1 on --cableconnected1 off ",
        "modifyvm " + t + " --usb off ",
        "modifyvm " + t + " --uart1 off --uart2 off ",
        "modifyvm " + t + " --lpt1 off --lpt2 off ",
        "modifyvm " + t + " --audio none ",
        "modifyvm " + t + " --clipboard disabled ",
        "modifyvm " + t + " --draganddrop disabled ",
        "modifyvm " + t + " --hwvirtex off ",  // no init data: no CPU extensions known
        "storagectl " + t +
            " --name \"Hard Disk Controller\" --add \"ide\" --controller \"PIIX4\" --hostiocache "
            "off ",
        "storageattach " + t +
            " --storagectl \"Hard Disk Controller\" --port 0 --device 0 --type hdd --setuuid \"\" "
            "--medium \"" +
            dir + "/vm_image.vdi\" ",
        "bandwidthctl " + t + " add \"" + name + "_net\" --type network --limit 1024G ",
        "modifyvm " + t + " --nicbandwidthgroup1 \"" + name + "_net\" ",
    };
}
