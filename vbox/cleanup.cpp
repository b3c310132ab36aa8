// Removing the job's machine and media from VirtualBox, also when an earlier run left them.
#include <cstring>

#include "lib/clock.h"
#include "lib/error_numbers.h"
#include "lib/vbox_log.h"
#include "vbox/vbox_machine.h"

namespace {

// Closes one medium of the slot; `pattern` is a "closemedium <kind> %q " text. Best effort: the
// result matters only when it is ERR_TIMEOUT.
int close_medium(const char* pattern, const std::string& file, MEDIA_FATE media, const char* item,
                 unsigned options) {
    std::string command = vbm_command(pattern, {slot_path(file)});
    if (media == DELETE_MEDIA)
        command += "--delete ";
    return vbm_run(command, item, options);
}

// A removal step's result as the series sees it: only a hang stops it.
bool hung(int retval) {
    return retval == ERR_TIMEOUT;
}

}  // namespace

int VBOX_MACHINE::remove_machine(MEDIA_FATE media) {
    vbox_log("Deregistering VM.\n");
    if (hung(delete_snapshots(SNAPSHOTS_AND_CURRENT)))
        return ERR_TIMEOUT;

    if (virtualbox_newer_than(4, 2, 0)) {
        vbox_log("Removing network bandwidth throttle group from VM.\n");
        if (hung(vbm_run(vbm_command("bandwidthctl %q remove %q ",
                                     {command_target, command_target + "_net"}),
                         "network throttle group (remove)", VBM_LOG_TRACE))) {
            return ERR_TIMEOUT;
        }
    }

    vbox_log("Removing storage controller(s) from VM.\n");
    if (hung(vbm_run(vbm_command("storagectl %q --name \"Hard Disk Controller\" --remove ",
                                 {command_target}),
                     "deregister storage controller (fixed disk)", VBM_LOG_TRACE))) {
        return ERR_TIMEOUT;
    }
    if (job.enable_floppyio &&
        hung(vbm_run(
            vbm_command("storagectl %q --name \"Floppy Controller\" --remove ", {command_target}),
            "deregister storage controller (floppy disk)", VBM_LOG_TRACE))) {
        return ERR_TIMEOUT;
    }

    // The machine's folder goes with it: the slot copy of its log gets the last lines first.
    sync_vm_log_copy();
    vbox_log("Removing VM from VirtualBox.\n");
    if (hung(vbm_run(vbm_command("unregistervm %q --delete ", {command_target}), "delete VM",
                     VBM_LOG_TRACE))) {
        return ERR_TIMEOUT;
    }

    if (job.enable_isocontextualization) {
        vbox_log("Removing virtual ISO 9660 disk from VirtualBox.\n");
        if (hung(close_medium("closemedium dvd %q ", iso_image_file, media,
                              "remove virtual ISO 9660 disk", VBM_LOG_TRACE))) {
            return ERR_TIMEOUT;
        }
        if (job.enable_cache_disk) {
            vbox_log("Removing virtual cache disk from VirtualBox.\n");
            if (hung(close_medium("closemedium disk %q ", cache_disk_file, media,
                                  "remove virtual cache disk", VBM_LOG_TRACE))) {
                return ERR_TIMEOUT;
            }
        }
    } else {
        vbox_log("Removing virtual disk drive from VirtualBox.\n");
        if (hung(close_medium("closemedium disk %q ", disk_image_file, media, "remove virtual disk",
                              VBM_LOG_TRACE))) {
            return ERR_TIMEOUT;
        }
    }

    if (job.enable_floppyio) {
        vbox_log("Removing virtual floppy disk from VirtualBox.\n");
        if (hung(close_medium("closemedium floppy %q ", floppy_image_file, media,
                              "remove virtual floppy disk", VBM_LOG_TRACE))) {
            return ERR_TIMEOUT;
        }
    }
    return 0;
}

int VBOX_MACHINE::remove_stale_machine() {
    std::string command = vbm_command("showhdinfo %q ", {slot_path(disk_image_file)});
    std::string output;
    int retval = vbm_popen(command, output, "get HDD info", VBM_ALL);
    if (retval)
        return retval;

    size_t at = output.find("(UUID: ");
    if (at != std::string::npos) {
        at += strlen("(UUID: ");
        size_t end = output.find(')', at);
        command_target = output.substr(at, end == std::string::npos ? end : end - at);
        return remove_machine(KEEP_MEDIA);
    }

    if (hung(close_medium("closemedium disk %q ", disk_image_file, KEEP_MEDIA,
                          "remove virtual disk", VBM_LOG_TRACE))) {
        return ERR_TIMEOUT;
    }
    if (job.enable_floppyio &&
        hung(close_medium("closemedium floppy %q ", floppy_image_file, KEEP_MEDIA,
                          "remove virtual floppy disk", VBM_LOG_TRACE))) {
        return ERR_TIMEOUT;
    }
    if (job.enable_isocontextualization) {
        if (hung(close_medium("closemedium dvd %q ", iso_image_file, KEEP_MEDIA,
                              "remove virtual ISO 9660 disk",
                              VBM_LOG_TRACE | VBM_RETRY_FAILURES))) {
            return ERR_TIMEOUT;
        }
        if (job.enable_cache_disk &&
            hung(close_medium("closemedium disk %q ", cache_disk_file, KEEP_MEDIA,
                              "remove virtual cache disk", VBM_LOG_TRACE | VBM_RETRY_FAILURES))) {
            return ERR_TIMEOUT;
        }
    }
    return 0;
}

bool VBOX_MACHINE::is_disk_known_to_virtualbox(bool* hung_query) {
    std::string command = vbm_command("showhdinfo %q ", {slot_path(disk_image_file)});
    std::string output;
    int retval = vbm_popen(command, output, "hdd registration", VBM_LOG_TRACE);
    if (hung_query)
        *hung_query = hung(retval);
    if (retval != 0)
        return false;
    return output.find("VBOX_E_FILE_ERROR") == std::string::npos &&
           output.find("VBOX_E_OBJECT_NOT_FOUND") == std::string::npos &&
           output.find("does not match the value") == std::string::npos;
}

int VBOX_MACHINE::shutdown_and_remove() {
    // A machine that would not power off still runs: removing it would hang behind its session
    // or delete the disk of a running VM.
    int retval = power_off();
    if (retval)
        return retval;
    half_built = false;  // removed whole below
    retval = remove_machine(DELETE_MEDIA);
    if (retval)
        return retval;
    sleep_seconds(5);
    return 0;
}

int VBOX_MACHINE::remove_half_built() {
    if (!half_built)
        return 0;
    vbox_log("Removing the partly created VM, so that the next run creates it afresh.\n");
    half_built = false;
    return remove_machine(KEEP_MEDIA);
}
