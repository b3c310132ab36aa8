#pragma once
// The options of the vamorin command line. Main thread, once at start-up.
//
//   --trickle <seconds>   period of the elapsed-time trickle-up messages; 0 or less: none
//   --nthreads <count>    virtual CPUs; overrides the init data's ncpus when not 0
//   --vmimage <index>     selects the disk image vm_image_<index>.vdi (not when stand-alone)
//   --register_only       create or register the VM, then remove it again and stop
//   --help (-h), --version  print the usage or the version on standard output and exit 0, before
//                         the runtime starts: nothing in the current directory is touched
//
// Arguments are compared in this order at each position; an option that takes a value consumes
// the next argument, and that value is then compared with the options after it as well, so a
// value spelled like a later option also acts as that option. Unknown arguments are ignored.
//
// The command line is read before the client runtime sends standard error to stderr.txt, so what
// it has to say is kept in `notes` and logged by log_command_line_notes once the runtime runs.
#include <cstdio>
#include <string>
#include <vector>

// The most virtual CPUs --nthreads may ask for: the most a VirtualBox machine can have.
constexpr double MAX_CPU_COUNT = 64;

struct COMMAND_LINE {
    double trickle_period = 0;  // seconds of elapsed time; 0 when not given
    double nthreads = 0;        // requested virtual CPUs, 0..MAX_CPU_COUNT; 0 when not given
    int vmimage = 0;            // image index; 0 keeps vm_image.vdi
    bool register_only = false;
    bool show_help = false;          // --help or -h: print the usage, run nothing
    bool show_version = false;       // --version: print the version, run nothing
    std::vector<std::string> notes;  // lines for the log, without prefix or line feed
};

// Fills `options` from argv[1..argc-1]. Noted in `options.notes` (the option is otherwise
// ignored): an option that needs a value but is the last argument; a --vmimage value outside
// the int range. A --nthreads value outside 0..MAX_CPU_COUNT (or not a number) is bounded to
// that range (NaN and negative values to 0) and noted.
void parse_command_line(int argc, const char* const* argv, COMMAND_LINE& options);

// For --help or --version: writes the usage (which wins when both are given) or the version line
// "vamorin 7.5.26095" to `out` and returns true; false, writing nothing, for a run of the job.
bool print_requested_information(const COMMAND_LINE& options, FILE* out);
// Logs each of `options.notes`, one line each.
void log_command_line_notes(const COMMAND_LINE& options);
