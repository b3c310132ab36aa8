#include "driver/job_file.h"

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "lib/error_numbers.h"
#include "lib/parse_helpers.h"
#include "lib/text_io.h"
#include "lib/vbox_log.h"
#include "lib/xml_scanner.h"

namespace {

// Reads string element `name` into `value`. A value over MAX_JOB_STRING bytes is taken (the
// element is consumed) but not stored: `too_long` then names the element.
bool read_job_string(XML_SCANNER& xp, const char* name, std::string& value, const char*& too_long) {
    std::string read;
    if (!xp.read_string(name, read))
        return false;
    if (read.size() > MAX_JOB_STRING) {
        too_long = name;
    } else {
        value = std::move(read);
    }
    return true;
}

// Same for a list element: the value is appended.
bool read_job_list(XML_SCANNER& xp, const char* name, std::vector<std::string>& list,
                   const char*& too_long) {
    std::string value;
    if (!read_job_string(xp, name, value, too_long))
        return false;
    if (!too_long)
        list.push_back(std::move(value));
    return true;
}

// Offers the scanner's current tag to the typed readers in their fixed order; true when one took
// it. `too_long` names a string element whose value is over the limit.
bool read_job_element(XML_SCANNER& xp, VBOX_JOB& job, const char*& too_long) {
    if (read_job_string(xp, "vm_disk_controller_type", job.vm_disk_controller_type, too_long))
        return true;
    if (read_job_string(xp, "vm_disk_controller_model", job.vm_disk_controller_model, too_long))
        return true;
    if (read_job_string(xp, "os_name", job.os_name, too_long))
        return true;
    if (read_job_string(xp, "memory_size_mb", job.memory_size_mb, too_long))
        return true;
    if (xp.read_double("job_duration", job.job_duration))
        return true;
    if (xp.read_double("minimum_checkpoint_interval", job.minimum_checkpoint_interval))
        return true;
    if (read_job_string(xp, "fraction_done_filename", job.fraction_done_filename, too_long))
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
    if (read_job_list(xp, "copy_to_shared", job.copy_to_shared, too_long))
        return true;
    if (read_job_list(xp, "trickle_trigger_file", job.trickle_trigger_file, too_long))
        return true;
    return read_job_string(xp, "completion_trigger_file", job.completion_trigger_file, too_long);
}

}  // namespace

int parse_job_file(const char* path, VBOX_JOB& job) {
    // The job file is read once, whole: a real one is a few KiB, and no value may pass
    // MAX_JOB_STRING anyway.
    std::string physical, content;
    int read = read_soft_linked_file(path, physical, content, MAX_JOB_FILE_BYTES);
    if (read == ERR_FILE_TOO_BIG) {
        vbox_log("job file %s is larger than %zu bytes; job file refused\n", physical.c_str(),
                 MAX_JOB_FILE_BYTES);
        return ERR_FILE_TOO_BIG;
    }
    if (read) {
        vbox_log("can't open job file %s\n", physical.c_str());
        return ERR_FOPEN;
    }
    TEXT_IO io(content.data(), content.size());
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
            const char* too_long = nullptr;
            if (read_job_element(xp, parsed, too_long)) {
                if (!too_long)
                    continue;
                vbox_log(
                    "parse_job_file(): value of %s is longer than %zu bytes; job file "
                    "refused\n",
                    too_long, MAX_JOB_STRING);
                retval = ERR_BUFFER_OVERFLOW;
                break;
            }
            vbox_log("parse_job_file(): unexpected tag %s\n", xp.last_item);
        }
    }
    if (retval == 0)
        job = parsed;
    return retval;
}
