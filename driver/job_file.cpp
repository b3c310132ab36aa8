#include "driver/job_file.h"

#include <cstdio>
#include <string>

#include "lib/error_numbers.h"
#include "lib/parse_helpers.h"
#include "lib/text_io.h"
#include "lib/xml_scanner.h"
#include "vbox/vbox_log.h"

namespace {

// Offers the scanner's current tag to the typed readers in their fixed order; true when one took
// it.
bool read_job_element(XML_SCANNER& xp, VBOX_JOB& job) {
    std::string value;
    if (xp.read_string("vm_disk_controller_type", job.vm_disk_controller_type))
        return true;
    if (xp.read_string("vm_disk_controller_model", job.vm_disk_controller_model))
        return true;
    if (xp.read_string("os_name", job.os_name))
        return true;
    if (xp.read_string("memory_size_mb", job.memory_size_mb))
        return true;
    if (xp.read_double("job_duration", job.job_duration))
        return true;
    if (xp.read_double("minimum_checkpoint_interval", job.minimum_checkpoint_interval))
        return true;
    if (xp.read_string("fraction_done_filename", job.fraction_done_filename))
        return true;
    if (xp.read_bool("enable_vask_dataformat", job.enable_vask_dataformat))
        return true;
    if (xp.read_bool("enable_network", job.enable_network))
        return true;
    if (xp.read_bool("enable_shared_directory", job.enable_shared_directory))
        return true;
    if (xp.read_bool("enable_floppyio", job.enable_floppyio))
        return true;
    if (xp.read_bool("enable_cache_disk", job.enable_cache_disk))
        return true;
    if (xp.read_bool("enable_isocontextualization", job.enable_isocontextualization))
        return true;
    if (xp.read_bool("enable_remotedesktop", job.enable_remotedesktop))
        return true;
    if (xp.read_int("pf_guest_port", job.pf_guest_port))
        return true;
    if (xp.read_int("pf_host_port", job.pf_host_port))
        return true;
    if (xp.read_string("copy_to_shared", value)) {
        job.copy_to_shared.push_back(value);
        return true;
    }
    if (xp.read_string("trickle_trigger_file", value)) {
        job.trickle_trigger_file.push_back(value);
        return true;
    }
    return xp.read_string("completion_trigger_file", job.completion_trigger_file);
}

}  // namespace

int parse_job_file(const char* path, VBOX_JOB& job) {
    std::string physical;
    resolve_soft_link(path, physical);
    FILE* f = open_file_retrying(physical.c_str(), "r");
    if (!f) {
        vbox_log("can't open job file %s\n", physical.c_str());
        return ERR_FOPEN;
    }
    TEXT_IO io(f);
    XML_SCANNER xp(&io);
    VBOX_JOB parsed;
    int retval = ERR_XML_SYNTAX;
    if (xp.expect_root("vbox_job")) {
        while (!xp.next_tag()) {
            if (!xp.item_is_tag) {
                vbox_log("parse_job_file(): unexpected text %s\n", xp.last_item);
                continue;
            }
            if (xp.tag_is("/vbox_job")) {
                retval = 0;
                break;
            }
            if (read_job_element(xp, parsed))
                continue;
            vbox_log("parse_job_file(): unexpected tag %s\n", xp.last_item);
        }
    }
    fclose(f);
    if (retval == 0)
        job = parsed;
    return retval;
}
