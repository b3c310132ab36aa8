#pragma once
// The job record: what vbox_job.xml says about the VM to build (operating-system type, memory,
// disk controller, optional devices), how long the job runs, how often it may checkpoint, how
// progress is measured and which files pass between host and guest. Every field is named after its
// element in the file. The driver reads it once at start-up (driver/job_file.h) into the
// controller's `job`; the controller reads it and writes only pf_host_port. Main thread only.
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
