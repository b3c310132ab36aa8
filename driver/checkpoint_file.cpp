#include "driver/checkpoint_file.h"

#include <cmath>
#include <cstdio>

#include "lib/error_numbers.h"
#include "lib/file_helpers.h"
#include "vbox/vbox_log.h"
#include "vbox/vbox_machine.h"

bool load_checkpoint(const char* path, CHECKPOINT& state) {
    FILE* f = fopen(path, "re");
    if (!f)
        return false;
    CHECKPOINT read;
    int n = fscanf(f, "%lf %lf %d %d", &read.elapsed_time, &read.cpu_time, &read.pf_host_port,
                   &read.remote_desktop_port);
    fclose(f);
    // A time that is not a finite number of zero or more is damage: a NaN never reaches a job's
    // duration, so the job would run for ever.
    bool usable = std::isfinite(read.elapsed_time) && std::isfinite(read.cpu_time) &&
                  read.elapsed_time >= 0 && read.cpu_time >= 0;
    if (n != 4 || !usable)
        return false;
    state = read;
    return true;
}

int store_checkpoint(const char* path, const CHECKPOINT& state) {
    char line[1024];
    snprintf(line, sizeof(line), "%f %f %d %d\n", state.elapsed_time, state.cpu_time,
             state.pf_host_port, state.remote_desktop_port);
    int retval = replace_file_contents(path, line);
    if (retval) {
        vbox_log("Error: could not replace '%s' through '%s.tmp': %s\n", path, path,
                 error_number_text(retval));
    }
    return retval;
}

bool load_fraction_done(const char* path, double& fraction) {
    FILE* f = fopen(path, "re");
    if (!f)
        return false;
    double candidate = 0;
    // Shorter files fail the seek and are read from the start.
    fseek(f, -32, SEEK_END);
    char line[1024];
    while (fgets(line, sizeof(line), f)) {
        double value;
        if (sscanf(line, "%lf", &value) == 1 && !std::isnan(value))
            candidate = value;
    }
    fclose(f);
    if (candidate > 1)
        candidate = 1;
    if (candidate < 0)
        candidate = 0;
    fraction = candidate;
    return true;
}

void read_checkpoint(double& elapsed_time, double& cpu_time, VBOX_MACHINE& vm) {
    CHECKPOINT state;
    load_checkpoint(CHECKPOINT_FILE, state);
    elapsed_time = state.elapsed_time;
    cpu_time = state.cpu_time;
    vm.job.pf_host_port = state.pf_host_port;
    vm.remote_desktop_port = state.remote_desktop_port;
}

void write_checkpoint(double elapsed_time, double cpu_time, const VBOX_MACHINE& vm) {
    store_checkpoint(CHECKPOINT_FILE,
                     {elapsed_time, cpu_time, vm.job.pf_host_port, vm.remote_desktop_port});
}

void read_fraction_done(double& fraction, const VBOX_MACHINE& vm) {
    load_fraction_done(vm.job.fraction_done_filename.c_str(), fraction);
}
