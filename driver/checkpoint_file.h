#pragma once
// The driver's state that survives a restart of the job: one line in vbox_checkpoint.txt in the
// slot, "%f %f %d %d\n" with the elapsed time, the job's CPU time (both seconds), the host port
// of the port-forwarding rule and the remote-desktop port (0 when there is none). The ports are
// kept because the controller chooses them only when it creates the VM. Main thread.
//
// The line is replaced by writing vbox_checkpoint.txt.tmp and renaming it over the old file, so a
// wrapper killed at any moment leaves either the old line or the new one, never a truncated file
// that would start the job again from zero.

#include "driver/guest_file_notes.h"

constexpr const char* CHECKPOINT_FILE = "vbox_checkpoint.txt";

struct CHECKPOINT {
    double elapsed_time = 0;  // seconds of job time over all runs
    double cpu_time = 0;      // seconds of CPU time over all runs
    int pf_host_port = 0;
    int remote_desktop_port = 0;
};

// Reads `path`. Returns true and fills `state` only when the file opens and its start holds all
// four values (a line without its newline is accepted) and both times are finite and not
// negative; otherwise `state` is untouched.
bool load_checkpoint(const char* path, CHECKPOINT& state);

// Replaces `path` with the line for `state`. Returns 0, or the ERR_* number after logging what
// failed; the old file is then left as it was.
int store_checkpoint(const char* path, const CHECKPOINT& state);

// Reads the guest's progress file `path`, relative to the slot (the current directory): the last
// number (NaN does not count) found at the start of a line within the last 32 bytes of the file
// (all of it when shorter), limited to 0..1. The file is opened without blocking, only when it
// is a regular file inside the slot. Returns 0 with `fraction` set, or, with `fraction`
// untouched, ERR_NOT_FOUND when no line holds a number (the previous value stands), ERR_READ,
// or a result of open_guest_file (lib/guest_files.h): ERR_FILE_MISSING, ERR_BAD_FILENAME (the
// name leads outside the slot), ERR_BAD_FILE_FORMAT (not a regular file), ERR_OPEN. With `stamp`,
// also sets it to the stamp of the file read, when the result is 0 or ERR_NOT_FOUND.
int load_fraction_done(const char* path, double& fraction, GUEST_FILE_STAMP* stamp = nullptr);

// The same on the slot's vbox_checkpoint.txt with the controller's ports:
struct VBOX_MACHINE;

// Sets both times and the controller's pf_host_port and remote_desktop_port to 0, then takes all
// four from the checkpoint file when it holds them. Nothing is logged.
void read_checkpoint(double& elapsed_time, double& cpu_time, VBOX_MACHINE& vm);
// Replaces the checkpoint file with the times and the controller's two ports.
void write_checkpoint(double elapsed_time, double cpu_time, const VBOX_MACHINE& vm);
// Reads the job's fraction_done_filename into `fraction` (untouched when it cannot be read or
// holds no number). A name that leads outside the slot or a file that is not a regular one is
// logged once per run in `notes` ("progress file <name> <why>; not read"). A file unchanged since
// the read kept in `memo` is not read again (see PROGRESS_FILE_MEMO): its value stands.
void read_fraction_done(double& fraction, const VBOX_MACHINE& vm, GUEST_FILE_NOTES& notes,
                        PROGRESS_FILE_MEMO& memo);
