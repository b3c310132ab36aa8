#include "driver/command_line.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "driver/banner.h"
#include "vbox/vbox_log.h"

namespace {

// Moves `i` onto the option's value; false (and a message) when the option is the last argument.
bool take_value(int argc, const char* const* argv, int& i) {
    if (i + 1 >= argc) {
        vbox_log("Option %s needs a value; ignored.\n", argv[i]);
        return false;
    }
    ++i;
    return true;
}

const char USAGE[] =
    "Usage: vamorin [--trickle SECONDS] [--nthreads COUNT] [--vmimage INDEX] [--register_only]\n"
    "       vamorin --help | --version\n"
    "\n"
    "Runs one virtual machine as one job of the TAVRO client. The client starts it in\n"
    "the job's slot directory, which holds vbox_job.xml, init_data.xml and the disk\n"
    "image; the log goes to stderr.txt there.\n"
    "\n"
    "  --trickle SECONDS   send the elapsed time as a trickle-up message every SECONDS\n"
    "  --nthreads COUNT    give the VM COUNT virtual CPUs (overrides the client's ncpus)\n"
    "  --vmimage INDEX     use the disk image vm_image_INDEX.vdi\n"
    "  --register_only     create or register the VM, then remove it again and stop\n"
    "  --help              print this text and exit\n"
    "  --version           print the version and exit\n"
    "\n"
    "Other arguments are ignored. See vamorin(1).\n";

}  // namespace

void parse_command_line(int argc, const char* const* argv, COMMAND_LINE& options) {
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--trickle") && take_value(argc, argv, i)) {
            options.trickle_period = strtod(argv[i], nullptr);
        }
        if (!strcmp(argv[i], "--nthreads") && take_value(argc, argv, i)) {
            options.nthreads = strtod(argv[i], nullptr);
        }
        if (!strcmp(argv[i], "--vmimage") && take_value(argc, argv, i)) {
            options.vmimage = static_cast<int>(strtol(argv[i], nullptr, 10));
        }
        if (!strcmp(argv[i], "--register_only"))
            options.register_only = true;
        // The client never passes these two; they are for people trying the program by hand.
        if (!strcmp(argv[i], "--help"))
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
