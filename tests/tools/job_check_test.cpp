#include "tools/job_check.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "driver/job_file.h"
#include "driver/start.h"
#include "ipc/app_init_data.h"
#include "tests/support/temp_dir.h"
#include "vbox/vbox_job.h"
#include "vbox/vbox_machine.h"

namespace {

// A job directory: the job file from `body` (the elements inside <vbox_job>, one per line from
// line 2), the disk image and an input file beside it.
struct JOB_DIR {
    // Made before the constructor body runs, so the writes below have a directory to go to.
    TEMP_DIR dir{"vamorin-check"};
    explicit JOB_DIR(const std::string& body, bool with_image = true) {
        dir.write("vbox_job.xml", "<vbox_job>\n" + body + "</vbox_job>\n");
        // Left out only for the case that expects the image itself to be reported as missing.
        if (with_image)
            dir.write("vm_image.vdi", "guest-script 1\npoweroff\n");
        // Lets a copy_to_shared of input.txt find its file, so such a case yields no missing-file
        // finding.
        dir.write("input.txt", "42\n");
    }
    JOB_CHECK check() const { return check_job_file(dir.file("vbox_job.xml")); }
};

const char BASE[] =
    "<os_name>Linux26</os_name>\n"  // line 2
    "<memory_size_mb>256</memory_size_mb>\n"
    "<enable_shared_directory/>\n";  // line 4

// Lists the findings one per line, as in "5 os_name duplicate: ...", so that a failed expectation
// shows what the checker reported.
std::string describe(const JOB_CHECK& check) {
    std::string text;
    for (const JOB_FINDING& f : check.findings)
        text += std::to_string(f.line) + " " + f.element + " " + f.kind + ": " + f.message + "\n";
    return text;
}

}  // namespace

// A new rule in the checker must leave this job without findings, or the sample has to change with
// it.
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
    // Most bodies here do not start from BASE, since they leave out something that BASE supplies.
    // A memory size of "lots" gives bad-value alone and not missing as well, because the element
    // is there. In the last row input.txt exists, so both findings are about the shared directory
    // being off.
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
        // Compares the whole list, so an extra finding or a different order fails as well.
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
        {true, std::string(MAX_JOB_FILE_BYTES + 1, ' '), "is larger than 16777216 bytes"},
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
    // Pins the full wording, one line per finding with the path in front, so a reworded message
    // has to be changed here too.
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

// The checker knows every element the reader reads: none is called unknown, refused or
// repeated when each is written once in its plainest form.
TEST(CheckJobFile, KnowsEveryElementOfTheReader) {
    std::string body = BASE;
    for (const JOB_ELEMENT& element : JOB_ELEMENTS) {
        std::string name = element.name;
        if (name == "os_name" || name == "memory_size_mb" || name == "enable_shared_directory")
            continue;  // in BASE
        body +=
            element.kind == JOB_SWITCH ? "<" + name + "/>\n" : "<" + name + ">1</" + name + ">\n";
    }
    JOB_DIR job(body);
    JOB_CHECK check = job.check();
    ASSERT_EQ(0, check.reader_result);
    for (const JOB_FINDING& f : check.findings) {
        EXPECT_NE("unknown-element", f.kind) << f.element;
        EXPECT_NE("refused-form", f.kind) << f.element;
        EXPECT_NE("duplicate", f.kind) << f.element;
    }
}

namespace {

std::string file_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

// One name for each image: the wrapper attaches it, the checker looks for it, and every document
// (the guides and the man pages) gives that name and no other.
TEST(JobImageNames, TheWrapperTheCheckerAndTheDocsAgree) {
    VBOX_MACHINE vm;
    vm.job.enable_cache_disk = vm.job.enable_isocontextualization = true;
    APP_INIT_DATA aid;
    set_machine_names(vm, aid, false, 0, 0);
    ASSERT_EQ(JOB_ISO_IMAGE_FILE, vm.iso_image_file);
    ASSERT_EQ(JOB_CACHE_DISK_FILE, vm.cache_disk_file);

    const std::string iso_job =
        std::string(BASE) + "<enable_isocontextualization/>\n<enable_cache_disk/>\n";
    JOB_DIR named(iso_job, false);
    named.dir.write(vm.iso_image_file, "iso");
    named.dir.write(vm.cache_disk_file, "cache");
    EXPECT_TRUE(named.check().findings.empty()) << describe(named.check());
    JOB_DIR misnamed(iso_job, false);
    misnamed.dir.write("vm_isocontextualization.iso", "iso");
    misnamed.dir.write(vm.cache_disk_file, "cache");
    JOB_CHECK check = misnamed.check();
    ASSERT_EQ(1u, check.findings.size()) << describe(check);
    EXPECT_NE(std::string::npos, check.findings[0].message.find(vm.iso_image_file));

    const std::string docs = std::string(SOURCE_DIR) + "/docs";
    DIR* dir = opendir(docs.c_str());
    ASSERT_NE(nullptr, dir);
    const std::regex iso_name("vm_[A-Za-z0-9_]*\\.iso");
    std::vector<std::string> naming;
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name.size() < 3 ||
            (name.substr(name.size() - 3) != ".md" && name.substr(name.size() - 2) != ".1"))
            continue;
        SCOPED_TRACE(name);
        std::string text = file_text(docs + "/" + name);
        for (auto it = std::sregex_iterator(text.begin(), text.end(), iso_name);
             it != std::sregex_iterator(); ++it) {
            EXPECT_EQ(vm.iso_image_file, it->str());
            naming.push_back(name);
        }
    }
    closedir(dir);
    for (const char* document : {"job-file.md", "vamorin.1"}) {
        SCOPED_TRACE(document);
        EXPECT_NE(naming.end(), std::find(naming.begin(), naming.end(), document));
        EXPECT_NE(std::string::npos, file_text(docs + "/" + document).find(vm.cache_disk_file));
    }
}

