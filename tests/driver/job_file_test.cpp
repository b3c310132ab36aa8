#include "driver/job_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/error_numbers.h"
#include "tests/support/temp_dir.h"
#include "vbox/vbox_machine.h"

namespace {

struct PARSED {
    int result;
    std::string log;
};

PARSED parse(const TEMP_DIR& dir, VBOX_MACHINE& vm, const char* xml) {
    if (xml) {
        EXPECT_TRUE(dir.write("vbox_job.xml", xml));
    }
    testing::internal::CaptureStderr();
    int result = parse_job_file(vm, dir.file("vbox_job.xml").c_str());
    return {result, testing::internal::GetCapturedStderr()};
}

}  // namespace

TEST(ParseJobFile, AnEmptyJobKeepsEveryDefault) {
    TEMP_DIR dir("vamorin-job");
    VBOX_MACHINE vm;
    PARSED p = parse(dir, vm, "<vbox_job>\n</vbox_job>\n");
    EXPECT_EQ(0, p.result);
    EXPECT_EQ("", p.log);
    EXPECT_EQ("", vm.os_name);
    EXPECT_EQ("ide", vm.vm_disk_controller_type);
    EXPECT_EQ("PIIX4", vm.vm_disk_controller_model);
    EXPECT_EQ(0, vm.job_duration);
    EXPECT_EQ(600, vm.minimum_checkpoint_interval);
    EXPECT_FALSE(vm.enable_network || vm.enable_shared_directory || vm.enable_floppyio ||
                 vm.enable_vask_dataformat || vm.enable_cache_disk ||
                 vm.enable_isocontextualization || vm.enable_remotedesktop);
    EXPECT_EQ(0, vm.pf_guest_port);
    EXPECT_TRUE(vm.copy_to_shared.empty() && vm.trickle_trigger_file.empty());
}

TEST(ParseJobFile, ReadsEveryElementListsInOrderAndTheLastOfTheRest) {
    TEMP_DIR dir("vamorin-job");
    VBOX_MACHINE vm;
    PARSED p = parse(dir, vm,
                     "<?xml version=\"1.0\"?>\n<vbox_job>\n"
                     "  <os_name>Linux26</os_name>\n  <memory_size_mb>512</memory_size_mb>\n"
                     "  <vm_disk_controller_type>sata</vm_disk_controller_type>\n"
                     "  <vm_disk_controller_model>IntelAhci</vm_disk_controller_model>\n"
                     "  <job_duration>3600.5</job_duration>\n"
                     "  <minimum_checkpoint_interval>-5</minimum_checkpoint_interval>\n"
                     "  <fraction_done_filename>shared/progress</fraction_done_filename>\n"
                     "  <enable_network/>\n  <enable_shared_directory>1</enable_shared_directory>\n"
                     "  <enable_floppyio>0</enable_floppyio>\n  <enable_vask_dataformat/>\n"
                     "  <enable_cache_disk/>\n  <enable_isocontextualization/>\n"
                     "  <enable_remotedesktop/>\n"
                     "  <pf_guest_port>80</pf_guest_port>\n  <pf_host_port>0x1f90</pf_host_port>\n"
                     "  <copy_to_shared>a.txt</copy_to_shared>\n  <copy_to_shared/>\n"
                     "  <copy_to_shared>b.txt</copy_to_shared>\n"
                     "  <trickle_trigger_file>t1</trickle_trigger_file>\n"
                     "  <trickle_trigger_file>t2</trickle_trigger_file>\n"
                     "  <completion_trigger_file>first</completion_trigger_file>\n"
                     "  <completion_trigger_file>second</completion_trigger_file>\n"
                     "  <os_name>Linux26_64</os_name>\n"
                     "</vbox_job>\n");
    EXPECT_EQ(0, p.result) << p.log;
    EXPECT_EQ("Linux26_64", vm.os_name);
    EXPECT_EQ("512", vm.memory_size_mb);
    EXPECT_EQ("sata", vm.vm_disk_controller_type);
    EXPECT_EQ("IntelAhci", vm.vm_disk_controller_model);
    EXPECT_EQ(3600.5, vm.job_duration);
    EXPECT_EQ(-5, vm.minimum_checkpoint_interval);  // stored unchanged
    EXPECT_EQ("shared/progress", vm.fraction_done_filename);
    EXPECT_TRUE(vm.enable_network && vm.enable_shared_directory && vm.enable_vask_dataformat &&
                vm.enable_cache_disk && vm.enable_isocontextualization && vm.enable_remotedesktop);
    EXPECT_FALSE(vm.enable_floppyio);
    EXPECT_EQ(80, vm.pf_guest_port);
    EXPECT_EQ(8080, vm.pf_host_port);
    EXPECT_EQ((std::vector<std::string>{"a.txt", "", "b.txt"}), vm.copy_to_shared);
    EXPECT_EQ((std::vector<std::string>{"t1", "t2"}), vm.trickle_trigger_file);
    EXPECT_EQ("second", vm.completion_trigger_file);
}

