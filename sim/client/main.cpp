// tavro_client: plays the TAVRO client for one job in a slot directory (see README.md).
#include <cstdio>
#include <string>

#include "sim/client/client_run.h"

int main(int argc, char** argv) {
    CLIENT_OPTIONS options;
    std::string error;
    int retval = parse_client_options(argc, argv, options, error);
    if (retval == PARSE_HELP) {
        fputs(client_usage(), stdout);
        return 0;
    }
    if (retval == PARSE_VERSION) {
        // The version of the project it comes with, from the build: it shares no code with it.
        printf("tavro_client (the client stand-in of vamorin) %s\n", SIM_VERSION);
        return 0;
    }
    if (retval) {
        fprintf(stderr, "tavro_client: %s\n%s", error.c_str(), client_usage());
        return 2;
    }
    return run_client(options);
}
