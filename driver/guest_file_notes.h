#pragma once
// What the driver has already said about the files the guest writes: a guest file refused for a
// reason that removing it cannot clear (a name that leads outside its folder, a directory in
// place of a file) is looked at again every round, and is logged only the first time. Kept in
// the driver's run state. Main thread.
#include <set>
#include <string>

#include "lib/guest_files.h"

struct GUEST_FILE_NOTES {
    // Notes the refusal `key` ("progress <name> <why>"); true the first time it is given, so that
    // the caller logs it then, false after.
    bool first_time(const std::string& key) { return said.insert(key).second; }

    std::set<std::string> said;  // the refusals logged so far this run
};

// What the last read of the guest's progress file found, so that a file whose stamp has not
// changed since is not opened and read again every round: one stat instead of a walk down the
// slot. The first match of the stamp still reads it once more (a rewrite within the tick of the
// file system's clock keeps the stamp); from the second match on, the memo stands. Kept in the
// driver's run state. Main thread.
struct PROGRESS_FILE_MEMO {
    bool held = false;       // `stamp` and what follows are those of a read of a regular file
    bool confirmed = false;  // read again after a match of `stamp`, and it had not changed
    GUEST_FILE_STAMP stamp;
    bool found = false;  // that read held a number
    double fraction = 0;
};
