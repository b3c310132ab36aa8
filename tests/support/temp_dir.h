#pragma once
// A fresh temporary directory for one test, removed afterwards unless the test failed: then it is
// kept and its path printed, so the slot's files can be looked at.
#include <string>

struct TEMP_DIR {
    std::string path;  // absolute, no trailing slash

    explicit TEMP_DIR(const char* tag = "vamorin");
    ~TEMP_DIR();
    TEMP_DIR(const TEMP_DIR&) = delete;
    TEMP_DIR& operator=(const TEMP_DIR&) = delete;

    std::string file(const std::string& name) const { return path + "/" + name; }
    // Writes `contents` to `name` inside the directory; returns false when that fails.
    bool write(const std::string& name, const std::string& contents) const;
    // The whole contents of `name`, or empty when it cannot be read.
    std::string read(const std::string& name) const;
    bool exists(const std::string& name) const;
};

// Runs `fn` with the current directory changed to `dir`, then changes back.
struct SCOPED_CHDIR {
    explicit SCOPED_CHDIR(const std::string& dir);
    ~SCOPED_CHDIR();
    std::string old_dir;
};
