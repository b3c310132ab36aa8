// The controller's life cycle, slot paths and the floppy channel.
#include "vbox/vbox_machine.h"

#include "floppy/floppy_io.h"
#include "lib/file_helpers.h"

VBOX_MACHINE::VBOX_MACHINE() = default;
VBOX_MACHINE::~VBOX_MACHINE() = default;

std::string working_dir() {
    std::string dir;
    current_directory(dir);
    return dir;
}

std::string slot_path(const std::string& name) {
    return working_dir() + "/" + name;
}

bool VBOX_MACHINE::write_floppy(const std::string& text) {
    if (!job.enable_floppyio || !floppy)
        return false;
    floppy->send(text);
    return true;
}

bool VBOX_MACHINE::read_floppy(std::string& text) {
    if (!job.enable_floppyio || !floppy)
        return false;
    floppy->receive(text);
    return true;
}
