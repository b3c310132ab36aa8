#include "vbox/vbox_job.h"

const JOB_ELEMENT* find_job_element(const std::string& name) {
    for (const JOB_ELEMENT& element : JOB_ELEMENTS) {
        // Most names differ at once: no need to compare them whole.
        if (name[0] == element.name[0] && name == element.name)
            return &element;
    }
    return nullptr;
}

bool job_needs_acceleration(const VBOX_JOB& job) {
    return job.os_name.find("_64") != std::string::npos;
}
