#pragma once
// Runs the real VBoxManage stand-in for the tests of sim/vboxmanage: each test gets its own
// slot directory and VirtualBox home, and machines left running are powered off afterwards.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

struct RUN_RESULT {
    int status = -1;  // exit status, or -1 when the program did not exit normally
    std::string out;  // standard output and standard error, joined as a shell's 2>&1 does
};

// Runs `program` with `args` in `cwd`, with VBOX_USER_HOME set to `home`; waits for it.
RUN_RESULT run_program(const std::string& program, const std::vector<std::string>& args,
                       const std::string& cwd, const std::string& home);

class SimVBoxTest : public ::testing::Test {
  protected:
    void TearDown() override;

    RUN_RESULT vbm(const std::vector<std::string>& args) const;
    std::string home() const { return dir.path + "/home"; }
    std::string slot() const { return dir.path; }
    // "VMState" of the machine from showvminfo --machinereadable, empty when there is none.
    std::string state(const std::string& vm) const;
    // Polls the state until it is `wanted` or `seconds` pass; returns the last state seen.
    std::string wait_state(const std::string& vm, const std::string& wanted,
                           double seconds = 60) const;
    // Polls until `file` in the slot exists, or `seconds` pass; returns whether it exists.
    bool wait_file(const std::string& file, double seconds = 60) const;
    // Creates, registers and configures machine `vm` with the guest script `script` as its
    // disk, a shared folder "shared" and a NAT network card whose cable is plugged in.
    void make_machine(const std::string& vm, const std::string& script) const;
    // The VM process id named in the machine's VBox.log, 0 when none.
    int vm_pid(const std::string& vm) const;
    // The rules of the home's fault file.
    void set_faults(const std::string& rules) const;
    // Runs the stand-in with `args` while it cannot replace `file` (an absolute path): a
    // directory stands where that one process would write the file's temporary copy.
    RUN_RESULT vbm_unable_to_replace(const std::string& file,
                                     const std::vector<std::string>& args) const;

    TEMP_DIR dir{"simvbox"};
};

// Sleeps for real: these tests drive a real VM process.
void pause_seconds(double seconds);
// User plus system CPU time of a process in seconds, -1 when it cannot be read.
double process_cpu_seconds(int pid);
