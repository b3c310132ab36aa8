#include "ipc/host_info.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/error_numbers.h"
#include "tests/ipc/xml_source.h"

namespace {

TEST(HostInfo, ReadingRules) {
    struct CASE {
        const char* xml;
        int result;
        double p_fpops;
        const char* p_features;
        int timezone;
        const char* virtualbox_version;
        const char* host_cpid;
        int p_ncpus;
    };
    const std::string cpid_64(64, 'c');
    const std::string cpid_63(63, 'c');
    const std::string cpid_case =
        "<host_info><host_cpid>" + cpid_64 + "</host_cpid><p_ncpus>2</p_ncpus></host_info>";
    const CASE cases[] = {
        // Speeds are never negative.
        {"<host_info><p_fpops>-2.5e9</p_fpops></host_info>", 0, 2.5e9, "", 0, "old", "", 0},
        // Feature flags in small letters, spaces kept.
        {"<host_info><p_features>SSE2  VMX Avx</p_features></host_info>", 0, 0, "sse2  vmx avx", 0,
         "old", "", 0},
        // A known field inside an element the reader does not know is still taken.
        {"<host_info><future><timezone>-18000</timezone></future></host_info>", 0, 0, "", -18000,
         "old", "", 0},
        // An empty version empties the field; a missing one keeps it.
        {"<host_info><virtualbox_version></virtualbox_version></host_info>", 0, 0, "", 0, "", "",
         0},
        {"<host_info><virtualbox_version/></host_info>", 0, 0, "", 0, "", "", 0},
        {"<host_info><os_name>Linux</os_name></host_info>", 0, 0, "", 0, "old", "", 0},
        // A 64-character identifier keeps its first 63; the rest is read item by item.
        {cpid_case.c_str(), 0, 0, "", 0, "old", cpid_63.c_str(), 2},
        // Cut off: what was read stays.
        {"<host_info><p_ncpus>4</p_ncpus><os_na", ERR_XML_SYNTAX, 0, "", 0, "old", "", 4},
        {"<host_info><p_ncpus>4</p_ncpus>", ERR_XML_SYNTAX, 0, "", 0, "old", "", 4},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.xml);
        XML_SOURCE source(c.xml);
        source.open_element("host_info");
        HOST_INFO host;
        strcpy(host.virtualbox_version, "old");
        EXPECT_EQ(c.result, host.parse(source.scanner));
        EXPECT_DOUBLE_EQ(c.p_fpops, host.p_fpops);
        EXPECT_STREQ(c.p_features, host.p_features);
        EXPECT_EQ(c.timezone, host.timezone);
        EXPECT_STREQ(c.virtualbox_version, host.virtualbox_version);
        EXPECT_STREQ(c.host_cpid, host.host_cpid);
        EXPECT_EQ(c.p_ncpus, host.p_ncpus);
    }
}

TEST(HostInfo, CountsOnlyGoodOpenClCpuPlatformsAndAtMostFour) {
    std::string xml = "<host_info>\n";
    // Without a vendor the entry does not count and its slot is used by the next one.
    xml +=
        "<opencl_cpu_prop><opencl_cpu_info><name>none</name></opencl_cpu_info>"
        "</opencl_cpu_prop>\n";
    for (int i = 1; i <= 6; ++i) {
        xml += "<opencl_cpu_prop><platform_vendor>vendor " + std::to_string(i) +
               "</platform_vendor><opencl_cpu_info><max_compute_units>" + std::to_string(i) +
               "</max_compute_units></opencl_cpu_info></opencl_cpu_prop>\n";
    }
    xml += "<p_ncpus>12</p_ncpus>\n</host_info>\n<after/>";
    XML_SOURCE source(xml);
    source.open_element("host_info");
    HOST_INFO host;
    ASSERT_EQ(0, host.parse(source.scanner));
    ASSERT_EQ(MAX_OPENCL_CPU_PLATFORMS, host.num_opencl_cpu_platforms);
    for (int i = 0; i < MAX_OPENCL_CPU_PLATFORMS; ++i) {
        EXPECT_EQ("vendor " + std::to_string(i + 1), host.opencl_cpu_props[i].platform_vendor);
        EXPECT_EQ(i + 1, host.opencl_cpu_props[i].opencl_prop.max_compute_units);
    }
    // The dropped elements were consumed whole.
    EXPECT_EQ(12, host.p_ncpus);
    EXPECT_EQ("after/", source.next_item());
}

TEST(HostInfo, ClearLeavesTheCoprocessorsAlone) {
    HOST_INFO host;
    host.p_ncpus = 4;
    host.num_opencl_cpu_platforms = 1;
    host.coprocs.entry_count = 2;
    host.clear();
    EXPECT_EQ(0, host.p_ncpus);
    EXPECT_EQ(0, host.num_opencl_cpu_platforms);
    EXPECT_EQ(2, host.coprocs.entry_count);
    EXPECT_EQ(0, HOST_INFO().coprocs.entry_count);
    EXPECT_STREQ("NVIDIA", HOST_INFO().coprocs.nvidia.type);
}

}  // namespace
