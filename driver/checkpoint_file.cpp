#include "driver/checkpoint_file.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "lib/error_numbers.h"
#include "lib/file_helpers.h"
#include "lib/guest_files.h"
#include "lib/vbox_log.h"
#include "vbox/vbox_machine.h"

namespace {

// The file holds one line of four numbers; a damaged one is read no further than this.
constexpr size_t CHECKPOINT_READ_LIMIT = 4096;

}  // namespace

bool load_checkpoint(const char* path, CHECKPOINT& state) {
    std::string text;
    if (read_whole_file(path, text, CHECKPOINT_READ_LIMIT) != 0)
        return false;
    CHECKPOINT read;
    int n = sscanf(text.c_str(), "%lf %lf %d %d", &read.elapsed_time, &read.cpu_time,
                   &read.pf_host_port, &read.remote_desktop_port);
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
    if (retval == ERR_FSYNC) {
        // The new line is in place; only a power loss could still undo it.
        vbox_log("Warning: '%s' is written, but its folder could not be flushed to disk\n", path);
        return 0;
    }
    if (retval) {
        vbox_log("Error: could not replace '%s' through '%s.tmp': %s\n", path, path,
                 error_number_text(retval));
    }
    return retval;
}

int load_fraction_done(const char* path, double& fraction, GUEST_FILE_STAMP* stamp) {
    // Only the last 32 bytes are read (all of a shorter file).
    std::string text;
    int retval = read_guest_file_tail(".", path, 32, text, stamp);
    if (retval)
        return retval;
    char tail[33];
    memcpy(tail, text.data(), text.size());
    tail[text.size()] = 0;
    bool found = false;
    double candidate = 0;
    for (char* line = tail; line && *line;) {
        char* end = strchr(line, '\n');
        if (end)
            *end = 0;
        double value;
        if (sscanf(line, "%lf", &value) == 1 && !std::isnan(value)) {
            candidate = value;
            found = true;
        }
        line = end ? end + 1 : nullptr;
    }
    if (!found)
        return ERR_NOT_FOUND;
    if (candidate > 1)
        candidate = 1;
    if (candidate < 0)
        candidate = 0;
    fraction = candidate;
    return 0;
}

void read_checkpoint(double& elapsed_time, double& cpu_time, VBOX_MACHINE& vm) {
    CHECKPOINT state;
    // The result can be ignored because a failed load leaves the zeros that state was built with.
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

void read_fraction_done(double& fraction, const VBOX_MACHINE& vm, GUEST_FILE_NOTES& notes,
                        PROGRESS_FILE_MEMO& memo) {
    const std::string& name = vm.job.fraction_done_filename;
    bool matched = memo.held && guest_file_has_stamp(".", name, memo.stamp);
    if (matched && memo.confirmed) {
        if (memo.found)
            fraction = memo.fraction;
        return;
    }
    GUEST_FILE_STAMP stamp;
    int retval = load_fraction_done(name.c_str(), fraction, &stamp);
    bool readable = retval == 0 || retval == ERR_NOT_FOUND;
    memo.confirmed = readable && matched && stamp == memo.stamp;
    memo.held = readable;
    memo.stamp = stamp;
    memo.found = retval == 0;
    memo.fraction = fraction;
    // A missing file or one without a number yet is the guest's business; one that the driver
    // may not read is said once.
    const char* why = nullptr;
    if (retval == ERR_BAD_FILENAME)
        why = "leads outside the slot";
    if (retval == ERR_BAD_FILE_FORMAT)
        why = "is not a regular file";
    if (why && notes.first_time("progress " + name + " " + why))
        vbox_log("progress file %s %s; not read\n", name.c_str(), why);
}
