#include "ipc/coprocs.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/error_numbers.h"
#include "lib/util.h"
#include "lib/xml_scanner.h"

namespace {

// What a GPU is assumed to manage when nothing better is known, operations per second.
constexpr double DEFAULT_GPU_FLOPS = 5e10;
constexpr double DEFAULT_INTEL_GPU_FLOPS = 4.5e10;

// The integer estimates are formed in 32-bit unsigned arithmetic, as the client's own estimate
// is, so a large product wraps around; the client compares its numbers with ours.
double wrapped_mega_product(uint32_t a, uint32_t b, uint32_t c) {
    uint32_t product = a * b * c;
    return static_cast<double>(product) * 1e6;
}

// a * scale_a + b * scale_b + c in 32-bit arithmetic: version numbers come from the client's file
// and may be out of range, which must give some number rather than an overflow.
int wrapped_version(int a, uint32_t scale_a, int b, uint32_t scale_b, int c) {
    uint32_t sum = static_cast<uint32_t>(a) * scale_a + static_cast<uint32_t>(b) * scale_b +
                   static_cast<uint32_t>(c);
    return static_cast<int>(sum);
}

double or_default(double flops, double fallback) {
    return flops > 0 ? flops : fallback;
}

// The speed of an OpenCL device that does `ops_per_clock` operations per compute unit and clock.
double opencl_flops(const OPENCL_DEVICE_DESC& opencl, uint32_t ops_per_clock) {
    return wrapped_mega_product(static_cast<uint32_t>(opencl.max_compute_units),
                                static_cast<uint32_t>(opencl.max_clock_frequency), ops_per_clock);
}

// A vendor record after its clear: a fresh entry of that type, its delay not yet known (-1).
void clear_vendor_base(COPROC_BASE& record, const char* type) {
    record.clear();
    record.estimated_delay = -1;
    copy_bounded(record.type, type, sizeof(record.type));
}

// The loop every vendor element shares, up to `end_tag`: each item is offered to the shared
// fields first, then to the vendor's own. Returns 0 at the end tag, the failure of a shared
// reader, or ERR_XML_SYNTAX when the input ends first.
template <typename VENDOR>
int parse_vendor(VENDOR& record, XML_SCANNER& scanner, const char* end_tag,
                 const XML_RULE_INDEX<VENDOR>& own_fields) {
    while (!scanner.next_tag()) {
        if (scanner.tag_is(end_tag))
            return 0;
        bool taken = false;
        int retval = record.parse_common(scanner, taken);
        if (retval)
            return retval;
        if (!taken)
            own_fields.read(scanner, record);  // an item nobody takes is passed over
    }
    return ERR_XML_SYNTAX;
}

// At a vendor's end tag: fills in a missing speed (the estimate) and memory size (`ram`).
template <typename VENDOR>
void fill_in_missing(VENDOR& record, double ram) {
    if (record.peak_flops == 0)
        record.peak_flops = record.estimate_peak_flops();
    if (record.available_ram == 0)
        record.available_ram = ram;
}

// "1024 1024 64": the first number, the one after the first space and the one after the
// second space; a missing or unreadable number keeps its value.
void parse_three_ints(const char* text, int (&values)[3]) {
    const char* p = text;
    for (int i = 0; i < 3 && p; ++i) {
        char* end = nullptr;
        long v = strtol(p, &end, 10);
        if (end != p)
            values[i] = static_cast<int>(v);
        p = strchr(p, ' ');
        if (p)
            ++p;
    }
}

// "vendor_id" is written as a 64-bit number; the low 32 bits are the id.
bool read_vendor_id(XML_SCANNER& scanner, OPENCL_DEVICE_DESC& desc) {
    uint64_t id = 0;
    if (!scanner.read_uint64("vendor_id", id))
        return false;
    desc.vendor_id = static_cast<uint32_t>(id);
    return true;
}

#define FIELD(method, field) XML_FIELD_RULE(OPENCL_DEVICE_DESC, method, field)

const XML_RULE<OPENCL_DEVICE_DESC> OPENCL_RULES[] = {
    FIELD(read_text, name),
    FIELD(read_text, vendor),
    {"vendor_id", read_vendor_id},
    FIELD(read_int, available),
    FIELD(read_uint64, half_fp_config),
    FIELD(read_uint64, single_fp_config),
    FIELD(read_uint64, double_fp_config),
    FIELD(read_int, endian_little),
    FIELD(read_uint64, execution_capabilities),
    FIELD(read_text, extensions),
    FIELD(read_uint64, global_mem_size),
    FIELD(read_uint64, local_mem_size),
    FIELD(read_int, max_clock_frequency),
    FIELD(read_int, max_compute_units),
    FIELD(read_text, opencl_platform_version),
    FIELD(read_text, opencl_device_version),
    FIELD(read_text, opencl_driver_version),
    FIELD(read_int, is_used),
    FIELD(read_int, device_num),
    FIELD(read_double, peak_flops),
    FIELD(read_double, opencl_available_ram),
    FIELD(read_int, opencl_device_index),
};

#undef FIELD
#define FIELD(method, field) XML_FIELD_RULE(COPROC_BASE, method, field)

const XML_RULE<COPROC_BASE> COMMON_RULES[] = {
    FIELD(read_int, count),
    FIELD(read_double, peak_flops),
    FIELD(read_double, available_ram),
    FIELD(read_double, req_secs),
    FIELD(read_double, req_instances),
    FIELD(read_double, estimated_delay),
    FIELD(read_bool, have_opencl),
};

#undef FIELD

// "maxThreadsDim" and "maxGridSize": three numbers in one text.
template <int (COPROC_CUDA::*FIELD)[3]>
bool read_three_ints(XML_SCANNER& scanner, const char* name, COPROC_CUDA& cuda) {
    char text[256];
    if (!scanner.read_text(name, text))
        return false;
    parse_three_ints(text, cuda.*FIELD);
    return true;
}

// The first MAX_PCI_INFOS are kept, later ones are read and dropped; a failure is ignored.
bool read_pci_info(XML_SCANNER& scanner, COPROC_CUDA& cuda) {
    if (!scanner.tag_is("pci_info"))
        return false;
    PCI_INFO pci;
    pci.parse(scanner);
    if (cuda.pci_info_count < MAX_PCI_INFOS)
        cuda.pci_infos[cuda.pci_info_count++] = pci;
    return true;
}

#define FIELD(method, field) XML_FIELD_RULE(COPROC_CUDA, method, field)

const XML_RULE<COPROC_CUDA> CUDA_RULES[] = {
    FIELD(read_bool, have_cuda),
    FIELD(read_int, cudaVersion),
    FIELD(read_int, drvVersion),
    FIELD(read_text, name),
    FIELD(read_double, totalGlobalMem),
    FIELD(read_double, sharedMemPerBlock),
    FIELD(read_int, regsPerBlock),
    FIELD(read_int, warpSize),
    FIELD(read_double, memPitch),
    FIELD(read_int, maxThreadsPerBlock),
    {"maxThreadsDim",
     [](XML_SCANNER& s, COPROC_CUDA& c) {
         return read_three_ints<&COPROC_CUDA::maxThreadsDim>(s, "maxThreadsDim", c);
     }},
    {"maxGridSize",
     [](XML_SCANNER& s, COPROC_CUDA& c) {
         return read_three_ints<&COPROC_CUDA::maxGridSize>(s, "maxGridSize", c);
     }},
    FIELD(read_int, clockRate),
    FIELD(read_double, totalConstMem),
    FIELD(read_int, major),
    FIELD(read_int, minor),
    FIELD(read_double, textureAlignment),
    FIELD(read_int, deviceOverlap),
    FIELD(read_int, multiProcessorCount),
    {"pci_info", read_pci_info},
};

#undef FIELD

// Stored as a bool: any number but 0 is true.
bool read_double_precision(XML_SCANNER& scanner, COPROC_ATI& ati) {
    int precision = 0;
    if (!scanner.read_int("doublePrecision", precision))
        return false;
    ati.doublePrecision = precision != 0;
    return true;
}

#define FIELD(method, field) XML_FIELD_RULE(COPROC_ATI, method, field)

const XML_RULE<COPROC_ATI> ATI_RULES[] = {
    FIELD(read_bool, have_cal),
    FIELD(read_text, name),
    {"CALVersion",
     [](XML_SCANNER& s, COPROC_ATI& a) { return s.read_text("CALVersion", a.version); }},
    FIELD(read_bool, amdrt_detected),
    FIELD(read_bool, atirt_detected),
    FIELD(read_int, target),
    FIELD(read_int, localRAM),
    FIELD(read_int, uncachedRemoteRAM),
    FIELD(read_int, cachedRemoteRAM),
    FIELD(read_int, engineClock),
    FIELD(read_int, memoryClock),
    FIELD(read_int, wavefrontSize),
    FIELD(read_int, numberOfSIMD),
    {"doublePrecision", read_double_precision},
    FIELD(read_int, pitch_alignment),
    FIELD(read_int, surface_alignment),
    FIELD(read_int, maxResource1DWidth),
    FIELD(read_int, maxResource2DWidth),
    FIELD(read_int, maxResource2DHeight),
};

#undef FIELD

const XML_RULE<COPROC_INTEL_GPU> INTEL_GPU_RULES[] = {
    XML_FIELD_RULE(COPROC_INTEL_GPU, read_text, name),
    XML_FIELD_RULE(COPROC_INTEL_GPU, read_text, version),
};

}  // namespace