// A file of any bytes gives JSON that a strict reader takes: well-formed UTF-8 throughout.
TEST(CheckJobFile, JsonIsUtf8WhateverTheFileHolds) {
    const std::string hostile =
        "<os_name>Linux26</os_name>\n<memory_size_mb>2\xff</memory_size_mb>\n"
        "<caf\xe9/>\n  stray \xc3\n<enable_network>\x80</enable_network>\n"
        "<copy_to_shared>\xed\xa0\x80.txt</copy_to_shared>\n";
    JOB_DIR job(hostile);
    std::string path = job.dir.file("vbox_job.xml");
    std::string json = job_check_json(path, job.check());
    EXPECT_NE(std::string::npos, json.find("\"element\":\"caf\\u00e9\""));
    EXPECT_NE(std::string::npos, json.find("'2\\u00ff' is not a whole number"));
    // Every byte from 0x80 up belongs to a well-formed sequence: here only escapes remain.
    for (char c : json) EXPECT_GT(0x80, static_cast<unsigned char>(c)) << json;
}

// A mistake repeated many times gives twenty lines and one that counts the rest.
TEST(CheckJobFile, ListsAFewOfARepeatedMistakeAndCountsTheRest) {
    std::string body = BASE;
    for (int i = 0; i < 25; ++i) body += "<colour/>\n";  // lines 5 to 29
    body += "<enable_networks/>\n";
    JOB_DIR job(body);
    JOB_CHECK check = job.check();
    ASSERT_EQ(22u, check.findings.size()) << describe(check);
    EXPECT_EQ(24, check.findings[19].line);
    const JOB_FINDING& count = check.findings[20];
    EXPECT_EQ(29, count.line);
    EXPECT_EQ("colour", count.element);
    EXPECT_EQ("unknown-element", count.kind);
    EXPECT_NE(std::string::npos, count.message.find("5 more findings of this kind"))
        << count.message;
    EXPECT_EQ("enable_networks", check.findings[21].element);
}

TEST(NearestJobElement, SuggestsOnlyNearNames) {
    EXPECT_EQ("enable_network", nearest_job_element("enable_networking"));
    EXPECT_EQ("memory_size_mb", nearest_job_element("memory_size"));
    EXPECT_EQ("copy_to_shared", nearest_job_element("Copy_To_Shared"));
    EXPECT_EQ("os_name", nearest_job_element("os_name"));
    EXPECT_EQ("", nearest_job_element("memory"));
    EXPECT_EQ("", nearest_job_element("description"));
    // At the bound (a third of the name) and just past it; the nearest of two known names.
    EXPECT_EQ("enable_network", nearest_job_element("enable_netw"));
    EXPECT_EQ("", nearest_job_element("enable_net"));
    EXPECT_EQ("", nearest_job_element("enable_cache"));
    EXPECT_EQ("enable_isocontextualization", nearest_job_element("xenable_isocontextualizationxx"));
    EXPECT_EQ("vm_disk_controller_type", nearest_job_element("vm_disk_controller_typ"));
    EXPECT_EQ("vm_disk_controller_model", nearest_job_element("vm_disk_controler_mode"));
    EXPECT_EQ("", nearest_job_element("minimum_checkpoint_intervals_and_more_words"));
}

// The text checked in memory gives what the same text read from the file gives.
TEST(CheckJobDocument, FindsWhatTheFileGives) {
    const std::string texts[] = {
        std::string("<vbox_job>\n") + BASE + "</vbox_job>\n",
        std::string("<vbox_job>\n") + BASE +
            "<enable_networks/>\n<enable_network></enable_network>\nstray\n</os_name>\n"
            "<os_name>Linux26_64</os_name>\n<copy_to_shared>input.txt</copy_to_shared>\n"
            "<copy_to_shared>absent.txt</copy_to_shared>\n</vbox_job>\n",
        "<job>\n</job>\n",
        "<vbox_job>\n  <os_name>Linux26</os_name>\n",
        "<vbox_job>\n<pf_guest_port>70000</pf_guest_port>\n</vbox_job>\n",
        "",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        TEMP_DIR dir("vamorin-check");
        dir.write("vbox_job.xml", text);
        dir.write("input.txt", "42\n");
        std::string path = dir.file("vbox_job.xml");
        JOB_CHECK from_file = check_job_file(path);
        JOB_CHECK in_memory = check_job_document(path, text);
        EXPECT_EQ(job_check_json(path, from_file), job_check_json(path, in_memory));
    }
}
