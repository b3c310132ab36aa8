/*
 * Fills a HOST_INFO from the XML of one host_info element. parse() steps through the scanner's
 * items and offers each to an index over FIELD_RULES, which ties a tag name to a reader; the
 * readers here return true once they have taken the item. Parsing resets nothing, so a second
 * parse into the same object adds to the OpenCL entries already counted unless clear() runs first.
 */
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

bool read_features(XML_SCANNER& scanner, HOST_INFO& host) {
    if (!scanner.read_text("p_features", host.p_features))
        return false;
    // tolower is defined only for EOF and unsigned char values, so a byte above 127 must not reach
    // it as a negative char.
    for (char* p = host.p_features; *p; ++p) {
        *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
    }
    return true;
}

// Its result is ignored.
bool read_coprocs(XML_SCANNER& scanner, HOST_INFO& host) {
    if (!scanner.tag_is("coprocs"))
        return false;
    host.coprocs.parse(scanner);
    // True even when that parse fails: the item was taken, and the caller's loop goes on from
    // where the scanner stopped.
    return true;
}

// Into the next free entry, which counts only when it read whole; a fifth or later platform is
// read and dropped.
bool read_opencl_cpu_prop(XML_SCANNER& scanner, HOST_INFO& host) {
    if (!scanner.tag_is("opencl_cpu_prop"))
        return false;
    if (host.num_opencl_cpu_platforms < MAX_OPENCL_CPU_PLATFORMS) {
        OPENCL_CPU_PROP& slot = host.opencl_cpu_props[host.num_opencl_cpu_platforms];
        if (slot.parse(scanner) == 0) {
            ++host.num_opencl_cpu_platforms;
        } else {
            // Wipes a half-read entry; the count has not moved, so the next element reuses this
            // slot.
            slot.clear();
        }
    } else {
        // Parsed only to move the scanner on; otherwise the element's inner tags would reach the
        // main loop and be tested as host fields.
        OPENCL_CPU_PROP dropped;
        dropped.parse(scanner);
    }
    return true;
}

// MAGNITUDE uses the member's name as the XML tag too, so renaming such a member changes what is
// read.
#define FIELD(method, field) XML_FIELD_RULE(HOST_INFO, method, field)
// clang-format off
#define MAGNITUDE(field) \
    XML_RULE<HOST_INFO> { \
        #field, [](XML_SCANNER& s, HOST_INFO& h) { return read_magnitude(s, #field, h.field); } \
    }
// clang-format on

const XML_RULE<HOST_INFO> FIELD_RULES[] = {
    MAGNITUDE(p_fpops),
    MAGNITUDE(p_iops),
    MAGNITUDE(p_membw),
    FIELD(read_double, p_calculated),
    FIELD(read_bool, p_vm_extensions_disabled),
    FIELD(read_text, host_cpid),
    FIELD(read_int, timezone),
    FIELD(read_text, domain_name),
    FIELD(read_text, ip_addr),
    FIELD(read_int, p_ncpus),
    FIELD(read_text, p_vendor),
    FIELD(read_text, p_model),
    {"p_features", read_features},
    FIELD(read_double, m_nbytes),
    FIELD(read_double, m_cache),
    FIELD(read_double, m_swap),
    FIELD(read_double, d_total),
    FIELD(read_double, d_free),
    FIELD(read_text, os_name),
    FIELD(read_text, os_version),
    FIELD(read_text, virtualbox_version),
    {"coprocs", read_coprocs},
    {"opencl_cpu_prop", read_opencl_cpu_prop},
};

#undef MAGNITUDE
#undef FIELD

}  // namespace

// The constructor relies on this, so a plain field left out here starts with an indeterminate
// value. Text is emptied by its first byte only; the rest of each buffer keeps its old contents.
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
    // Built on the first call and shared by every later parse.
    static const XML_RULE_INDEX<HOST_INFO> fields(FIELD_RULES);
    while (!scanner.next_tag()) {
        if (scanner.tag_is("/host_info"))
            return 0;
        fields.read(scanner, *this);  // an item nobody takes is passed over
    }
    return ERR_XML_SYNTAX;
}
