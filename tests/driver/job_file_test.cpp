#include "driver/job_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "lib/error_numbers.h"
#include "tests/support/temp_dir.h"

namespace {

// Every field of a record on its own line, so that a mismatch names the field.
std::string describe(const VBOX_JOB& job) {
    // Records are compared only through this text, so a field of VBOX_JOB that is not printed here
    // is not checked by any test that compares records. A new field belongs here and in
    // stale_record.
    std::ostringstream out;
    auto list = [&out](const std::vector<std::string>& names) {
        // The quotes make an empty entry visible: the list "a.txt", "", "b.txt" prints as ['a.txt'
        // '' 'b.txt' ], which differs from a list of two names.
        out << "[";
        for (const std::string& name : names) out << "'" << name << "' ";
        out << "]\n";
    };
    out << "os_name " << job.os_name << "\nmemory_size_mb " << job.memory_size_mb
        << "\nvm_disk_controller_type " << job.vm_disk_controller_type
        << "\nvm_disk_controller_model " << job.vm_disk_controller_model << "\njob_duration "
        << job.job_duration << "\nminimum_checkpoint_interval " << job.minimum_checkpoint_interval
        << "\nfraction_done_filename " << job.fraction_done_filename << "\nenable_vask_dataformat "
        << job.enable_vask_dataformat << "\nenable_network " << job.enable_network
        << "\nenable_shared_directory " << job.enable_shared_directory << "\nenable_floppyio "
        << job.enable_floppyio << "\nenable_cache_disk " << job.enable_cache_disk
        << "\nenable_isocontextualization " << job.enable_isocontextualization
        << "\nenable_remotedesktop " << job.enable_remotedesktop << "\npf_guest_port "
        << job.pf_guest_port << "\npf_host_port " << job.pf_host_port << "\ncopy_to_shared ";
    list(job.copy_to_shared);
    out << "trickle_trigger_file ";
    list(job.trickle_trigger_file);
    out << "completion_trigger_file " << job.completion_trigger_file << "\n";
    return out.str();
}

// A record that differs from the defaults everywhere: what a reader must not build upon.
VBOX_JOB stale_record() {
    // Each value has to differ from the default, or a reader that forgot to reset that field would
    // go unnoticed.
    VBOX_JOB job;
    job.os_name = "Stale";
    job.memory_size_mb = "1";
    job.vm_disk_controller_type = "scsi";
    job.vm_disk_controller_model = "LsiLogic";
    job.job_duration = 1;
    job.minimum_checkpoint_interval = 1;
    job.fraction_done_filename = "stale";
    job.enable_vask_dataformat = job.enable_network = job.enable_shared_directory = true;
    job.enable_floppyio = job.enable_cache_disk = job.enable_isocontextualization = true;
    job.enable_remotedesktop = true;
    job.pf_guest_port = job.pf_host_port = 1;
    job.copy_to_shared = {"stale"};
    job.trickle_trigger_file = {"stale"};
    job.completion_trigger_file = "stale";
    return job;
}

struct PARSED {
    int result;
    std::string log;
};

// Writes `xml` as vbox_job.xml in `dir` (no file for nullptr) and reads it into `job`.
PARSED parse(const TEMP_DIR& dir, const char* xml, VBOX_JOB& job) {
    // With nullptr nothing is written or removed, so a vbox_job.xml that the test has already put
    // in the directory is the one that gets read.
    if (xml) {
        // EXPECT rather than ASSERT, because the ASSERT macros return without a value and cannot
        // be used in a function that returns PARSED.
        EXPECT_TRUE(dir.write("vbox_job.xml", xml));
    }
    testing::internal::CaptureStderr();
    int result = parse_job_file(dir.file("vbox_job.xml").c_str(), job);
    return {result, testing::internal::GetCapturedStderr()};
}

}  // namespace

