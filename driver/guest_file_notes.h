#pragma once
// What the driver has already said about the files the guest writes: a guest file refused for a
// reason that removing it cannot clear (a name that leads outside its folder, a directory in
// place of a file) is looked at again every round, and is logged only the first time. Kept in
// the driver's run state. Main thread.
#include <set>
#include <string>

struct GUEST_FILE_NOTES {
    // Notes the refusal `key` ("progress <name> <why>"); true the first time it is given, so that
    // the caller logs it then, false after.
    bool first_time(const std::string& key) { return said.insert(key).second; }

    std::set<std::string> said;  // the refusals logged so far this run
};
