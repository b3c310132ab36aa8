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
// fields first, then to `read_own` (the vendor's fields). Returns 0 at the end tag, the failure
// of a shared reader, or ERR_XML_SYNTAX when the input ends first.
template <typename READ_OWN>
int parse_vendor(COPROC_BASE& record, XML_SCANNER& scanner, const char* end_tag,
                 READ_OWN read_own) {
    while (!scanner.next_tag()) {
        if (scanner.tag_is(end_tag))
            return 0;
        int retval = record.parse_common(scanner);
        if (retval < 0)
            return retval;
        if (retval > 0)
            read_own();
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
        uint64_t u = 0;
        if (scanner.read_text("name", name))
            continue;
        if (scanner.read_text("vendor", vendor))
            continue;
        if (scanner.read_uint64("vendor_id", u)) {
            vendor_id = static_cast<uint32_t>(u);
            continue;
        }
        if (scanner.read_int("available", available))
            continue;
        if (scanner.read_uint64("half_fp_config", half_fp_config))
            continue;
        if (scanner.read_uint64("single_fp_config", single_fp_config))
            continue;
        if (scanner.read_uint64("double_fp_config", double_fp_config))
            continue;
        if (scanner.read_int("endian_little", endian_little))
            continue;
        if (scanner.read_uint64("execution_capabilities", execution_capabilities))
            continue;
        if (scanner.read_text("extensions", extensions))
            continue;
        if (scanner.read_uint64("global_mem_size", global_mem_size))
            continue;
        if (scanner.read_uint64("local_mem_size", local_mem_size))
            continue;
        if (scanner.read_int("max_clock_frequency", max_clock_frequency))
            continue;
        if (scanner.read_int("max_compute_units", max_compute_units))
            continue;
        if (scanner.read_text("opencl_platform_version", opencl_platform_version))
            continue;
        if (scanner.read_text("opencl_device_version", opencl_device_version))
            continue;
        if (scanner.read_text("opencl_driver_version", opencl_driver_version))
            continue;
        if (scanner.read_int("is_used", is_used))
            continue;
        if (scanner.read_int("device_num", device_num))
            continue;
        if (scanner.read_double("peak_flops", peak_flops))
            continue;
        if (scanner.read_double("opencl_available_ram", opencl_available_ram))
            continue;
        if (scanner.read_int("opencl_device_index", opencl_device_index))
            continue;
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

int COPROC_BASE::parse_common(XML_SCANNER& scanner) {
    if (scanner.read_int("count", count))
        return 0;
    if (scanner.read_double("peak_flops", peak_flops))
        return 0;
    if (scanner.read_double("available_ram", available_ram))
        return 0;
    if (scanner.read_double("req_secs", req_secs))
        return 0;
    if (scanner.read_double("req_instances", req_instances))
        return 0;
    if (scanner.read_double("estimated_delay", estimated_delay))
        return 0;
    if (scanner.read_bool("have_opencl", have_opencl))
        return 0;
    if (scanner.tag_is("coproc_opencl"))
        return opencl.parse(scanner, "/coproc_opencl");
    return 1;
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
    clear();
    char dims[256];
    int retval = parse_vendor(*this, scanner, "/coproc_cuda", [&] {
        if (scanner.read_bool("have_cuda", have_cuda))
            return;
        if (scanner.read_int("cudaVersion", cudaVersion))
            return;
        if (scanner.read_int("drvVersion", drvVersion))
            return;
        if (scanner.read_text("name", name))
            return;
        if (scanner.read_double("totalGlobalMem", totalGlobalMem))
            return;
        if (scanner.read_double("sharedMemPerBlock", sharedMemPerBlock))
            return;
        if (scanner.read_int("regsPerBlock", regsPerBlock))
            return;
        if (scanner.read_int("warpSize", warpSize))
            return;
        if (scanner.read_double("memPitch", memPitch))
            return;
        if (scanner.read_int("maxThreadsPerBlock", maxThreadsPerBlock))
            return;
        if (scanner.read_text("maxThreadsDim", dims)) {
            parse_three_ints(dims, maxThreadsDim);
            return;
        }
        if (scanner.read_text("maxGridSize", dims)) {
            parse_three_ints(dims, maxGridSize);
            return;
        }
        if (scanner.read_int("clockRate", clockRate))
            return;
        if (scanner.read_double("totalConstMem", totalConstMem))
            return;
        if (scanner.read_int("major", major))
            return;
        if (scanner.read_int("minor", minor))
            return;
        if (scanner.read_double("textureAlignment", textureAlignment))
            return;
        if (scanner.read_int("deviceOverlap", deviceOverlap))
            return;
        if (scanner.read_int("multiProcessorCount", multiProcessorCount))
            return;
        if (scanner.tag_is("pci_info")) {
            PCI_INFO pci;
            pci.parse(scanner);
            if (pci_info_count < MAX_PCI_INFOS)
                pci_infos[pci_info_count++] = pci;
        }
    });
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
    clear();
    int retval = parse_vendor(*this, scanner, "/coproc_ati", [&] {
        int precision = 0;
        if (scanner.read_bool("have_cal", have_cal))
            return;
        if (scanner.read_text("name", name))
            return;
        if (scanner.read_text("CALVersion", version))
            return;
        if (scanner.read_bool("amdrt_detected", amdrt_detected))
            return;
        if (scanner.read_bool("atirt_detected", atirt_detected))
            return;
        if (scanner.read_int("target", target))
            return;
        if (scanner.read_int("localRAM", localRAM))
            return;
        if (scanner.read_int("uncachedRemoteRAM", uncachedRemoteRAM))
            return;
        if (scanner.read_int("cachedRemoteRAM", cachedRemoteRAM))
            return;
        if (scanner.read_int("engineClock", engineClock))
            return;
        if (scanner.read_int("memoryClock", memoryClock))
            return;
        if (scanner.read_int("wavefrontSize", wavefrontSize))
            return;
        if (scanner.read_int("numberOfSIMD", numberOfSIMD))
            return;
        if (scanner.read_int("doublePrecision", precision)) {
            doublePrecision = precision != 0;
            return;
        }
        if (scanner.read_int("pitch_alignment", pitch_alignment))
            return;
        if (scanner.read_int("surface_alignment", surface_alignment))
            return;
        if (scanner.read_int("maxResource1DWidth", maxResource1DWidth))
            return;
        if (scanner.read_int("maxResource2DWidth", maxResource2DWidth))
            return;
        if (scanner.read_int("maxResource2DHeight", maxResource2DHeight))
            return;
    });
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
    clear();
    int retval = parse_vendor(*this, scanner, "/coproc_intel_gpu", [&] {
        if (scanner.read_text("name", name))
            return;
        if (scanner.read_text("version", version))
            return;
    });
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