TEST(ParseJobFile, ReadsEachElementOverTheDefaults) {
    struct CASE {
        const char* body;               // inside <vbox_job>
        // A plain function pointer is enough because the lambdas below capture nothing. Each one
        // names only what its XML changes, and the rest stays at the defaults.
        void (*expect)(VBOX_JOB& job);  // turns the defaults into the expected record
    };
    const CASE cases[] = {
        {"", [](VBOX_JOB&) {}},
        {"<os_name>Linux26</os_name><memory_size_mb>512</memory_size_mb>",
         [](VBOX_JOB& j) {
             j.os_name = "Linux26";
             j.memory_size_mb = "512";
         }},
        {"<vm_disk_controller_type>sata</vm_disk_controller_type>"
         "<vm_disk_controller_model>IntelAhci</vm_disk_controller_model>",
         [](VBOX_JOB& j) {
             j.vm_disk_controller_type = "sata";
             j.vm_disk_controller_model = "IntelAhci";
         }},
        {"<job_duration>3600.5</job_duration>"
         "<minimum_checkpoint_interval>-5</minimum_checkpoint_interval>",  // stored unchanged
         [](VBOX_JOB& j) {
             j.job_duration = 3600.5;
             j.minimum_checkpoint_interval = -5;
         }},
        {"<fraction_done_filename>shared/progress</fraction_done_filename>",
         [](VBOX_JOB& j) { j.fraction_done_filename = "shared/progress"; }},
        {"<enable_network/><enable_shared_directory>1</enable_shared_directory>"
         "<enable_floppyio>7</enable_floppyio><enable_vask_dataformat/><enable_cache_disk/>"
         "<enable_isocontextualization/><enable_remotedesktop/>",
         [](VBOX_JOB& j) {
             // An empty element, 1 and 7 all switch a flag on. In the next case a later 0 switches
             // it off again, so the record ends up equal to the defaults.
             j.enable_network = j.enable_shared_directory = j.enable_floppyio = true;
             j.enable_vask_dataformat = j.enable_cache_disk = true;
             j.enable_isocontextualization = j.enable_remotedesktop = true;
         }},
        {"<enable_floppyio/><enable_floppyio>0</enable_floppyio>", [](VBOX_JOB&) {}},
        {"<pf_guest_port>80</pf_guest_port><pf_host_port>0x1f90</pf_host_port>",
         [](VBOX_JOB& j) {
             j.pf_guest_port = 80;
             // Ports may be written in hexadecimal: 0x1f90 is 4096 + 3840 + 144 = 8080.
             j.pf_host_port = 8080;
         }},
        {"<copy_to_shared>a.txt</copy_to_shared><copy_to_shared/>"
         "<copy_to_shared>b.txt</copy_to_shared>"
         "<trickle_trigger_file>t1</trickle_trigger_file>"
         "<trickle_trigger_file>t2</trickle_trigger_file>",
         [](VBOX_JOB& j) {
             // Repeated list elements are appended in file order, and an empty one still takes its
             // place as an empty name.
             j.copy_to_shared = {"a.txt", "", "b.txt"};
             j.trickle_trigger_file = {"t1", "t2"};
         }},
        {"<completion_trigger_file>first</completion_trigger_file>"
         "<completion_trigger_file>second</completion_trigger_file>"
         "<os_name>Linux26</os_name><os_name>Linux26_64</os_name>",
         [](VBOX_JOB& j) {
             // For an element with a single value the last occurrence wins, unlike the lists
             // above.
             j.completion_trigger_file = "second";
             j.os_name = "Linux26_64";
         }},
    };
    // One directory serves all the cases, since each of them writes vbox_job.xml anew.
    TEMP_DIR dir("vamorin-job");
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.body);
        std::string xml =
            std::string("<?xml version=\"1.0\"?>\n<vbox_job>\n") + c.body + "\n</vbox_job>\n";
        // Starting from stale values proves that the parser begins with the defaults: the empty
        // body must give a default record, not this one.
        VBOX_JOB job = stale_record();
        PARSED p = parse(dir, xml.c_str(), job);
        EXPECT_EQ(0, p.result);
        // Known elements are read without a word, even when they are repeated or hold an odd value
        // such as -5.
        EXPECT_EQ("", p.log);
        VBOX_JOB expected;
        c.expect(expected);
        EXPECT_EQ(describe(expected), describe(job));
    }
}

// The element table names each element's field: a value written under each name lands in the
// field of that name (describe() spells the fields out by hand), and in no other.
TEST(ReadJobDocument, EachElementOfTheTableFillsItsOwnField) {
    const std::string defaults = describe(VBOX_JOB());
    for (const JOB_ELEMENT& element : JOB_ELEMENTS) {
        SCOPED_TRACE(element.name);
        const std::string name = element.name;
        const char* value = nullptr;
        std::string xml = "<" + name + ">";
        switch (element.kind) {
            case JOB_SWITCH:
                xml = "<" + name + "/>";
                value = "1";
                break;
            case JOB_WHOLE_NUMBER:
            case JOB_NUMBER:
                value = element.kind == JOB_NUMBER ? "7.5" : "7";
                xml += value + ("</" + name + ">");
                break;
            case JOB_TEXT:
            case JOB_TEXT_LIST:
                value = "v1";
                xml += "v1</" + name + ">";
                break;
        }
        VBOX_JOB job;
        std::vector<JOB_NOTE> notes;
        ASSERT_EQ(0, read_job_document("<vbox_job>" + xml + "</vbox_job>", job,
                                       [&notes](const JOB_NOTE& note) { notes.push_back(note); }));
        EXPECT_TRUE(notes.empty());
        std::istringstream got(describe(job)), want(defaults);
        std::string got_line, want_line, changed;
        while (std::getline(got, got_line) && std::getline(want, want_line)) {
            if (got_line != want_line)
                changed += got_line + "\n";
        }
        std::string expected = name + " " + value + "\n";
        if (element.kind == JOB_TEXT_LIST)
            expected = name + " ['v1' ]\n";
        EXPECT_EQ(expected, changed);
    }
}

