#pragma once
// The client's findings about the host's GPUs and OpenCL devices, from the "coprocs" and
// "opencl_cpu_prop" elements inside "host_info" of init_data.xml. Filled once at start-up (and
// on a re-read) on the main thread; read-only afterwards.
//
// Every reader here is given the scanner positioned just after its start tag and returns 0 at
// its end tag, or ERR_XML_SYNTAX when the input ends or breaks first. They test every item, tag
// or text, against their element names and pass over an item that matches nothing without
// skipping its contents, so a known element nested in an unknown one is still taken. None of
// them prints anything.
#include <cstdint>

struct XML_SCANNER;

// One PCI location of an NVIDIA device ("pci_info").
struct PCI_INFO {
    int bus_id;     // default 0
    int device_id;  // default 0
    int domain_id;  // default 0

    PCI_INFO() { clear(); }
    void clear();
    // Reads up to "/pci_info".
    int parse(XML_SCANNER& scanner);
};

// One OpenCL device as the client saw it ("coproc_opencl" or "opencl_cpu_info").
struct OPENCL_DEVICE_DESC {
    char name[256];
    char vendor[256];
    uint32_t vendor_id;  // read as a 64-bit number, low 32 bits kept
    int available;
    uint64_t half_fp_config;
    uint64_t single_fp_config;
    uint64_t double_fp_config;
    int endian_little;
    uint64_t execution_capabilities;
    char extensions[1024];
    uint64_t global_mem_size;  // bytes
    uint64_t local_mem_size;   // bytes
    int max_clock_frequency;   // megahertz
    int max_compute_units;
    char opencl_platform_version[64];
    char opencl_device_version[64];  // e.g. "OpenCL 1.2 AMD-APP (1800.11)"
    int opencl_device_version_int;   // computed: major * 100 + minor, e.g. 102
    int opencl_driver_revision;      // computed: the number in the last "(...)" * 100, e.g. 180011
    char opencl_driver_version[32];
    int device_num;
    double peak_flops;
    int is_used;
    double opencl_available_ram;
    int opencl_device_index;

    OPENCL_DEVICE_DESC() { clear(); }
    void clear();  // everything zero or empty
    // Reads up to `end_tag` ("/coproc_opencl" or "/opencl_cpu_info"), then computes
    // opencl_device_version_int (kept when the version does not read as "OpenCL %d.%d") and
    // opencl_driver_revision (0 when there is no number in parentheses).
    int parse(XML_SCANNER& scanner, const char* end_tag);
};

constexpr int MAX_PCI_INFOS = 64;

// The part every coprocessor entry shares.
struct COPROC_BASE {
    char type[256];     // "CPU", "NVIDIA", "ATI" or "intel_gpu"
    int count;          // number of devices of this kind
    double peak_flops;  // operations per second of one device
    bool have_cuda;     // NVIDIA only
    bool have_cal;      // ATI only
    bool have_opencl;
    double available_ram;               // bytes of one device
    double req_secs;                    // as the client writes it
    double req_instances;               // as the client writes it
    double estimated_delay;             // -1 in a vendor record after its clear, 0 in a fresh entry
    PCI_INFO pci_infos[MAX_PCI_INFOS];  // NVIDIA only; the first MAX_PCI_INFOS "pci_info"
    int pci_info_count;                 // used entries of pci_infos
    OPENCL_DEVICE_DESC opencl;          // from "coproc_opencl"

    COPROC_BASE() { clear(); }
    // A fresh entry: every field zero or empty, type included.
    void clear();
    // Offers the current item to the readers of the shared fields (count, speeds, ram, request
    // fields, have_opencl; "coproc_opencl" hands over to `opencl`). `taken` := whether the item
    // was one of them. Returns 0, or the failure of the OpenCL reader.
    int parse_common(XML_SCANNER& scanner, bool& taken);
};

// An NVIDIA GPU ("coproc_cuda"). Field names are those of the element tags.
struct COPROC_CUDA : COPROC_BASE {
    int cudaVersion;
    int drvVersion;
    char name[256];
    double totalGlobalMem;  // bytes
    double sharedMemPerBlock;
    int regsPerBlock;
    int warpSize;
    double memPitch;
    int maxThreadsPerBlock;
    int maxThreadsDim[3];
    int maxGridSize[3];
    int clockRate;  // kilohertz
    double totalConstMem;
    int major;  // compute capability
    int minor;
    double textureAlignment;
    int deviceOverlap;
    int multiProcessorCount;

