#include "ipc/host_info.h"

#include <cctype>
#include <cmath>

#include "lib/error_numbers.h"
#include "lib/xml_scanner.h"

namespace {

// Reads a benchmark result, which is kept as a magnitude: a negative one counts by its size.
bool read_magnitude(XML_SCANNER& scanner, const char* tag, double& value) {
    if (!scanner.read_double(tag, value))
        return false;
    value = std::fabs(value);
    return true;
}

}  // namespace

void HOST_INFO::clear() {
    timezone = 0;
    domain_name[0] = 0;
    ip_addr[0] = 0;
    host_cpid[0] = 0;
    p_ncpus = 0;
    p_vendor[0] = 0;
    p_model[0] = 0;
    p_features[0] = 0;
    p_fpops = 0;
    p_iops = 0;
    p_membw = 0;
    p_calculated = 0;
    p_vm_extensions_disabled = false;
    m_nbytes = 0;
    m_cache = 0;
    m_swap = 0;
    d_total = 0;
    d_free = 0;
    os_name[0] = 0;
    os_version[0] = 0;
    virtualbox_version[0] = 0;
    for (OPENCL_CPU_PROP& prop : opencl_cpu_props) prop.clear();
    num_opencl_cpu_platforms = 0;
}

int HOST_INFO::parse(XML_SCANNER& scanner) {
    while (!scanner.next_tag()) {
        if (scanner.tag_is("/host_info"))
            return 0;
        if (read_magnitude(scanner, "p_fpops", p_fpops))
            continue;
        if (read_magnitude(scanner, "p_iops", p_iops))
            continue;
        if (read_magnitude(scanner, "p_membw", p_membw))
            continue;
        if (scanner.read_double("p_calculated", p_calculated))
            continue;
        if (scanner.read_bool("p_vm_extensions_disabled", p_vm_extensions_disabled))
            continue;
        if (scanner.read_text("host_cpid", host_cpid))
            continue;
        if (scanner.read_int("timezone", timezone))
            continue;
        if (scanner.read_text("domain_name", domain_name))
            continue;
        if (scanner.read_text("ip_addr", ip_addr))
            continue;
        if (scanner.read_int("p_ncpus", p_ncpus))
            continue;
        if (scanner.read_text("p_vendor", p_vendor))
            continue;
        if (scanner.read_text("p_model", p_model))
            continue;
        if (scanner.read_text("p_features", p_features)) {
            for (char* p = p_features; *p; ++p) {
                *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
            }
            continue;
        }
        if (scanner.read_double("m_nbytes", m_nbytes))
            continue;
        if (scanner.read_double("m_cache", m_cache))
            continue;
        if (scanner.read_double("m_swap", m_swap))
            continue;
        if (scanner.read_double("d_total", d_total))
            continue;
        if (scanner.read_double("d_free", d_free))
            continue;
        if (scanner.read_text("os_name", os_name))
            continue;
        if (scanner.read_text("os_version", os_version))
            continue;
        if (scanner.read_text("virtualbox_version", virtualbox_version))
            continue;
        if (scanner.tag_is("coprocs")) {
            coprocs.parse(scanner);
            continue;
        }
        if (scanner.tag_is("opencl_cpu_prop")) {
            if (num_opencl_cpu_platforms < MAX_OPENCL_CPU_PLATFORMS) {
                OPENCL_CPU_PROP& slot = opencl_cpu_props[num_opencl_cpu_platforms];
                if (slot.parse(scanner) == 0) {
                    ++num_opencl_cpu_platforms;
                } else {
                    slot.clear();
                }
            } else {
                OPENCL_CPU_PROP dropped;
                dropped.parse(scanner);
            }
            continue;
        }
    }
    return ERR_XML_SYNTAX;
}