// The notes come back as data, in file order, and the wrapper logs each as its line.
TEST(ReadJobDocument, HandsItsNotesBackInFileOrder) {
    const std::string xml =
        "<vbox_job>\n  <colour>blue</colour>\n  stray\n  <enable_network></enable_network>\n"
        "  <os_name>" +
        std::string(MAX_JOB_STRING + 1, 'x') + "</os_name>\n  <later/>\n</vbox_job>\n";
    VBOX_JOB job;
    std::vector<JOB_NOTE> notes;
    EXPECT_EQ(ERR_BUFFER_OVERFLOW, read_job_document(xml, job, [&notes](const JOB_NOTE& note) {
                  notes.push_back(note);
              }));
    std::string got;
    for (const JOB_NOTE& note : notes)
        got += std::to_string(note.kind) + " " + note.item + "|" + job_note_line(note) + "\n";
    EXPECT_EQ(
        "0 colour|parse_job_file(): unexpected tag colour\n"
        "1 blue|parse_job_file(): unexpected text blue\n"
        "0 /colour|parse_job_file(): unexpected tag /colour\n"
        "1 stray|parse_job_file(): unexpected text stray\n"
        "0 enable_network|parse_job_file(): unexpected tag enable_network\n"
        "2 os_name|parse_job_file(): value of os_name is longer than 65536 bytes; job file "
        "refused\n",
        got);
}

TEST(ParseJobFile, LogsUnknownItemsOneByOneAndGoesOn) {
    TEMP_DIR dir("vamorin-job");
    VBOX_JOB job;
    PARSED p = parse(dir,
                     "<vbox_job>\n  <colour>blue</colour>\n  stray\n"
                     "  <enable_network></enable_network>\n  <job_duration>60</job_duration>\n"
                     "</vbox_job>\n",
                     job);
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
    // Each search starts where the previous line was found, so the messages must come in the order
    // of the file. A missing line leaves the position alone, and the remaining ones are still
    // checked.
    size_t at = 0;
    for (const char* line : lines) {
        size_t found = p.log.find(line, at);
        EXPECT_NE(std::string::npos, found) << "missing in order: " << line << p.log;
        if (found != std::string::npos)
            at = found;
    }
    EXPECT_FALSE(job.enable_network);
    // The duration comes after all the unknown items, so reading 60 shows that parsing went on to
    // the end.
    EXPECT_EQ(60, job.job_duration);
}

TEST(ParseJobFile, AFailureLeavesTheRecordUntouched) {
    struct CASE {
        const char* xml;  // nullptr: no file
        int result;
        const char* log;  // expected in the log before the path; nullptr: nothing logged
    };
    // The last case breaks off before </vbox_job>, after two good elements. Their values must not
    // reach the caller's record, although they were read without trouble.
    const CASE cases[] = {
        {nullptr, ERR_FOPEN, " can't open job file "},
        {"<job>\n<os_name>Linux26</os_name>\n</job>\n", ERR_XML_SYNTAX, nullptr},
        {"<vbox_job>\n  <os_name>Linux26</os_name>\n  <copy_to_shared>x</copy_to_shared>\n",
         ERR_XML_SYNTAX, nullptr},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.xml ? c.xml : "(no file)");
        // A new directory for each case keeps the one without a file independent of the order of
        // the table.
        TEMP_DIR dir("vamorin-job");
        VBOX_JOB job = stale_record();
        PARSED p = parse(dir, c.xml, job);
        EXPECT_EQ(c.result, p.result);
        if (c.log) {
            EXPECT_NE(std::string::npos, p.log.find(c.log + dir.file("vbox_job.xml"))) << p.log;
        } else {
            // A syntax error is reported through the result alone; the parser itself logs only the
            // file it cannot open.
            EXPECT_EQ("", p.log);
        }
        EXPECT_EQ(describe(stale_record()), describe(job));
    }
}

