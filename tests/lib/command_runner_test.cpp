#include "lib/command_runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/error_numbers.h"
#include "tests/support/temp_dir.h"

namespace {

// Short, so that the tests of a hung command end quickly; long enough for a loaded machine to
// start the program.
constexpr double SHORT_BOUND = 0.5;

int run(const std::vector<std::string>& argv, COMMAND_RESULT& result, double time_limit = 60,
        size_t output_limit = COMMAND_OUTPUT_LIMIT) {
    COMMAND command;
    command.argv = argv;
    command.time_limit = time_limit;
    command.output_limit = output_limit;
    return command_runner_seam.current().run(command, result);
}

// True once every process holding the write end of `pipe_fds` has ended; waits up to 10 s.
bool holders_gone(int pipe_fds[2]) {
    // Our own write end has to go first; while it is open, the read end cannot reach end of file.
    close(pipe_fds[1]);
    struct pollfd p = {pipe_fds[0], POLLIN, 0};
    char c;
    // Nothing is written to the pipe, so it becomes readable only at end of file, where read
    // returns 0. A poll that runs out returns 0 and means some process still has the pipe open.
    bool gone = poll(&p, 1, 10000) == 1 && read(pipe_fds[0], &c, 1) == 0;
    close(pipe_fds[0]);
    return gone;
}

}  // namespace

TEST(CommandRunner, PassesEachArgumentLiterallyAndReportsOutputAndStatus) {
    struct CASE {
        std::vector<std::string> argv;
        std::string output;
        int exit_status;
        int signal;
    };
    const CASE cases[] = {
        {{"printf", "[%s]", "a b", "$(touch x)", "*", "", "'q'"},
         "[a b][$(touch x)][*][]['q']",
         0,
         0},
        {{"sh", "-c", "echo out; echo err >&2; echo out2; exit 3"}, "out\nerr\nout2\n", 3, 0},
        {{"sh", "-c", "kill -TERM $$"}, "", -1, SIGTERM},
        // An exit status above 128 is an exit, not a signal.
        {{"sh", "-c", "exit 143"}, "", 143, 0},
        {{"sh", "-c", "exit 137"}, "", 137, 0},
        {{"sh", "-c", "cat; readlink /proc/$$/fd/0"}, "/dev/null\n", 0, 0},  // no input to wait for
        {{"sh", "-c", "printf '\\000x'"}, std::string("\0x", 2), 0, 0},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.argv.back());
        COMMAND_RESULT result;
        EXPECT_EQ(0, run(c.argv, result));
        EXPECT_EQ(c.output, result.output);
        EXPECT_EQ(c.exit_status, result.exit_status);
        EXPECT_EQ(c.signal, result.signal);
        EXPECT_FALSE(result.output_cut);
    }
}

TEST(CommandRunner, AProgramThatCannotStartIsExec) {
    TEMP_DIR dir("runner");
    ASSERT_TRUE(dir.write("not-executable", "#!/bin/sh\necho ran\n"));
    struct CASE {
        std::vector<std::string> argv;
        int error;
    };
    const CASE cases[] = {
        {{"vamorin-no-such-program"}, ENOENT},
        {{dir.file("not-executable")}, EACCES},
        {{}, EINVAL},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.argv.empty() ? "(none)" : c.argv[0]);
        COMMAND_RESULT result;
        EXPECT_EQ(ERR_EXEC, run(c.argv, result));
        EXPECT_EQ(c.error, result.error);
        EXPECT_EQ("", result.output);
    }
}

TEST(CommandRunner, AHungCommandIsKilledAtItsBoundWithItsChildren) {
    int alive[2];
    ASSERT_EQ(0, pipe(alive));  // inherited by the command and the process it starts
    COMMAND_RESULT result;
    EXPECT_EQ(ERR_TIMEOUT,
              run({"sh", "-c", "echo started; sleep 1000 & sleep 1000"}, result, SHORT_BOUND));
    EXPECT_EQ("started\n", result.output);
    EXPECT_EQ(SIGKILL, result.signal);
    EXPECT_EQ(-1, result.exit_status);
    EXPECT_TRUE(holders_gone(alive));
}

TEST(CommandRunner, OutputIsBoundedAlsoWhenTheCommandPrintsForever) {
    COMMAND_RESULT result;
    // Output past the limit must still be drained: if the runner stopped reading at 1000 bytes,
    // the pipe would fill and head could not finish with status 0.
    EXPECT_EQ(0, run({"sh", "-c", "head -c 300000 /dev/zero; echo end >&2"}, result, 60, 1000));
    EXPECT_EQ(std::string(1000, '\0'), result.output);
    EXPECT_TRUE(result.output_cut);
    EXPECT_EQ(0, result.exit_status);

    EXPECT_EQ(ERR_TIMEOUT, run({"yes"}, result, SHORT_BOUND, 4096));
    EXPECT_EQ(4096u, result.output.size());
    EXPECT_EQ("y\ny\n", result.output.substr(0, 4));
    EXPECT_TRUE(result.output_cut);
}

TEST(CommandRunner, ReturnsWhenTheCommandEndsThoughItsChildHoldsTheOutput) {
    COMMAND_RESULT result;
    // With a bound of a minute, waiting for the end of the output would be a time-out.
    EXPECT_EQ(0, run({"sh", "-c", "sleep 1000 & echo $!"}, result, 60));
    EXPECT_EQ(0, result.exit_status);
    int child = atoi(result.output.c_str());
    // atoi gives 0 when no number was printed, and kill with 0 would signal the test's own process
    // group.
    ASSERT_GT(child, 1);
    // Success shows that the background sleep outlived the shell; it also ends it.
    EXPECT_EQ(0, kill(child, SIGKILL));
}

TEST(CommandRunner, TheCommandInheritsNoneOfTheRunnersDescriptors) {
    // The runner's pipe takes the lowest free descriptors: find them first.
    int probe[2];
    ASSERT_EQ(0, pipe(probe));
    close(probe[0]);
    close(probe[1]);
    // The shell looks in its own descriptor table. The closing "checked" proves that the loop ran,
    // so a script that failed cannot pass for one that found nothing.
    const std::string check = "for fd in " + std::to_string(probe[0]) + " " +
                              std::to_string(probe[1]) +
                              "; do [ -e /proc/$$/fd/$fd ] && echo leaked $fd; done; echo checked";
    COMMAND_RESULT result;
    EXPECT_EQ(0, run({"sh", "-c", check}, result));
    EXPECT_EQ("checked\n", result.output);
}
