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
        VBOX_MACHINE::get_working_directory(dir);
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
