#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "sim/client/client_init_data.h"
#include "sim/client/client_numbers.h"
#include "sim/client/client_result.h"
#include "sim/client/client_run.h"

namespace {

// Prefixes the current directory without resolving "." or "..", so "../x" in "/home/a" gives
// "/home/a/../x". If getcwd fails, the relative path is returned as it came.
std::string absolute_path(const std::string& path) {
    if (!path.empty() && path[0] == '/')
        return path;
    char buf[4096];
    if (!getcwd(buf, sizeof(buf)))
        return path;
    std::string out = buf;
    // In the root directory the slash is already there, and a second one would give "//name".
    if (out != "/")
        out += "/";
    return out + path;
}

// Drops trailing slashes (but keeps "/").
std::string strip_slashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

}  // namespace

const char* client_usage() {
    return "usage: tavro_client --slot DIR [options] [--] COMMAND [ARG...]\n"
           "       tavro_client --help | -h | --version\n"
           "  --scenario TEXT        steps such as 'at 5 suspend; at 8 resume; at 20 quit'\n"
           "  --scenario-file FILE   steps read from FILE\n"
           "  --output FILE          JSON lines to FILE instead of standard output\n"
           "  --timeout SECONDS      kill the application after SECONDS\n"
           "  --shm sysv|mmap|none   kind of shared segment (default sysv)\n"
           "  --set NAME=VALUE       set an init data field (repeatable)\n"
           "  --no-init-data         leave no init_data.xml in the slot\n"
           "  --init-data-file FILE  copy FILE as init_data.xml\n"
           "  --leave-trickle-files  read announced trickle-up files but leave them in the slot\n"
           "See sim/client/README.md for the scenario syntax and the JSON records.\n";
}

int parse_client_options(int argc, char** argv, CLIENT_OPTIONS& options, std::string& error) {
    std::string scenario;
    int i = 1;
    auto value_of = [&](const char* option, std::string& value) {
        if (i + 1 >= argc) {
            error = std::string(option) + " needs a value";
            return false;
        }
        value = argv[++i];
        return true;
    };
    for (; i < argc; ++i) {
        std::string arg = argv[i];
        std::string value;
        if (arg == "--") {
            ++i;
            break;
        }
        if (arg == "--help" || arg == "-h")
            return PARSE_HELP;
        if (arg == "--version")
            return PARSE_VERSION;
        if (arg.size() < 2 || arg.compare(0, 2, "--") != 0)
            break;
        if (arg == "--slot") {
            if (!value_of("--slot", value))
                return CLIENT_BAD_USAGE;
            if (value.empty()) {
                error = "--slot needs a directory";
                return CLIENT_BAD_USAGE;
            }
            options.slot = strip_slashes(absolute_path(value));
        } else if (arg == "--scenario") {
            if (!value_of("--scenario", value))
                return CLIENT_BAD_USAGE;
            scenario += value + "\n";
        } else if (arg == "--scenario-file") {
            if (!value_of("--scenario-file", value))
                return CLIENT_BAD_USAGE;
            std::ifstream in(value);
            if (!in) {
                error = "cannot read scenario file '" + value + "'";
                return CLIENT_BAD_USAGE;
            }
            std::stringstream ss;
            ss << in.rdbuf();
            scenario += ss.str() + "\n";
        } else if (arg == "--output") {
            if (!value_of("--output", value))
                return CLIENT_BAD_USAGE;
            options.output = value;
        } else if (arg == "--timeout") {
            if (!value_of("--timeout", value))
                return CLIENT_BAD_USAGE;
            double t = 0;
            if (!convert_double(value, t) || t <= 0) {
                error = "--timeout needs a positive number of seconds, not '" + value + "'";
                return CLIENT_BAD_USAGE;
            }
            options.timeout = t;
        } else if (arg == "--shm") {
            if (!value_of("--shm", value))
                return CLIENT_BAD_USAGE;
            if (value == "sysv") {
                options.shm = SEGMENT_SYSV;
            } else if (value == "mmap") {
                options.shm = SEGMENT_MMAP;
            } else if (value == "none") {
                options.shm = SEGMENT_NONE;
            } else {
                error = "--shm takes sysv, mmap or none, not '" + value + "'";
                return CLIENT_BAD_USAGE;
            }
        } else if (arg == "--set") {
            if (!value_of("--set", value))
                return CLIENT_BAD_USAGE;
            options.settings.push_back(value);
        } else if (arg == "--no-init-data") {
            options.init_data = INIT_DATA_NONE;
        } else if (arg == "--leave-trickle-files") {
            options.leave_trickle_files = true;
        } else if (arg == "--init-data-file") {
            if (!value_of("--init-data-file", value))
                return CLIENT_BAD_USAGE;
            options.init_data = INIT_DATA_COPY;
            options.init_data_file = absolute_path(value);
        } else {
            error = "unknown option '" + arg + "'";
            return CLIENT_BAD_USAGE;
        }
    }
    if (options.slot.empty()) {
        error = "--slot is required";
        return CLIENT_BAD_USAGE;
    }
    for (; i < argc; ++i) options.command.push_back(argv[i]);
    if (options.command.empty()) {
        error = "no application command given";
        return CLIENT_BAD_USAGE;
    }
    std::string& program = options.command[0];
    if (program.find('/') != std::string::npos)
        program = absolute_path(program);

    int retval = parse_scenario(scenario, options.steps, error);
    if (retval)
        return retval;

    // Settings and re-read assignments are checked now, so that a typo is a usage error and
    // not a surprise in the middle of a run.
    CLIENT_INIT_DATA scratch;
    for (const std::string& s : options.settings) {
        retval = scratch.set(s, 1, error);
        if (retval) {
            error = "--set " + error;
            return retval;
        }
    }
    for (const SCENARIO_STEP& step : options.steps) {
        for (const std::string& s : step.assignments) {
            retval = scratch.set(s, 1, error);
            if (retval) {
                error = "scenario step '" + step.step + "': " + error;
                return retval;
            }
        }
    }
    return PARSE_RUN;
}
