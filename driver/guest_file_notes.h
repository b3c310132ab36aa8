#pragma once
// What the driver has already said about the files the guest writes: a guest file refused for a
// reason that removing it cannot clear (a name that leads outside its folder, a directory in
// place of a file) is looked at again every round, and is logged only the first time. Kept in
// the driver's run state. Main thread.
#include <set>
#include <string>

struct GUEST_FILE_NOTES {
    // True the first time `key` is given, false after.
    bool first(const std::string& key) { return said.insert(key).second; }

    std::set<std::string> said;
};
