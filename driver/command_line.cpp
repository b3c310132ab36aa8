#include "driver/command_line.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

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
    }
}