TEST(ParseJobFile, RefusesAStringLongerThanOneCommandArgumentMayBe) {
    TEMP_DIR dir("vamorin-job");
    const char* elements[] = {"os_name", "copy_to_shared", "trickle_trigger_file"};
    for (const char* element : elements) {
        SCOPED_TRACE(element);
        std::string fits = "<" + std::string(element) + ">" + std::string(MAX_JOB_STRING, 'a') +
                           "</" + element + ">";
        VBOX_JOB job;
        PARSED p = parse(dir, ("<vbox_job>" + fits + "</vbox_job>").c_str(), job);
        EXPECT_EQ(0, p.result);
        EXPECT_EQ("", p.log);

        // Just over the bound, and past the scanner's own room for a value (256 KiB).
        for (size_t length : {MAX_JOB_STRING + 1, size_t{262143}, size_t{262144}, size_t{300000}}) {
            SCOPED_TRACE(length);
            std::string over =
                "<" + std::string(element) + ">" + std::string(length, 'b') + "</" + element + ">";
            job = stale_record();
            p = parse(dir, ("<vbox_job>" + fits + over + "</vbox_job>").c_str(), job);
            EXPECT_EQ(ERR_BUFFER_OVERFLOW, p.result);
            EXPECT_NE(std::string::npos,
                      p.log.find(std::string(" parse_job_file(): value of ") + element +
                                 " is longer than 65536 bytes; job file refused\n"))
                << p.log.substr(0, 2000);
            EXPECT_EQ(describe(stale_record()), describe(job));
        }
    }
}

TEST(ParseJobFile, RefusesAFileLargerThanItsBoundWithoutReadingIt) {
    TEMP_DIR dir("vamorin-job");
    ASSERT_TRUE(dir.write("vbox_job.xml", "<vbox_job><job_duration>42</job_duration>"));
    // Sparse: a file of that size costs nothing to make, and must cost nothing to refuse.
    ASSERT_EQ(0, truncate(dir.file("vbox_job.xml").c_str(), MAX_JOB_FILE_BYTES + 1));
    VBOX_JOB job = stale_record();
    PARSED p = parse(dir, nullptr, job);
    EXPECT_EQ(ERR_FILE_TOO_BIG, p.result);
    EXPECT_NE(std::string::npos, p.log.find(" job file " + dir.file("vbox_job.xml") +
                                            " is larger than 16777216 bytes; job file refused\n"))
        << p.log;
    EXPECT_EQ(describe(stale_record()), describe(job));
}

// A port is 16 bits; a larger number would reach the socket calls as another port.
TEST(ParseJobFile, RefusesAPortOutsideSixteenBits) {
    struct CASE {
        const char* element;
        const char* value;
        bool refused;
    };
    const CASE cases[] = {
        {"pf_guest_port", "65535", false}, {"pf_host_port", "0", false},
        {"pf_guest_port", "65536", true},  {"pf_host_port", "65616", true},
        {"pf_host_port", "-1", true},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(std::string(c.element) + " " + c.value);
        TEMP_DIR dir("vamorin-job");
        std::string xml = std::string("<vbox_job><") + c.element + ">" + c.value + "</" +
                          c.element + "></vbox_job>";
        VBOX_JOB job = stale_record();
        PARSED p = parse(dir, xml.c_str(), job);
        EXPECT_EQ(c.refused ? ERR_XML_SYNTAX : 0, p.result);
        if (c.refused) {
            EXPECT_NE(std::string::npos,
                      p.log.find(std::string(" parse_job_file(): ") + c.element + " " + c.value +
                                 " is not a port (0 to 65535); job file refused\n"))
                << p.log;
            EXPECT_EQ(describe(stale_record()), describe(job));
        }
    }
}

// A FIFO (or a directory) in the job file's place is refused at once: an open of a FIFO without
// a writer would block the job for ever.
TEST(ParseJobFile, RefusesWhatIsNotARegularFileWithoutOpeningItBlocking) {
    for (bool fifo : {true, false}) {
        SCOPED_TRACE(fifo ? "fifo" : "directory");
        TEMP_DIR dir("vamorin-job");
        const std::string path = dir.file("vbox_job.xml");
        ASSERT_EQ(0, fifo ? mkfifo(path.c_str(), 0600) : mkdir(path.c_str(), 0755));
        VBOX_JOB job = stale_record();
        PARSED p = parse(dir, nullptr, job);
        EXPECT_EQ(ERR_FOPEN, p.result);
        EXPECT_NE(std::string::npos,
                  p.log.find(" job file " + path + " is not a regular file; job file refused\n"))
            << p.log;
        EXPECT_EQ(describe(stale_record()), describe(job));
    }
}

TEST(ParseJobFile, FollowsASoftLinkFile) {
    TEMP_DIR dir("vamorin-job");
    ASSERT_TRUE(dir.write("real_job.xml", "<vbox_job><job_duration>42</job_duration></vbox_job>"));
    // The job file holds nothing but the link, written with the full path of the real file, so the
    // test does not depend on the working directory.
    ASSERT_TRUE(
        dir.write("vbox_job.xml", "<soft_link>" + dir.file("real_job.xml") + "</soft_link>\n"));
    VBOX_JOB job;
    // Passing nullptr keeps the link file written above; the duration of 42 stands only in the
    // file it points to.
    PARSED p = parse(dir, nullptr, job);
    EXPECT_EQ(0, p.result) << p.log;
    EXPECT_EQ(42, job.job_duration);
}