void PCI_INFO::clear() {
    bus_id = 0;
    device_id = 0;
    domain_id = 0;
}

int PCI_INFO::parse(XML_SCANNER& scanner) {
    while (!scanner.next_tag()) {
        if (scanner.tag_is("/pci_info"))
            return 0;
        if (scanner.read_int("bus_id", bus_id))
            continue;
        if (scanner.read_int("device_id", device_id))
            continue;
        if (scanner.read_int("domain_id", domain_id))
            continue;
    }
    return ERR_XML_SYNTAX;
}

void OPENCL_DEVICE_DESC::clear() {
    memset(static_cast<void*>(this), 0, sizeof(*this));
}

int OPENCL_DEVICE_DESC::parse(XML_SCANNER& scanner, const char* end_tag) {
    static const XML_RULE_INDEX<OPENCL_DEVICE_DESC> fields(OPENCL_RULES);
    while (!scanner.next_tag()) {
        if (scanner.tag_is(end_tag)) {
            int major = 0, minor = 0;
            if (sscanf(opencl_device_version, "OpenCL %d.%d", &major, &minor) == 2) {
                opencl_device_version_int = wrapped_version(major, 100, minor, 1, 0);
            }
            // "OpenCL 1.2 AMD-APP (1800.11)": the driver revision is the number in the last
            // parentheses, times 100. Only the text itself is searched, from at most its 64th
            // character back to its second.
            opencl_driver_revision = 0;
            int last = static_cast<int>(strlen(opencl_device_version)) - 1;
            if (last > 63)
                last = 63;
            for (int i = last; i >= 1; --i) {
                if (opencl_device_version[i] != '(')
                    continue;
                double revision = 0;
                if (sscanf(opencl_device_version + i, "(%lf", &revision) == 1) {
                    double rounded = std::floor(revision * 100 + 0.5);
                    if (rounded >= INT32_MIN && rounded <= INT32_MAX) {
                        opencl_driver_revision = static_cast<int>(rounded);
                    }
                }
                break;
            }
            return 0;
        }
        fields.read(scanner, *this);  // an item nobody takes is passed over
    }
    return ERR_XML_SYNTAX;
}

