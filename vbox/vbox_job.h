#pragma once
// The job record: what vbox_job.xml says about the VM to build (operating-system type, memory,
// disk controller, optional devices), how long the job runs, how often it may checkpoint, how
// progress is measured and which files pass between host and guest. Every field is named after its
// element in the file. The driver reads it once at start-up (driver/job_file.h) into the
// controller's `job`; the controller reads it and writes only pf_host_port. The element table
// below is the one list of elements: the reader, vamorin-check and their tests take it from here.
// Main thread only.
#include <cstdint>
#include <string>
#include <vector>

struct VBOX_JOB {
    std::string os_name;                          // VirtualBox OS type; empty
    std::string memory_size_mb;                   // megabytes, kept as text; empty
    std::string vm_disk_controller_type = "ide";  // kind of disk controller
    std::string vm_disk_controller_model = "PIIX4";
    double job_duration = 0;                   // seconds of elapsed time; 0: no limit
    double minimum_checkpoint_interval = 600;  // seconds between two checkpoints, at least
    std::string fraction_done_filename;        // the guest's progress file; empty: none
    bool enable_vask_dataformat = false;       // environment-style floppy contents, "output" file
    bool enable_network = false;
    bool enable_shared_directory = false;  // the slot's "shared" directory mapped into the guest
    bool enable_floppyio = false;
    bool enable_cache_disk = false;
    bool enable_isocontextualization = false;
    bool enable_remotedesktop = false;
    int32_t pf_guest_port = 0;  // guest port of the forwarding rule; 0: no rule
    int32_t pf_host_port = 0;   // its host port; 0: chosen by the controller at creation
    std::vector<std::string> copy_to_shared;        // slot files copied into "shared"; in order
    std::vector<std::string> trickle_trigger_file;  // names in "shared" that send a trickle
    std::string completion_trigger_file;            // name in "shared" that ends the job; empty
};

// The images the machine is built from, in the slot beside vbox_job.xml. The disk image takes
// the name "vm_image_<N>.vdi" instead with --vmimage N (driver/start.h).
constexpr const char* JOB_DISK_IMAGE_FILE = "vm_image.vdi";
// With enable_isocontextualization: the ISO image, a DVD drive on port 1 in place of the disk.
constexpr const char* JOB_ISO_IMAGE_FILE = "vm_isocontext.iso";
// With enable_isocontextualization and enable_cache_disk: the hard disk on port 0.
constexpr const char* JOB_CACHE_DISK_FILE = "vm_cache.vdi";

// How an element's value is written, and so which typed reader of lib/xml_scanner.h takes it.
enum JOB_VALUE_KIND {
    JOB_TEXT,          // read_string; the last occurrence wins
    JOB_TEXT_LIST,     // read_string; each occurrence is appended, in file order
    JOB_SWITCH,        // read_bool: <x/> or a whole number
    JOB_WHOLE_NUMBER,  // read_int
    JOB_NUMBER,        // read_double
};

// One element of the job file: its name, the kind of its value and the field it fills. Exactly
// the member pointer of its kind is set.
struct JOB_ELEMENT {
    const char* name;
    JOB_VALUE_KIND kind;
    std::string VBOX_JOB::*text;
    std::vector<std::string> VBOX_JOB::*list;
    bool VBOX_JOB::*flag;
    int32_t VBOX_JOB::*whole;
    double VBOX_JOB::*number;
};

constexpr JOB_ELEMENT job_text(const char* name, std::string VBOX_JOB::*field) {
    return {name, JOB_TEXT, field, nullptr, nullptr, nullptr, nullptr};
}
constexpr JOB_ELEMENT job_list(const char* name, std::vector<std::string> VBOX_JOB::*field) {
    return {name, JOB_TEXT_LIST, nullptr, field, nullptr, nullptr, nullptr};
}
constexpr JOB_ELEMENT job_switch(const char* name, bool VBOX_JOB::*field) {
    return {name, JOB_SWITCH, nullptr, nullptr, field, nullptr, nullptr};
}
constexpr JOB_ELEMENT job_whole(const char* name, int32_t VBOX_JOB::*field) {
    return {name, JOB_WHOLE_NUMBER, nullptr, nullptr, nullptr, field, nullptr};
}
constexpr JOB_ELEMENT job_number(const char* name, double VBOX_JOB::*field) {
    return {name, JOB_NUMBER, nullptr, nullptr, nullptr, nullptr, field};
}

// Every element of vbox_job.xml, in the order the reader offers a tag to them.
inline constexpr JOB_ELEMENT JOB_ELEMENTS[] = {
    job_text("vm_disk_controller_type", &VBOX_JOB::vm_disk_controller_type),
    job_text("vm_disk_controller_model", &VBOX_JOB::vm_disk_controller_model),
    job_text("os_name", &VBOX_JOB::os_name),
    job_text("memory_size_mb", &VBOX_JOB::memory_size_mb),
    job_number("job_duration", &VBOX_JOB::job_duration),
    job_number("minimum_checkpoint_interval", &VBOX_JOB::minimum_checkpoint_interval),
    job_text("fraction_done_filename", &VBOX_JOB::fraction_done_filename),
    job_switch("enable_vask_dataformat", &VBOX_JOB::enable_vask_dataformat),
    job_switch("enable_network", &VBOX_JOB::enable_network),
    job_switch("enable_shared_directory", &VBOX_JOB::enable_shared_directory),
    job_switch("enable_floppyio", &VBOX_JOB::enable_floppyio),
    job_switch("enable_cache_disk", &VBOX_JOB::enable_cache_disk),
    job_switch("enable_isocontextualization", &VBOX_JOB::enable_isocontextualization),
    job_switch("enable_remotedesktop", &VBOX_JOB::enable_remotedesktop),
    job_whole("pf_guest_port", &VBOX_JOB::pf_guest_port),
    job_whole("pf_host_port", &VBOX_JOB::pf_host_port),
    job_list("copy_to_shared", &VBOX_JOB::copy_to_shared),
    job_list("trickle_trigger_file", &VBOX_JOB::trickle_trigger_file),
    job_text("completion_trigger_file", &VBOX_JOB::completion_trigger_file),
};

// The element called `name`, or nullptr when the job file has none of that name.
const JOB_ELEMENT* find_job_element(const std::string& name);

// True when the job's guest is a 64-bit one (its os_name holds "_64"): such a guest cannot run
// without hardware acceleration, so a host that must switch acceleration off cannot run it.
bool job_needs_acceleration(const VBOX_JOB& job);
