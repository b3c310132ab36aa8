#include "driver/command_line.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "driver/banner.h"
#include "lib/vbox_log.h"

namespace {

// Moves `i` onto the option's value; false (and a note) when the option is the last argument.
bool take_value(int argc, const char* const* argv, int& i, COMMAND_LINE& options) {
    // On failure the index stays on the option itself, so the caller's later comparisons still
    // look at a valid argument.
    if (i + 1 >= argc) {
        options.notes.push_back(std::string("Option ") + argv[i] + " needs a value; ignored.");
        return false;
    }
    ++i;
    return true;
}

const char USAGE[] =
    "Usage: vamorin [--trickle SECONDS] [--nthreads COUNT] [--vmimage INDEX] [--register_only]\n"
    "       vamorin --help | -h | --version\n"
    "\n"
    "Runs one virtual machine as one job of the TAVRO client. The client starts it in\n"
    "the job's slot directory, which holds vbox_job.xml, init_data.xml and the disk\n"
    "image; the log goes to stderr.txt there.\n"
    "\n"
    "  --trickle SECONDS   send the elapsed time as a trickle-up message every SECONDS\n"
    "  --nthreads COUNT    give the VM COUNT virtual CPUs (overrides the client's ncpus)\n"
    "  --vmimage INDEX     use the disk image vm_image_INDEX.vdi\n"
    "  --register_only     create or register the VM, then remove it again and stop\n"
    "  -h, --help          print this text and exit\n"
    "  --version           print the version and exit\n"
    "\n"
    "Other arguments are ignored. See vamorin(1).\n";

double bounded_cpu_count(const char* text, COMMAND_LINE& options) {
    double value = strtod(text, nullptr);
    // NaN fails both comparisons, so it takes the path below, where it is not greater than the
    // maximum either and becomes 0. In the same way 100 becomes 64 and -2 becomes 0.
    if (value >= 0 && value <= MAX_CPU_COUNT)
        return value;
    double bounded = value > MAX_CPU_COUNT ? MAX_CPU_COUNT : 0;
    char note[256];
    // The precision of 64 keeps a long argument from crowding the rest of the sentence out of the
    // buffer.
    snprintf(note, sizeof(note), "Option --nthreads %.64s is outside 0..%.0f; using %.0f.", text,
             MAX_CPU_COUNT, bounded);
    options.notes.push_back(note);
    return bounded;
}

void read_image_index(const char* text, COMMAND_LINE& options) {
    // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would
    // reject a good value.
    errno = 0;
    long value = strtol(text, nullptr, 10);
    // Where long has 64 bits, 3000000000 converts without ERANGE and only the comparison with
    // INT_MAX catches it.
    if (errno == ERANGE || value < INT_MIN || value > INT_MAX) {
        char note[256];
        snprintf(note, sizeof(note),
                 "Option --vmimage %.64s is outside the range of an int; ignored.", text);
        options.notes.push_back(note);
        return;
    }
    options.vmimage = static_cast<int>(value);
}

}  // namespace

void parse_command_line(int argc, const char* const* argv, COMMAND_LINE& options) {
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--trickle") && take_value(argc, argv, i, options)) {
            options.trickle_period = strtod(argv[i], nullptr);
        }
        if (!strcmp(argv[i], "--nthreads") && take_value(argc, argv, i, options)) {
            options.nthreads = bounded_cpu_count(argv[i], options);
        }
        if (!strcmp(argv[i], "--vmimage") && take_value(argc, argv, i, options)) {
            read_image_index(argv[i], options);
        }
        if (!strcmp(argv[i], "--register_only"))
            options.register_only = true;
        // The client never passes these two; they are for people trying the program by hand.
        if (!strcmp(argv[i], "--help") || !strcmp(argv[i], "-h"))
            options.show_help = true;
        if (!strcmp(argv[i], "--version"))
            options.show_version = true;
    }
}

bool print_requested_information(const COMMAND_LINE& options, FILE* out) {
    if (options.show_help) {
        fputs(USAGE, out);
        return true;
    }
    if (options.show_version) {
        fprintf(out, "vamorin %d.%d.%d\n", VAMORIN_MAJOR, VAMORIN_MINOR, VAMORIN_RELEASE);
        return true;
    }
    return false;
}

void log_command_line_notes(const COMMAND_LINE& options) {
    // A note can quote an argument containing percent signs, so it is passed as data and not as
    // the format.
    for (const std::string& note : options.notes) vbox_log("%s\n", note.c_str());
}
