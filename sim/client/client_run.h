#pragma once
// One run of the client stand-in: it prepares the slot (init data, shared segment), starts the
// job, plays the scenario against it, records what the job sends and reports how it ended, as
// JSON lines. The command line, the scenario syntax and the records are described in
// sim/client/README.md. Main thread only.
#include <string>
#include <vector>

#include "sim/client/client_scenario.h"
#include "sim/client/client_segment.h"

enum INIT_DATA_MODE {
    INIT_DATA_WRITE,  // write a full init_data.xml from the defaults and the settings
    INIT_DATA_COPY,   // copy a given file byte for byte
    INIT_DATA_NONE,   // leave no init_data.xml in the slot
};

struct CLIENT_OPTIONS {
    std::string slot;                  // absolute path
    std::vector<std::string> command;  // the job's command line; command[0] absolute when it
                                       // holds a slash
    std::vector<SCENARIO_STEP> steps;  // sorted by time
    std::string output;                // JSON lines go here; empty: standard output
    double timeout = 0;                // seconds since the job started; 0: no limit
    SEGMENT_KIND shm = SEGMENT_SYSV;
    INIT_DATA_MODE init_data = INIT_DATA_WRITE;
    std::string init_data_file;         // INIT_DATA_COPY: the file to copy
    std::vector<std::string> settings;  // "NAME=VALUE" for the init data, in order
    // Read each announced trickle_up.xml but leave it in the slot, as a client that is slow to
    // take its files may (nothing promises that a client moves the file at once).
    bool leave_trickle_files = false;
};

enum PARSE_RESULT {
    PARSE_RUN = 0,      // options filled in: run
    PARSE_HELP = 1,     // usage asked for (--help, -h)
    PARSE_VERSION = 2,  // version asked for (--version)
};

// Scans the command line (argv[0] is the program). Checks the settings and the assignments of
// re-read steps against the init data fields. Returns PARSE_RUN, PARSE_HELP or PARSE_VERSION, or
// CLIENT_BAD_USAGE with the reason in `error`.
int parse_client_options(int argc, char** argv, CLIENT_OPTIONS& options, std::string& error);

// The usage text printed by --help and after a usage error.
const char* client_usage();

// Runs the job to its end and returns the stand-in's exit status (0, 1, 3, 124, 129, 130 or 143;
// see the README). Messages about failures go to standard error.
int run_client(const CLIENT_OPTIONS& options);
