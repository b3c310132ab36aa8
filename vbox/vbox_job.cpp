#include "vbox/vbox_job.h"

const JOB_ELEMENT* find_job_element(const std::string& name) {
    for (const JOB_ELEMENT& element : JOB_ELEMENTS) {
        if (name == element.name)
            return &element;
    }
    return nullptr;
}

bool job_needs_acceleration(const VBOX_JOB& job) {
    return job.os_name.find("_64") != std::string::npos;
}
