/*
 * Checks how coprocessor descriptions are read from XML and how a peak speed is worked out for a
 * device. The parsing tests wrap a text in a source, step into the outer element, hand the
 * source's scanner to parse and compare the fields that result. The speed tests skip XML and set
 * the inputs directly on a fresh record. Tables of cases carry much of the detail, with expected
 * numbers written as the products they come from, so a changed factor shows up as one failing row.
 */
#include "ipc/coprocs.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/error_numbers.h"
#include "tests/ipc/xml_source.h"

namespace {

// The expected speed is clock in kHz times 1000, times multiprocessors, times cores per
// multiprocessor, times operations per clock. The compute capability picks the last two: 2.1 gives
// 48 and 2, while 1.3 gives 8 and 3. When no usable clock rate is set, the estimate comes from
// OpenCL units times MHz times 16, and 5e10 stands in when that also yields nothing.
TEST(EstimatePeakFlops, NvidiaByComputeCapability) {
    struct CASE {
        int clock_rate;  // kHz
        int multiprocessors;
        int major, minor;
        int compute_units, clock_mhz;  // OpenCL
        // The factor 16 of the OpenCL fallback shows in the row with 8 units at 1000 MHz: 8 * 1000
        // * 16 = 128000, times 1e6 gives 1.28e11.
        double flops;
    };
    const CASE cases[] = {
        {1500000, 16, 2, 1, 0, 0, 1500000.0 * 1000 * 16 * 48 * 2},  // 2304000000000
        {1000000, 2, 1, 3, 0, 0, 1e9 * 2 * 8 * 3},
        {1000000, 2, 2, 0, 0, 0, 1e9 * 2 * 32 * 2},
        {1000000, 2, 3, 5, 0, 0, 1e9 * 2 * 192 * 2},
        {1000000, 2, 5, 0, 0, 0, 1e9 * 2 * 128 * 2},
        // Computed in floating point: no wrap-around.
        {2000000, 100, 3, 0, 0, 0, 2e9 * 100 * 192 * 2},
        {-1000, 2, 2, 0, 0, 0, 5e10},  // not above 0
        // Without a clock rate, from the OpenCL description.
        {0, 0, 0, 0, 8, 1000, 8.0 * 1000 * 16 * 1e6},
        {0, 0, 0, 0, 0, 1000, 5e10},
        // 100000 * 100000 * 16 wraps in 32 bits to 1086210048.
        {0, 0, 0, 0, 100000, 100000, 1086210048.0 * 1e6},
        // 65536 * 65536 * 16 wraps to 0, which is replaced.
        {0, 0, 0, 0, 65536, 65536, 5e10},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(testing::Message() << c.clock_rate << " " << c.major << "." << c.minor << " "
                                        << c.compute_units << "x" << c.clock_mhz);
        // A new record per row keeps a clock rate or OpenCL figure of an earlier row from deciding
        // which formula applies.
        COPROC_CUDA cuda;
        cuda.clockRate = c.clock_rate;
        cuda.multiProcessorCount = c.multiprocessors;
        cuda.major = c.major;
        cuda.minor = c.minor;
        cuda.opencl.max_compute_units = c.compute_units;
        cuda.opencl.max_clock_frequency = c.clock_mhz;
        EXPECT_DOUBLE_EQ(c.flops, cuda.estimate_peak_flops());
    }
}

// ATI multiplies SIMDs, wavefront size, 5 and the engine clock in MHz: 20 * 64 * 5 * 850 =
// 5440000, times 1e6 is 5.44e12. Without those values it uses the OpenCL units and clock with a
// factor of 80. Intel has only the OpenCL route here, with a factor of 8. The replacement values
// differ too: 5e10 for ATI and 4.5e10 for Intel.
TEST(EstimatePeakFlops, AtiAndIntel) {
    struct CASE {
        int simds, wavefront, engine_clock;  // ATI only
        int compute_units, clock_mhz;
        double ati_flops;
        double intel_flops;
    };
    // The products are formed in 32-bit integers before the scaling by 1e6, so large inputs wrap
    // first and are scaled afterwards. Changing the order or the integer width changes the last
    // three rows.
    const CASE cases[] = {
        {20, 64, 850, 0, 0, 20.0 * 64 * 5 * 850 * 1e6, 4.5e10},
        {0, 0, 0, 0, 0, 5e10, 4.5e10},
        {0, 0, 0, 20, 1250, 20.0 * 1250 * 80 * 1e6, 20.0 * 1250 * 8 * 1e6},
        // 1000 * 1000 * 5 * 1000 wraps in 32 bits to 705032704.
        {1000, 1000, 1000, 0, 0, 705032704.0 * 1e6, 4.5e10},
        // 100000 * 100000 * 80 wraps to 1136082944, * 8 to 2690588672.
        {0, 0, 0, 100000, 100000, 1136082944.0 * 1e6, 2690588672.0 * 1e6},
        // 65536 * 65536 * anything wraps to 0, which is replaced.
        {0, 0, 0, 65536, 65536, 5e10, 4.5e10},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(testing::Message() << c.simds << " " << c.compute_units << "x" << c.clock_mhz);
        COPROC_ATI ati;
        ati.numberOfSIMD = c.simds;
        ati.wavefrontSize = c.wavefront;
        ati.engineClock = c.engine_clock;
        ati.opencl.max_compute_units = c.compute_units;
        ati.opencl.max_clock_frequency = c.clock_mhz;
        EXPECT_DOUBLE_EQ(c.ati_flops, ati.estimate_peak_flops());
        // Both vendors get the same OpenCL figures. 20 units at 1250 MHz give 2e12 for ATI and
        // 2e11 for Intel.
        COPROC_INTEL_GPU intel;
        intel.opencl.max_compute_units = c.compute_units;
        intel.opencl.max_clock_frequency = c.clock_mhz;
        EXPECT_DOUBLE_EQ(c.intel_flops, intel.estimate_peak_flops());
    }
}

// A vendor element that reads well adds one entry after the fixed CPU entry. One that fails to
// read adds none, yet the parse as a whole still returns 0 as long as the closing tag of the outer
// element is reached.
TEST(Coprocs, AppendsOneEntryPerGoodVendorElement) {
    struct CASE {
        std::string xml;
        int result;
        // Expected entry types in list order. The CPU entry comes first and is there even for an
        // empty element or a truncated text.
        std::vector<std::string> types;
        const char* ati_name;  // the ATI record after the parse
    };
    // Long enough to make the reader fail inside the element that contains it.
    const std::string overflow(5000, 'z');
    const CASE cases[] = {
        {"<coprocs><coproc_cuda><count>1</count></coproc_cuda></coprocs>",
         0,
         {"CPU", "NVIDIA"},
         ""},
        {"<coprocs></coprocs>", 0, {"CPU"}, ""},
        {"<coprocs><coproc_ati><name>Tahiti</name></coproc_ati>"
         "<coproc_intel_gpu></coproc_intel_gpu></coprocs>",
         0,
         {"CPU", "ATI", "intel_gpu"},
         "Tahiti"},
        // A vendor element broken by an over-long text is dropped and its record cleared; the
        // reader goes on with what follows.
        {"<coprocs><coproc_ati><name>Tahiti</name>" + overflow +
             "</coproc_ati><coproc_intel_gpu></coproc_intel_gpu></coprocs>",
         0,
         {"CPU", "intel_gpu"},
         ""},
        // A broken OpenCL description fails its vendor element.
        {"<coprocs><coproc_ati><name>Tahiti</name><coproc_opencl>" + overflow +
             "</coproc_opencl></coproc_ati></coprocs>",
         0,
         {"CPU"},
         ""},
        {"<coprocs><coproc_cuda>", ERR_XML_SYNTAX, {"CPU"}, ""},
    };
    for (const CASE& c : cases) {
        // Only the first 100 characters go into the trace, because two of the texts hold 5000
        // filler letters.
        SCOPED_TRACE(c.xml.substr(0, 100));
        XML_SOURCE source(c.xml);
        source.open_element("coprocs");
        COPROCS coprocs;
        EXPECT_EQ(c.result, coprocs.parse(source.scanner));
        // Must be an ASSERT: the loop below indexes the entries by the expected count and would
        // otherwise compare slots that were not filled.
        ASSERT_EQ(static_cast<int>(c.types.size()), coprocs.entry_count);
        for (size_t i = 0; i < c.types.size(); ++i) EXPECT_EQ(c.types[i], coprocs.entries[i].type);
        EXPECT_STREQ(c.ati_name, coprocs.ati.name);
        // Clearing a record has to leave its type and its delay of -1 in place. Both are checked
        // for rows with no ATI element, a good one and a broken one.
        EXPECT_STREQ("ATI", coprocs.ati.type);
        EXPECT_DOUBLE_EQ(-1.0, coprocs.ati.estimated_delay);
    }
}

// The CPU entry takes slot 0 and counts towards the limit, so element i lands in slot i and seven
// of the nine Intel elements fit. The later ones are still parsed into the vendor record, which is
// why that record and the list end up different.
TEST(Coprocs, KeepsAtMostEightEntries) {
    std::string xml = "<coprocs>";
    for (int i = 1; i <= 9; ++i) {
        xml += "<coproc_intel_gpu><count>" + std::to_string(i) + "</count></coproc_intel_gpu>";
    }
    xml += "</coprocs><after/>";
    XML_SOURCE source(xml);
    source.open_element("coprocs");
    COPROCS coprocs;
    ASSERT_EQ(0, coprocs.parse(source.scanner));
    ASSERT_EQ(MAX_COPROC_ENTRIES, coprocs.entry_count);
    for (int i = 1; i < MAX_COPROC_ENTRIES; ++i) EXPECT_EQ(i, coprocs.entries[i].count);
    EXPECT_EQ(9, coprocs.intel_gpu.count);  // the last one read
    // Reading past the limit must still consume the surplus elements, or the next item would not
    // be the one after the closing tag.
    EXPECT_EQ("after/", source.next_item());
    // Several entries share this type, and the lookup returns the first of them. A type that is
    // not in the list gives a null pointer.
    EXPECT_EQ(&coprocs.entries[1], coprocs.lookup("intel_gpu"));
    EXPECT_EQ(nullptr, coprocs.lookup("NVIDIA"));
}

// Covers the fixed-size parts of the record: fields of three numbers, where numbers missing from
// the text become 0, and the PCI list, which stops filling at its limit without failing the parse.
TEST(CoprocCuda, ThreeNumberFieldsAndPciInfos) {
    std::string xml =
        "<coproc_cuda><maxThreadsDim>1024 1024 64</maxThreadsDim>"
        "<maxGridSize>7</maxGridSize>";
    for (int i = 0; i < 70; ++i) {
        // The bus id equals the position in the text, so the check below can tell that the first
        // records were kept and not the last.
        xml += "<pci_info><bus_id>" + std::to_string(i) + "</bus_id></pci_info>";
    }
    // Placed after the surplus PCI records to show that reading continues. The parse also copies
    // this total into available_ram.
    xml += "<totalGlobalMem>2048</totalGlobalMem></coproc_cuda>";
    XML_SOURCE source(xml);
    source.open_element("coproc_cuda");
    COPROC_CUDA cuda;
    cuda.maxGridSize[1] = 5;  // cleared by the parse
    ASSERT_EQ(0, cuda.parse(source.scanner));
    EXPECT_EQ(1024, cuda.maxThreadsDim[0]);
    EXPECT_EQ(1024, cuda.maxThreadsDim[1]);
    EXPECT_EQ(64, cuda.maxThreadsDim[2]);
    EXPECT_EQ(7, cuda.maxGridSize[0]);
    EXPECT_EQ(0, cuda.maxGridSize[1]);
    ASSERT_EQ(MAX_PCI_INFOS, cuda.pci_info_count);
    for (int i = 0; i < MAX_PCI_INFOS; ++i) EXPECT_EQ(i, cuda.pci_infos[i].bus_id);
    EXPECT_DOUBLE_EQ(2048.0, cuda.available_ram);  // the rest was still read
    // The parse sets the peak speed itself. With no clock rate and no OpenCL description in the
    // text, that is the replacement value.
    EXPECT_DOUBLE_EQ(5e10, cuda.peak_flops);
}

// The version number is major * 10000000 + minor * 10000 + revision, so 1.4.1848 becomes 10000000
// + 40000 + 1848 = 10041848. A text with only two parts, such as 2.0, gives 0. localRAM is in
// units of 1048576 bytes and is converted for available_ram, whereas an available_ram element is
// taken as it stands.
TEST(CoprocAti, VersionNumberAndMemory) {
    struct CASE {
        const char* xml;
        int version_num;
        double available_ram;
        // A nonzero number in the text, such as 3, reads as true.
        bool double_precision;
    };
    const CASE cases[] = {
        {"<coproc_ati><CALVersion>1.4.1848</CALVersion><localRAM>512</localRAM></coproc_ati>",
         10041848, 512.0 * 1048576, false},
        {"<coproc_ati><CALVersion>2.0</CALVersion><available_ram>7</available_ram></coproc_ati>", 0,
         7, false},
        {"<coproc_ati><doublePrecision>3</doublePrecision></coproc_ati>", 0, 0, true},
        // 999 * 10000000 wraps in 32 bits to 1400065408 instead of overflowing.
        {"<coproc_ati><CALVersion>999.0.0</CALVersion></coproc_ati>", 1400065408, 0, false},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.xml);
        XML_SOURCE source(c.xml);
        source.open_element("coproc_ati");
        COPROC_ATI ati;
        ASSERT_EQ(0, ati.parse(source.scanner));
        EXPECT_EQ(c.version_num, ati.version_num);
        EXPECT_DOUBLE_EQ(c.available_ram, ati.available_ram);
        EXPECT_EQ(c.double_precision, ati.doublePrecision);
    }
}

