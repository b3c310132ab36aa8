#include "driver/job_file.h"

#include <cstdio>
#include <string>

#include "driver/log_prefix.h"
#include "lib/error_numbers.h"
#include "lib/parse_helpers.h"
#include "lib/text_io.h"
#include "lib/xml_scanner.h"
#include "vbox/vbox_machine.h"

namespace {

// Offers the scanner's current tag to the typed readers in their fixed order; true when one took
// it.
bool read_job_element(XML_SCANNER& xp, VBOX_MACHINE& vm) {
    std::string value;
    if (xp.read_string("vm_disk_controller_type", vm.vm_disk_controller_type))
        return true;
    if (xp.read_string("vm_disk_controller_model", vm.vm_disk_controller_model))
        return true;
    if (xp.read_string("os_name", vm.os_name))
        return true;
    if (xp.read_string("memory_size_mb", vm.memory_size_mb))
        return true;
    if (xp.read_double("job_duration", vm.job_duration))
        return true;
    if (xp.read_double("minimum_checkpoint_interval", vm.minimum_checkpoint_interval))
        return true;
    if (xp.read_string("fraction_done_filename", vm.fraction_done_filename))
        return true;
    if (xp.read_bool("enable_vask_dataformat", vm.enable_vask_dataformat))
        return true;
    if (xp.read_bool("enable_network", vm.enable_network))
        return true;
    if (xp.read_bool("enable_shared_directory", vm.enable_shared_directory))
        return true;
    if (xp.read_bool("enable_floppyio", vm.enable_floppyio))
        return true;
    if (xp.read_bool("enable_cache_disk", vm.enable_cache_disk))
        return true;
    if (xp.read_bool("enable_isocontextualization", vm.enable_isocontextualization))
        return true;
    if (xp.read_bool("enable_remotedesktop", vm.enable_remotedesktop))
        return true;
    if (xp.read_int("pf_guest_port", vm.pf_guest_port))
        return true;
    if (xp.read_int("pf_host_port", vm.pf_host_port))
        return true;
    if (xp.read_string("copy_to_shared", value)) {
        vm.copy_to_shared.push_back(value);
        return true;
    }
    if (xp.read_string("trickle_trigger_file", value)) {
        vm.trickle_trigger_file.push_back(value);
        return true;
    }
    return xp.read_string("completion_trigger_file", vm.completion_trigger_file);
}

}  // namespace

int parse_job_file(VBOX_MACHINE& vm, const char* job_file) {
    std::string path;
    resolve_soft_link(job_file, path);
    FILE* f = open_file_retrying(path.c_str(), "r");
    if (!f) {
        fprintf(stderr, "%s can't open job file %s\n", LOG_PREFIX().text, path.c_str());
        return ERR_FOPEN;
    }
    TEXT_IO io(f);
    XML_SCANNER xp(&io);
    int retval = ERR_XML_SYNTAX;
    if (xp.expect_root("vbox_job")) {
        while (!xp.next_tag()) {
            if (!xp.item_is_tag) {
                fprintf(stderr, "%s parse_job_file(): unexpected text %s\n", LOG_PREFIX().text,
                        xp.last_item);
                continue;
            }
            if (xp.tag_is("/vbox_job")) {
                retval = 0;
                break;
            }
            if (read_job_element(xp, vm))
                continue;
            fprintf(stderr, "%s parse_job_file(): unexpected tag %s\n", LOG_PREFIX().text,
                    xp.last_item);
        }
    }
    fclose(f);
    return retval;
}
