#include "tools/job_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace {

// A job directory: the job file from `body` (the elements inside <vbox_job>, one per line from
// line 2), the disk image and an input file beside it.
struct JOB_DIR {
    TEMP_DIR dir{"vamorin-check"};
    explicit JOB_DIR(const std::string& body, bool with_image = true) {
        dir.write("vbox_job.xml", "<vbox_job>\n" + body + "</vbox_job>\n");
        if (with_image)
            dir.write("vm_image.vdi", "guest-script 1\npoweroff\n");
        dir.write("input.txt", "42\n");
    }
    JOB_CHECK check() const { return check_job_file(dir.file("vbox_job.xml")); }
};

const char BASE[] =
    "<os_name>Linux26</os_name>\n"  // line 2
    "<memory_size_mb>256</memory_size_mb>\n"
    "<enable_shared_directory/>\n";  // line 4

std::string describe(const JOB_CHECK& check) {
    std::string text;
    for (const JOB_FINDING& f : check.findings)
        text += std::to_string(f.line) + " " + f.element + " " + f.kind + ": " + f.message + "\n";
    return text;
}

}  // namespace

TEST(CheckJobFile, TheSampleJobIsClean) {
    JOB_CHECK check = check_job_file(std::string(EXAMPLES_DIR) + "/slot/vbox_job.xml");
    EXPECT_EQ(0, check.reader_result);
    EXPECT_TRUE(check.findings.empty()) << describe(check);
    EXPECT_EQ(0, job_check_exit_status(check));
}

// One job file per finding, each otherwise clean: the finding's line, element and kind.
TEST(CheckJobFile, FindsEachMistakeOnItsLine) {
    struct CASE {
        std::string body;  // elements after BASE, from line 5
        int line;
        const char* element;
        const char* kind;
        const char* says;  // a piece of the message
    };
    const CASE cases[] = {
        {"<enable_networking/>\n", 5, "enable_networking", "unknown-element",
         "did you mean <enable_network>?"},
        {"<enable_network></enable_network>\n", 5, "enable_network", "refused-form",
         "write <enable_network/>"},
        {"<enable_floppyio>true</enable_floppyio>\n", 5, "enable_floppyio", "refused-form", ""},
        {"<job_duration>12s</job_duration>\n", 5, "job_duration", "refused-form", "decimal number"},
        {"<pf_guest_port/>\n", 5, "pf_guest_port", "refused-form", "whole number"},
        {"<os_name>Linux26</os_name>\n", 5, "os_name", "duplicate", "first on line 2"},
        {"<vm_disk_controller_type>nvme</vm_disk_controller_type>\n", 5, "vm_disk_controller_type",
         "unknown-controller", "'nvme'"},
        {"<vm_disk_controller_type>sata</vm_disk_controller_type>\n", 5, "vm_disk_controller_model",
         "controller-mismatch", "IntelAhci"},
        {"<pf_guest_port>80</pf_guest_port>\n", 5, "pf_guest_port", "port-forward-without-network",
         "<enable_network/>"},
        {"<fraction_done_filename>progress.txt</fraction_done_filename>\n", 5,
         "fraction_done_filename", "not-in-shared", "write shared/progress.txt"},
        {"<fraction_done_filename>shared/../../p</fraction_done_filename>\n", 5,
         "fraction_done_filename", "leaves-folder", ""},
        {"<trickle_trigger_file>t.xml</trickle_trigger_file>\n"
         "<trickle_trigger_file>../init_data.xml</trickle_trigger_file>\n",
         6, "trickle_trigger_file", "leaves-folder", "'../init_data.xml'"},
        {"<completion_trigger_file>/tmp/done</completion_trigger_file>\n", 5,
         "completion_trigger_file", "leaves-folder", ""},
        {"<completion_trigger_file>shared/done</completion_trigger_file>\n", 5,
         "completion_trigger_file", "bad-value", "shared/shared/done"},
        {"<copy_to_shared>missing.txt</copy_to_shared>\n", 5, "copy_to_shared", "missing-file",
         "'missing.txt'"},
        {"<copy_to_shared>../input.txt</copy_to_shared>\n", 5, "copy_to_shared", "leaves-folder",
         ""},
        {"<job_duration>-5</job_duration>\n", 5, "job_duration", "bad-value", "197"},
        {"<enable_cache_disk/>\n", 5, "enable_cache_disk", "no-effect", ""},
        {"  left over\n", 5, "vbox_job", "stray-text", "'left over'"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.body);
        JOB_DIR job(BASE + c.body);
        JOB_CHECK check = job.check();
        ASSERT_EQ(0, check.reader_result);
        ASSERT_EQ(1u, check.findings.size()) << describe(check);
        const JOB_FINDING& f = check.findings[0];
        EXPECT_EQ(c.line, f.line);
        EXPECT_EQ(c.element, f.element);
        EXPECT_EQ(c.kind, f.kind);
        EXPECT_NE(std::string::npos, f.message.find(c.says)) << f.message;
        EXPECT_EQ(1, job_check_exit_status(check));
    }
}