// The version is major * 100 + minor, so "OpenCL 1.2" gives 102. The driver revision is the number
// in the last parentheses times 100: 1800.11 becomes 180011.
TEST(OpenclDeviceDesc, VersionAndDriverRevision) {
    struct CASE {
        const char* version;
        int version_int;  // 77 before the parse: kept when the text does not read
        // Unlike the version, this is reset: rows whose text holds no readable number in
        // parentheses expect 0, not the 5 set before the parse.
        int driver_revision;
    };
    const CASE cases[] = {
        {"OpenCL 1.2 AMD-APP (1800.11)", 102, 180011},
        {"OpenCL 2.0 (Build 10094)", 200, 0},
        {"OpenCL 1.1 CUDA", 101, 0},
        {"OpenCL 1.2 (a) (938.2)", 102, 93820},  // the last parentheses count
        {"(3.5)", 77, 0},                        // a parenthesis at the start is not seen
        {"Vendor 3.1 (12.5)", 77, 1250},
        // 99999999 * 100 + 1 wraps in 32 bits to 1410065309 instead of overflowing.
        {"OpenCL 99999999.1", 1410065309, 0},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.version);
        std::string xml = std::string("<coproc_opencl><opencl_device_version>") + c.version +
                          "</opencl_device_version></coproc_opencl>";
        XML_SOURCE source(xml);
        source.open_element("coproc_opencl");
        OPENCL_DEVICE_DESC desc;
        desc.opencl_device_version_int = 77;
        desc.opencl_driver_revision = 5;
        // The caller passes the closing tag at which reading stops.
        ASSERT_EQ(0, desc.parse(source.scanner, "/coproc_opencl"));
        EXPECT_EQ(c.version_int, desc.opencl_device_version_int);
        EXPECT_EQ(c.driver_revision, desc.opencl_driver_revision);
    }
}

// A platform without a vendor is refused even when its XML is well formed, with the same error
// code as a text that ends too early. A caller cannot tell the two apart by the result.
TEST(OpenclCpuProp, NeedsAPlatformVendor) {
    struct CASE {
        const char* xml;
        int result;
    };
    const CASE cases[] = {
        {"<opencl_cpu_prop><platform_vendor>Intel</platform_vendor></opencl_cpu_prop>", 0},
        {"<opencl_cpu_prop><opencl_cpu_info></opencl_cpu_info></opencl_cpu_prop>", ERR_XML_SYNTAX},
        {"<opencl_cpu_prop><platform_vendor>Intel</platform_vendor><opencl_cpu_info>",
         ERR_XML_SYNTAX},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.xml);
        XML_SOURCE source(c.xml);
        source.open_element("opencl_cpu_prop");
        OPENCL_CPU_PROP prop;
        EXPECT_EQ(c.result, prop.parse(source.scanner));
    }
}

}  // namespace