    COPROC_CUDA() { clear(); }
    // Zeroes every field, sets estimated_delay to -1 and type to "NVIDIA".
    void clear();
    // Clears, then reads up to "/coproc_cuda"; there fills in a missing peak_flops with
    // estimate_peak_flops() and a missing available_ram with totalGlobalMem.
    int parse(XML_SCANNER& scanner);
    // Speed of one device, in operations per second; never 0 or negative (5e10 then).
    double estimate_peak_flops() const;
};

// An AMD/ATI GPU ("coproc_ati").
struct COPROC_ATI : COPROC_BASE {
    char name[256];
    char version[50];  // from "CALVersion", e.g. "1.4.1848"
    int version_num;   // computed: 1.4.1848 gives 10041848; 0 when version does not read
    bool atirt_detected;
    bool amdrt_detected;
    int target;
    int localRAM;  // megabytes
    int uncachedRemoteRAM;
    int cachedRemoteRAM;
    int engineClock;  // megahertz
    int memoryClock;
    int wavefrontSize;
    int numberOfSIMD;
    bool doublePrecision;  // read as an int, non-zero is true
    int pitch_alignment;
    int surface_alignment;
    int maxResource1DWidth;
    int maxResource2DWidth;
    int maxResource2DHeight;

    COPROC_ATI() { clear(); }
    // Zeroes every field, sets estimated_delay to -1 and type to "ATI".
    void clear();
    // Clears, then reads up to "/coproc_ati"; there computes version_num, fills in a missing
    // peak_flops and a missing available_ram (localRAM megabytes).
    int parse(XML_SCANNER& scanner);
    double estimate_peak_flops() const;  // never 0 or negative (5e10 then)
};

// An Intel GPU ("coproc_intel_gpu").
struct COPROC_INTEL_GPU : COPROC_BASE {
    char name[256];
    char version[50];

    COPROC_INTEL_GPU() { clear(); }
    // Zeroes every field, sets estimated_delay to -1 and type to "intel_gpu".
    void clear();
    // Clears, then reads up to "/coproc_intel_gpu"; there fills in a missing peak_flops and a
    // missing available_ram (the OpenCL global_mem_size).
    int parse(XML_SCANNER& scanner);
    double estimate_peak_flops() const;  // never 0 or negative (4.5e10 then)
};

constexpr int MAX_COPROC_ENTRIES = 8;

// All coprocessors of the host ("coprocs").
struct COPROCS {
    COPROC_BASE entries[MAX_COPROC_ENTRIES];  // entry 0 is the CPU after a parse
    int entry_count;                          // used entries
    COPROC_CUDA nvidia;                       // the last "coproc_cuda" read
    COPROC_ATI ati;                           // the last "coproc_ati" read
    COPROC_INTEL_GPU intel_gpu;               // the last "coproc_intel_gpu" read

    COPROCS() { clear(); }
    // Clears every entry and the three vendor records; entry_count 0.
    void clear();
    // Reads up to "/coprocs": entry 0 becomes "CPU", and every vendor element that reads
    // without failure appends its COPROC_BASE part (at most MAX_COPROC_ENTRIES entries; later
    // ones are read and dropped). A vendor element that fails leaves its record cleared.
    int parse(XML_SCANNER& scanner);
    // The entry of that type ("NVIDIA", ...), or nullptr.
    const COPROC_BASE* lookup(const char* type) const;
};

// One OpenCL platform that offers a CPU device ("opencl_cpu_prop").
struct OPENCL_CPU_PROP {
    char platform_vendor[256];
    OPENCL_DEVICE_DESC opencl_prop;  // from "opencl_cpu_info"

    OPENCL_CPU_PROP() { clear(); }
    void clear();
    // Clears, then reads up to "/opencl_cpu_prop". Returns ERR_XML_SYNTAX also when the
    // element had no platform_vendor (the caller then does not count it).
    int parse(XML_SCANNER& scanner);
};