// What the job needs but does not say: memory, a type, the shared directory for its channels,
// the fixed image names beside the job file.
TEST(CheckJobFile, FindsWhatIsMissing) {
    struct CASE {
        std::string body;
        bool with_image;
        std::vector<std::string> kinds;  // in line order
    };
    const CASE cases[] = {
        {"<os_name>Linux26</os_name>\n", true, {"missing"}},            // memory_size_mb
        {"<memory_size_mb>256</memory_size_mb>\n", true, {"missing"}},  // os_name
        {"<os_name>Linux26</os_name>\n<memory_size_mb>lots</memory_size_mb>\n",
         true,
         {"bad-value"}},
        {"<os_name>Ubuntu_64</os_name>\n<memory_size_mb>512</memory_size_mb>\n",
         true,
         {"needs-acceleration"}},
        {BASE, false, {"missing-file"}},  // vm_image.vdi
        {"<os_name>Linux26</os_name>\n<memory_size_mb>256</memory_size_mb>\n"
         "<enable_isocontextualization/>\n<enable_cache_disk/>\n",
         true,
         {"missing-file", "missing-file"}},  // the ISO image and the cache disk
        {"<os_name>Linux26</os_name>\n<memory_size_mb>256</memory_size_mb>\n"
         "<trickle_trigger_file>t.xml</trickle_trigger_file>\n"
         "<copy_to_shared>input.txt</copy_to_shared>\n",
         true,
         {"shared-directory-off", "shared-directory-off"}},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.body);
        JOB_DIR job(c.body, c.with_image);
        JOB_CHECK check = job.check();
        std::vector<std::string> kinds;
        for (const JOB_FINDING& f : check.findings) kinds.push_back(f.kind);
        EXPECT_EQ(c.kinds, kinds) << describe(check);
    }
}

TEST(CheckJobFile, AFileTheWrapperCannotReadIsStatusTwo) {
    struct CASE {
        bool present;
        std::string text;
        const char* says;
    };
    const CASE cases[] = {
        {false, "", "cannot be opened"},
        {true, "<job>\n</job>\n", "the first element is <job>, not <vbox_job>"},
        {true, "<vbox_job>\n  <os_name>Linux26</os_name>\n", "ends before </vbox_job>"},
        {true, "<vbox_job>\n<os_name>" + std::string(70000, 'x') + "</os_name>\n</vbox_job>\n",
         "value of os_name is longer than 65536 bytes; job file refused"},
        // The wrapper refuses a port that does not fit 16 bits.
        {true, "<vbox_job>\n<pf_guest_port>70000</pf_guest_port>\n</vbox_job>\n",
         "pf_guest_port 70000 is not a port (0 to 65535); job file refused"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.says);
        TEMP_DIR dir("vamorin-check");
        if (c.present)
            dir.write("vbox_job.xml", c.text);
        std::string path = dir.file("vbox_job.xml");
        JOB_CHECK check = check_job_file(path);
        EXPECT_NE(0, check.reader_result);
        EXPECT_EQ(2, job_check_exit_status(check));
        EXPECT_NE(std::string::npos, job_check_text(path, check).find(c.says));
        EXPECT_NE(std::string::npos, job_check_json(path, check).find("\"status\":2"));
    }
}

TEST(CheckJobFile, ReportsOneLinePerFindingAndTheSameAsJson) {
    JOB_DIR job(std::string(BASE) + "<enable_network></enable_network>\n<enable_networks/>\n");
    std::string path = job.dir.file("vbox_job.xml");
    JOB_CHECK check = job.check();
    EXPECT_EQ(path +
                  ":5: enable_network: written in a form the wrapper's reader refuses, so the "
                  "element is ignored and its default stays; write <enable_network/> to switch "
                  "it on (or <enable_network>1</enable_network>; an empty body or a word such "
                  "as true is not read)\n" +
                  path +
                  ":6: enable_networks: unknown element; did you mean <enable_network>? "
                  "The wrapper ignores this one\n",
              job_check_text(path, check));
    std::string json = job_check_json(path, check);
    EXPECT_EQ(0u, json.find("{\"file\":\"" + path + "\",\"status\":1,\"readable\":true,"));
    EXPECT_NE(
        std::string::npos,
        json.find("{\"line\":6,\"element\":\"enable_networks\",\"kind\":\"unknown-element\","));
}

TEST(NearestJobElement, SuggestsOnlyNearNames) {
    EXPECT_EQ("enable_network", nearest_job_element("enable_networking"));
    EXPECT_EQ("memory_size_mb", nearest_job_element("memory_size"));
    EXPECT_EQ("copy_to_shared", nearest_job_element("Copy_To_Shared"));
    EXPECT_EQ("os_name", nearest_job_element("os_name"));
    EXPECT_EQ("", nearest_job_element("memory"));
    EXPECT_EQ("", nearest_job_element("description"));
}