void COPROC_BASE::clear() {
    type[0] = 0;
    count = 0;
    peak_flops = 0;
    have_cuda = false;
    have_cal = false;
    have_opencl = false;
    available_ram = 0;
    req_secs = 0;
    req_instances = 0;
    estimated_delay = 0;
    for (PCI_INFO& p : pci_infos) p.clear();
    pci_info_count = 0;
    opencl.clear();
}

int COPROC_BASE::parse_common(XML_SCANNER& scanner, bool& taken) {
    static const XML_RULE_INDEX<COPROC_BASE> fields(COMMON_RULES);
    taken = true;
    if (scanner.tag_is("coproc_opencl"))
        return opencl.parse(scanner, "/coproc_opencl");
    taken = fields.read(scanner, *this);
    return 0;
}

void COPROC_CUDA::clear() {
    clear_vendor_base(*this, "NVIDIA");
    cudaVersion = 0;
    drvVersion = 0;
    name[0] = 0;
    totalGlobalMem = 0;
    sharedMemPerBlock = 0;
    regsPerBlock = 0;
    warpSize = 0;
    memPitch = 0;
    maxThreadsPerBlock = 0;
    for (int i = 0; i < 3; ++i) maxThreadsDim[i] = maxGridSize[i] = 0;
    clockRate = 0;
    totalConstMem = 0;
    major = 0;
    minor = 0;
    textureAlignment = 0;
    deviceOverlap = 0;
    multiProcessorCount = 0;
}

double COPROC_CUDA::estimate_peak_flops() const {
    double flops;
    if (clockRate) {
        int cores = 128, ops_per_clock = 2;
        if (major == 1) {
            cores = 8;
            ops_per_clock = 3;
        } else if (major == 2) {
            cores = minor == 0 ? 32 : 48;
        } else if (major == 3) {
            cores = 192;
        }
        flops = static_cast<double>(clockRate) * 1000 * multiProcessorCount * cores * ops_per_clock;
    } else if (opencl.max_compute_units) {
        flops = opencl_flops(opencl, 16);
    } else {
        flops = DEFAULT_GPU_FLOPS;
    }
    return or_default(flops, DEFAULT_GPU_FLOPS);
}

int COPROC_CUDA::parse(XML_SCANNER& scanner) {
    static const XML_RULE_INDEX<COPROC_CUDA> fields(CUDA_RULES);
    clear();
    int retval = parse_vendor(*this, scanner, "/coproc_cuda", fields);
    if (retval)
        return retval;
    fill_in_missing(*this, totalGlobalMem);
    return 0;
}

