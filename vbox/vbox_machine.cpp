// The controller's life cycle, slot paths and the floppy channel.
#include "vbox/vbox_machine.h"

#include "floppy/floppy_io.h"

VBOX_MACHINE::VBOX_MACHINE() = default;
VBOX_MACHINE::~VBOX_MACHINE() = default;

std::string working_dir() {
    std::string dir;
    VBOX_MACHINE::get_working_directory(dir);
    return dir;
}

std::string slot_path(const std::string& name) {
    return working_dir() + "/" + name;
}

// Returns 1 without touching the channel when the job has floppy I/O off or no `floppy` is set.
int VBOX_MACHINE::write_floppy(const std::string& text) {
    if (!job.enable_floppyio || !floppy)
        return 1;
    floppy->send(text);
    return 0;
}

// On 1, `text` is left as it was; 0 says only that the channel was asked.
int VBOX_MACHINE::read_floppy(std::string& text) {
    if (!job.enable_floppyio || !floppy)
        return 1;
    floppy->receive(text);
    return 0;
}