TEST(ParseJobFile, LogsUnknownItemsOneByOneAndGoesOn) {
    TEMP_DIR dir("vamorin-job");
    VBOX_MACHINE vm;
    PARSED p = parse(dir, vm,
                     "<vbox_job>\n  <colour>blue</colour>\n  stray\n"
                     "  <enable_network></enable_network>\n  <job_duration>60</job_duration>\n"
                     "</vbox_job>\n");
    EXPECT_EQ(0, p.result);
    const char* lines[] = {
        " parse_job_file(): unexpected tag colour\n",
        " parse_job_file(): unexpected text blue\n",
        " parse_job_file(): unexpected tag /colour\n",
        " parse_job_file(): unexpected text stray\n",
        // A boolean element with an empty body is not taken (its reader consumed the end tag):
        // networking stays off.
        " parse_job_file(): unexpected tag enable_network\n",
    };
    size_t at = 0;
    for (const char* line : lines) {
        size_t found = p.log.find(line, at);
        EXPECT_NE(std::string::npos, found) << "missing in order: " << line << p.log;
        if (found != std::string::npos)
            at = found;
    }
    EXPECT_FALSE(vm.enable_network);
    EXPECT_EQ(60, vm.job_duration);
}

TEST(ParseJobFile, FailsOnAMissingOrBrokenFile) {
    struct CASE {
        const char* xml;  // nullptr: no file
        int result;
        const char* log;  // expected in the log; nullptr: nothing logged
    };
    const CASE cases[] = {
        {nullptr, ERR_FOPEN, " can't open job file "},
        {"<job>\n</job>\n", ERR_XML_SYNTAX, nullptr},
        {"<vbox_job>\n  <job_duration>60</job_duration>\n", ERR_XML_SYNTAX, nullptr},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.xml ? c.xml : "(no file)");
        TEMP_DIR dir("vamorin-job");
        VBOX_MACHINE vm;
        PARSED p = parse(dir, vm, c.xml);
        EXPECT_EQ(c.result, p.result);
        if (c.log) {
            EXPECT_NE(std::string::npos, p.log.find(c.log + dir.file("vbox_job.xml")));
        } else {
            EXPECT_EQ("", p.log);
        }
    }
}

TEST(ParseJobFile, FollowsASoftLinkFile) {
    TEMP_DIR dir("vamorin-job");
    ASSERT_TRUE(dir.write("real_job.xml", "<vbox_job><job_duration>42</job_duration></vbox_job>"));
    ASSERT_TRUE(
        dir.write("vbox_job.xml", "<soft_link>" + dir.file("real_job.xml") + "</soft_link>\n"));
    VBOX_MACHINE vm;
    PARSED p = parse(dir, vm, nullptr);
    EXPECT_EQ(0, p.result) << p.log;
    EXPECT_EQ(42, vm.job_duration);
}