void COPROC_ATI::clear() {
    clear_vendor_base(*this, "ATI");
    name[0] = 0;
    version[0] = 0;
    version_num = 0;
    atirt_detected = false;
    amdrt_detected = false;
    target = 0;
    localRAM = 0;
    uncachedRemoteRAM = 0;
    cachedRemoteRAM = 0;
    engineClock = 0;
    memoryClock = 0;
    wavefrontSize = 0;
    numberOfSIMD = 0;
    doublePrecision = false;
    pitch_alignment = 0;
    surface_alignment = 0;
    maxResource1DWidth = 0;
    maxResource2DWidth = 0;
    maxResource2DHeight = 0;
}

double COPROC_ATI::estimate_peak_flops() const {
    double flops;
    if (numberOfSIMD) {
        flops = static_cast<double>(static_cast<uint32_t>(numberOfSIMD) *
                                    static_cast<uint32_t>(wavefrontSize) * 5u *
                                    static_cast<uint32_t>(engineClock)) *
                1e6;
    } else if (opencl.max_compute_units) {
        flops = opencl_flops(opencl, 80);
    } else {
        flops = DEFAULT_GPU_FLOPS;
    }
    return or_default(flops, DEFAULT_GPU_FLOPS);
}

int COPROC_ATI::parse(XML_SCANNER& scanner) {
    static const XML_RULE_INDEX<COPROC_ATI> fields(ATI_RULES);
    clear();
    int retval = parse_vendor(*this, scanner, "/coproc_ati", fields);
    if (retval)
        return retval;
    int v1 = 0, v2 = 0, v3 = 0;
    if (version[0] && sscanf(version, "%d.%d.%d", &v1, &v2, &v3) == 3) {
        version_num = wrapped_version(v1, 10000000, v2, 10000, v3);
    }
    fill_in_missing(*this, localRAM * 1048576.0);
    return 0;
}

void COPROC_INTEL_GPU::clear() {
    clear_vendor_base(*this, "intel_gpu");
    name[0] = 0;
    version[0] = 0;
}

double COPROC_INTEL_GPU::estimate_peak_flops() const {
    double flops = DEFAULT_INTEL_GPU_FLOPS;
    if (opencl.max_compute_units) {
        flops = opencl_flops(opencl, 8);
    }
    return or_default(flops, DEFAULT_INTEL_GPU_FLOPS);
}

int COPROC_INTEL_GPU::parse(XML_SCANNER& scanner) {
    static const XML_RULE_INDEX<COPROC_INTEL_GPU> fields(INTEL_GPU_RULES);
    clear();
    int retval = parse_vendor(*this, scanner, "/coproc_intel_gpu", fields);
    if (retval)
        return retval;
    fill_in_missing(*this, static_cast<double>(opencl.global_mem_size));
    return 0;
}

void COPROCS::clear() {
    for (COPROC_BASE& entry : entries) entry.clear();
    entry_count = 0;
    nvidia.clear();
    ati.clear();
    intel_gpu.clear();
}

int COPROCS::parse(XML_SCANNER& scanner) {
    clear();
    copy_bounded(entries[0].type, "CPU", sizeof(entries[0].type));
    entry_count = 1;
    // Reads one vendor element into its record; a record that read whole becomes an entry.
    auto take = [this, &scanner](auto& record) {
        if (record.parse(scanner) != 0) {
            record.clear();
        } else if (entry_count < MAX_COPROC_ENTRIES) {
            entries[entry_count++] = record;
        }
    };
    while (!scanner.next_tag()) {
        if (scanner.tag_is("/coprocs"))
            return 0;
        if (scanner.tag_is("coproc_cuda")) {
            take(nvidia);
        } else if (scanner.tag_is("coproc_ati")) {
            take(ati);
        } else if (scanner.tag_is("coproc_intel_gpu")) {
            take(intel_gpu);
        }
    }
    return ERR_XML_SYNTAX;
}

const COPROC_BASE* COPROCS::lookup(const char* wanted) const {
    for (int i = 0; i < entry_count; ++i) {
        if (strcmp(entries[i].type, wanted) == 0)
            return &entries[i];
    }
    return nullptr;
}

void OPENCL_CPU_PROP::clear() {
    platform_vendor[0] = 0;
    opencl_prop.clear();
}

int OPENCL_CPU_PROP::parse(XML_SCANNER& scanner) {
    clear();
    while (!scanner.next_tag()) {
        if (scanner.tag_is("/opencl_cpu_prop"))
            return platform_vendor[0] ? 0 : ERR_XML_SYNTAX;
        if (scanner.read_text("platform_vendor", platform_vendor))
            continue;
        if (scanner.tag_is("opencl_cpu_info")) {
            int retval = opencl_prop.parse(scanner, "/opencl_cpu_info");
            if (retval)
                return retval;
        }
    }
    return ERR_XML_SYNTAX;
}
