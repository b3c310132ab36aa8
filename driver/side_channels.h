#pragma once
// The small channels between the host and the guest besides its disk: the slot's "shared"
// directory with the trigger files the guest drops into it (trickle messages, job completion),
// the periodic elapsed-time trickle, the floppy image contents, and the two descriptor files
// that tell the client how to reach the VM's web port and remote desktop. Main thread.
#include <cstddef>
#include <string>

#include "driver/guest_file_notes.h"

struct APP_INIT_DATA;
struct DRIVER_STATE;
struct VBOX_MACHINE;

constexpr const char* SHARED_DIR = "shared";
constexpr const char* PORT_FORWARD_FILE = "vbox_port_forward.xml";
constexpr const char* REMOTE_DESKTOP_FILE = "vbox_remote_desktop.xml";

// The largest trickle-up message a trigger file may hold: a result report is a few KiB, and the
// client reads the whole message into memory.
constexpr size_t MAX_TRICKLE_BYTES = 65536;

// Creates "shared" in the slot (unless it exists) and copies the job's copy_to_shared files into
// it, skipping those already there. A name whose source leads outside the slot, or whose place
// in shared/ leads outside it (through "..", an absolute path or a link), is refused with a log
// line. Failures are logged; they never stop the start.
void prepare_shared_directory(const VBOX_MACHINE& vm);

// For each trickle trigger name in order: when shared/<name> is a regular file of at most
// MAX_TRICKLE_BYTES, sends its contents as a trickle-up of that variety and deletes it once the
// message is written. trickle_up.xml holds one message: while the client has not taken the
// previous one, this trigger and the later ones stay in place for a later call. A message that
// cannot be written is kept the same way (logged "can't send trickle trigger file <name>
// (<result>); kept for a later round"); an empty trigger, which the runtime refuses, is deleted.
// The file is opened without blocking and never outside shared/: a larger file, a FIFO or other
// non-regular file, a link to nothing or a link that leaves shared/ is removed unread when it can
// be, with one log line ("trickle trigger file <name> <why>; removed unread"); a name that leads
// outside through "..", or a directory, is left alone and logged once per run in `notes`.
void check_trickle_triggers(const VBOX_MACHINE& vm, GUEST_FILE_NOTES& notes);

// Notes when shared/<completion_trigger_file> first appears; at the first call more than 60 s
// after that, removes the VM, prints the logs and finishes the job with 0.
void check_completion_trigger(VBOX_MACHINE& vm, DRIVER_STATE& state);

// Sends the "cpu_time" trickle-up with the elapsed time once trickle_period has passed since the
// last one (the first when elapsed_time reaches the period). While the client has not taken the
// previous trickle-up, it waits for a later call.
void check_trickle_period(DRIVER_STATE& state);

// The floppy contents: the whole of the slot's init_data.xml, or with enable_vask_dataformat the
// six TAVRO_* lines from `aid`. The text carries the volunteer's authenticator: never log it.
// `ok` is false (and the text empty) when init_data.xml cannot be read.
std::string floppy_contents(const VBOX_MACHINE& vm, const APP_INIT_DATA& aid, bool& ok);
// With enable_floppyio: hands floppy_contents to the controller's floppy channel.
void set_floppy_image(VBOX_MACHINE& vm, const APP_INIT_DATA& aid);

// With both pf_guest_port and pf_host_port set: writes vbox_port_forward.xml and hands the
// client "http://localhost:<host port>".
void set_port_forwarding_info(const VBOX_MACHINE& vm);
// With remote_desktop_port set: writes vbox_remote_desktop.xml and hands the client
// "localhost:<port>".
void set_remote_desktop_info(const VBOX_MACHINE& vm);
