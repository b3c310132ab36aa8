#include "driver/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Puts a program name in front, as main would receive it, so the cases list only real arguments.
// The vector is taken by value, which leaves the case's own list unchanged for the trace.
COMMAND_LINE scan(std::vector<const char*> args) {
    args.insert(args.begin(), "vamorin");
    COMMAND_LINE options;
    parse_command_line(static_cast<int>(args.size()), args.data(), options);
    return options;
}

}  // namespace

TEST(ParseCommandLine, ReadsEachOptionAndChainsValuesSpelledLikeLaterOptions) {
    struct CASE {
        std::vector<const char*> args;
        double trickle;
        double nthreads;
        int vmimage;
        bool register_only;
    };
    // Fields that a case does not set are expected at zero or false, which also pins down the
    // defaults of COMMAND_LINE.
    const CASE cases[] = {
        {{}, 0, 0, 0, false},
        {{"--trickle", "3600", "--nthreads", "2.5", "--vmimage", "3"}, 3600, 2.5, 3, false},
        {{"--register_only", "--unknown", "7"}, 0, 0, 0, true},
        // The value "--nthreads" reads as 0 and then acts as the option, taking "4".
        {{"--trickle", "--nthreads", "4"}, 0, 4, 0, false},
        {{"--vmimage", "--register_only"}, 0, 0, 0, true},
        {{"--trickle", "-5"}, -5, 0, 0, false},
        // An option without its value is ignored.
        {{"--nthreads", "2", "--vmimage"}, 0, 2, 0, false},
    };
    for (const CASE& c : cases) {
        std::string trace;
        for (const char* a : c.args) trace += std::string(a) + " ";
        SCOPED_TRACE(trace);
        COMMAND_LINE options = scan(c.args);
        EXPECT_EQ(c.trickle, options.trickle_period);
        EXPECT_EQ(c.nthreads, options.nthreads);
        EXPECT_EQ(c.vmimage, options.vmimage);
        EXPECT_EQ(c.register_only, options.register_only);
    }
}

TEST(ParseCommandLine, BoundsOutOfRangeValuesAndNotesThem) {
    struct CASE {
        std::vector<const char*> args;
        double nthreads;
        int vmimage;
        const char* note;  // nullptr: no note
    };
    // Two policies: a thread count is moved to the nearest bound, with NaN going to 0, while an
    // image number that does not fit an int is dropped and leaves 0.
    const CASE cases[] = {
        {{"--nthreads", "64", "--vmimage", "2147483647"}, 64, 2147483647, nullptr},
        {{"--nthreads", "1e10"}, 64, 0, "Option --nthreads 1e10 is outside 0..64; using 64."},
        {{"--nthreads", "-3"}, 0, 0, "Option --nthreads -3 is outside 0..64; using 0."},
        {{"--nthreads", "nan"}, 0, 0, "Option --nthreads nan is outside 0..64; using 0."},
        {{"--vmimage", "2147483648"},
         0,
         0,
         "Option --vmimage 2147483648 is outside the range of an int; ignored."},
        {{"--vmimage", "-99999999999999999999"},
         0,
         0,
         "Option --vmimage -99999999999999999999 is outside the range of an int; ignored."},
    };
    for (const CASE& c : cases) {
        // Index 1 is the value under test, so each case needs at least two arguments.
        SCOPED_TRACE(c.args[1]);
        COMMAND_LINE options = scan(c.args);
        EXPECT_EQ(c.nthreads, options.nthreads);
        EXPECT_EQ(c.vmimage, options.vmimage);
        std::vector<std::string> notes;
        if (c.note)
            notes.push_back(c.note);
        // The whole list is compared, so an extra or repeated note fails too.
        EXPECT_EQ(notes, options.notes);
    }
}

// The command line is read before standard error goes to stderr.txt: its notes wait for
// log_command_line_notes.
TEST(ParseCommandLine, KeepsItsNotesForTheLogOfTheJob) {
    // The first capture shows that parsing stays silent; the second one takes what the delayed
    // call writes.
    testing::internal::CaptureStderr();
    COMMAND_LINE options = scan({"--nthreads", "2", "--trickle"});
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    testing::internal::CaptureStderr();
    log_command_line_notes(options);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, log.find("): Option --trickle needs a value; ignored.\n")) << log;
}

TEST(PrintRequestedInformation, HelpOrVersionIsPrintedAndEverythingElseRunsTheJob) {
    struct CASE {
        std::vector<const char*> args;
        bool printed;
        const char* starts_with;  // what the output begins with; "" when nothing is printed
    };
    const CASE cases[] = {
        {{"--help"}, true, "Usage: vamorin [--trickle SECONDS]"},
        {{"--version"}, true, "vamorin 7.5.26095\n"},
        {{"--version", "--help"}, true, "Usage: vamorin"},
        {{"--trickle", "60", "--version"}, true, "vamorin 7.5.26095\n"},
        {{"--trickle", "60", "-h"}, true, "Usage: vamorin"},
        {{"--trickle", "60", "-help", "--helpme", "version", "-v"}, false, ""},
        {{}, false, ""},
    };
    for (const CASE& c : cases) {
        std::string trace;
        for (const char* a : c.args) trace += std::string(a) + " ";
        SCOPED_TRACE(trace);
        COMMAND_LINE options = scan(c.args);
        FILE* out = tmpfile();
        ASSERT_NE(nullptr, out);
        EXPECT_EQ(c.printed, print_requested_information(options, out));
        std::string text(4096, '\0');
        rewind(out);
        text.resize(fread(&text[0], 1, text.size(), out));
        fclose(out);
        EXPECT_EQ(0u, text.rfind(c.starts_with, 0)) << text;
        if (!c.printed) {
            EXPECT_EQ("", text);
        }
    }
}
