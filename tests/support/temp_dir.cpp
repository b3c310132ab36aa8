/*
 * Gives a test its own directory and a temporary change of working directory, both undone by
 * destructors, and reports a failed setup as a test failure instead of throwing.
 */
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

TEMP_DIR::TEMP_DIR(const char* tag) {
    const char* base = getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/" + tag + "-XXXXXX";
    // mkdtemp writes the unique name over the X's in place, so it needs a writable buffer.
    char* made = mkdtemp(&templ[0]);
    if (!made) {
        // path stays empty here, which tells the destructor that there is nothing to remove.
        ADD_FAILURE() << "mkdtemp failed for " << templ;
        return;
    }
    path = made;
}

TEMP_DIR::~TEMP_DIR() {
    if (path.empty())
        return;
    // HasFailure covers the whole running test, so in a loop over cases the directories made after
    // the first failure are kept too.
    if (::testing::Test::HasFailure()) {
        fprintf(stderr, "kept test directory %s\n", path.c_str());
        return;
    }
    std::string cmd = "rm -rf '" + path + "'";
    if (system(cmd.c_str()) != 0)
        fprintf(stderr, "could not remove %s\n", path.c_str());
}

bool TEMP_DIR::write(const std::string& name, const std::string& contents) const {
    std::ofstream out(file(name), std::ios::binary | std::ios::trunc);
    out << contents;
    return static_cast<bool>(out);
}

std::string TEMP_DIR::read(const std::string& name) const {
    std::ifstream in(file(name), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool TEMP_DIR::exists(const std::string& name) const {
    return access(file(name).c_str(), F_OK) == 0;
}

SCOPED_CHDIR::SCOPED_CHDIR(const std::string& dir) {
    char buf[4096];
    if (getcwd(buf, sizeof(buf)))
        old_dir = buf;
    if (chdir(dir.c_str()) != 0)
        ADD_FAILURE() << "chdir failed for " << dir;
}

SCOPED_CHDIR::~SCOPED_CHDIR() {
    // old_dir is empty when getcwd failed; there is then no place to return to.
    if (!old_dir.empty() && chdir(old_dir.c_str()) != 0)
        fprintf(stderr, "chdir back failed\n");
}
