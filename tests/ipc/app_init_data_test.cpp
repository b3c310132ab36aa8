#include "ipc/app_init_data.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/error_numbers.h"

namespace {

// `lines` with the log line prefix ("YYYY-MM-DD HH:MM:SS (PID): ") taken off each line; a line
// without it is kept whole behind "NO PREFIX: ", so that the comparison fails.
std::string without_prefixes(const std::string& lines) {
    std::string out;
    size_t start = 0;
    while (start < lines.size()) {
        size_t end = lines.find('\n', start);
        end = end == std::string::npos ? lines.size() : end + 1;
        std::string line = lines.substr(start, end - start);
        size_t mark = line.find("): ");
        bool dated = line.size() > 20 && line[4] == '-' && line[7] == '-' && line[13] == ':' &&
                     line.compare(19, 2, " (") == 0 && mark != std::string::npos;
        out += dated ? line.substr(mark + 3) : "NO PREFIX: " + line;
        start = end;
    }
    return out;
}

// Parses `xml` as a whole init_data.xml; the diagnostics go to `messages`, without their
// prefixes.
int parse_text(const std::string& xml, APP_INIT_DATA& aid, std::string* messages = nullptr) {
    std::string buffer = xml.empty() ? std::string(" ") : xml;
    FILE* f = fmemopen(&buffer[0], buffer.size(), "r");
    testing::internal::CaptureStderr();
    int retval = parse_init_data_file(f, aid);
    std::string err = testing::internal::GetCapturedStderr();
    fclose(f);
    if (messages)
        *messages = without_prefixes(err);
    return retval;
}

// Puts the body between the root tags. No line feed is added after the body, so a body without one
// shares its last line with the root's end tag; this matters for elements that are copied line by
// line.
std::string document(const std::string& body) {
    return "<app_init_data>\n" + body + "</app_init_data>\n";
}

TEST(ParseInitDataFile, ReadsEveryFieldOfAFullClientFile) {
    // A fixture that cannot be opened ends the test here with its path in the message, before a
    // null stream could reach the parser.
    FILE* f = fopen(INIT_DATA_FIXTURE, "r");
    ASSERT_NE(nullptr, f) << INIT_DATA_FIXTURE;
    APP_INIT_DATA aid;
    testing::internal::CaptureStderr();
    int retval = parse_init_data_file(f, aid);
    std::string messages = testing::internal::GetCapturedStderr();
    fclose(f);
    ASSERT_EQ(0, retval);
    // A complete file must parse silently: a single unexpected text or warning would make this
    // string non-empty.
    EXPECT_EQ("", messages);

    EXPECT_EQ(7, aid.major_version);
    EXPECT_EQ(22, aid.minor_version);
    EXPECT_EQ(2, aid.release);
    EXPECT_EQ(603, aid.app_version);
    EXPECT_STREQ("vm_theory", aid.app_name);
    EXPECT_STREQ("http://symbols.example.org/store", aid.symstore);
    EXPECT_STREQ("https://am.example.net/", aid.acct_mgr_url);
    ASSERT_NE(nullptr, aid.project_preferences);
    // The rest of the start tag's line (its line feed) is copied too.
    EXPECT_STREQ(
        "<project_preferences>\n\n<max_jobs>2</max_jobs>\n<apps_selected>\n"
        "    <app_id>4</app_id>\n    <app_id>7</app_id>\n</apps_selected>\n"
        "<color_scheme>Tahiti Sunset</color_scheme>\n</project_preferences>\n",
        aid.project_preferences);
    EXPECT_EQ(48213, aid.userid);
    EXPECT_EQ(917, aid.teamid);
    EXPECT_EQ(1209934, aid.hostid);
    // The name holds the single byte 0xEB, not a UTF-8 sequence. The blank after it also ends the
    // hex escape, which would otherwise take in further hex digits.
    EXPECT_STREQ("Zo\xeb Lindqvist", aid.user_name);  // decoded twice
    EXPECT_STREQ("Crunchers & Friends", aid.team_name);
    EXPECT_STREQ("/var/lib/tavro/projects/vm.example.org_theory", aid.project_dir);
    EXPECT_STREQ("/var/lib/tavro", aid.tavro_dir);
    EXPECT_STREQ("theory_2279-3041-602_1", aid.wu_name);
    EXPECT_STREQ("theory_2279-3041-602_1_0", aid.result_name);
    EXPECT_STREQ("4f0e1c6a0b2d9e7d3c5a8b1e6f2d4c9a", aid.authenticator);
    EXPECT_EQ(3, aid.slot);
    EXPECT_EQ(2817, aid.client_pid);
    EXPECT_DOUBLE_EQ(123456.789, aid.user_total_credit);
    EXPECT_DOUBLE_EQ(321.5, aid.user_expavg_credit);
    EXPECT_DOUBLE_EQ(65432.125, aid.host_total_credit);
    EXPECT_DOUBLE_EQ(98.75, aid.host_expavg_credit);
    EXPECT_DOUBLE_EQ(0.25, aid.resource_share_fraction);
    EXPECT_DOUBLE_EQ(2411.25, aid.starting_elapsed_time);
    EXPECT_TRUE(aid.using_sandbox);
    EXPECT_FALSE(aid.vm_extensions_disabled);
    EXPECT_DOUBLE_EQ(3.6e13, aid.rsc_fpops_est);
    EXPECT_DOUBLE_EQ(3.6e15, aid.rsc_fpops_bound);
    EXPECT_DOUBLE_EQ(2147483648.0, aid.rsc_memory_bound);
    EXPECT_DOUBLE_EQ(8e9, aid.rsc_disk_bound);
    EXPECT_DOUBLE_EQ(1767225600.0, aid.computation_deadline);
    EXPECT_DOUBLE_EQ(0.1, aid.fraction_done_start);
    EXPECT_DOUBLE_EQ(0.9, aid.fraction_done_end);
    EXPECT_STREQ("NVIDIA", aid.gpu_type);
    EXPECT_EQ(1, aid.gpu_device_num);
    EXPECT_EQ(2, aid.gpu_opencl_dev_index);
    EXPECT_DOUBLE_EQ(0.5, aid.gpu_usage);
    EXPECT_DOUBLE_EQ(2.0, aid.ncpus);
    EXPECT_TRUE(aid.vbox_window);  // self-closing
    EXPECT_DOUBLE_EQ(900.0, aid.checkpoint_period);
    EXPECT_EQ(1660944391, aid.shm_key);
    EXPECT_DOUBLE_EQ(1832.5, aid.wu_cpu_time);

    const HOST_INFO& h = aid.host_info;
    EXPECT_EQ(3600, h.timezone);
    EXPECT_STREQ("crunchbox", h.domain_name);
    EXPECT_STREQ("192.168.1.23", h.ip_addr);
    EXPECT_STREQ("8d2f4b9c1a7e6d5f3b0c2a9e8d7f6a5b", h.host_cpid);
    EXPECT_EQ(8, h.p_ncpus);
    EXPECT_STREQ("GenuineIntel", h.p_vendor);
    EXPECT_STREQ("Intel(R) Core(TM) i7-4770 CPU @ 3.40GHz [Family 6 Model 60 Stepping 3]",
                 h.p_model);
    EXPECT_STREQ("fpu vme de pse tsc msr pae vmx sse4_1 avx", h.p_features);
    EXPECT_DOUBLE_EQ(3416478231.0, h.p_fpops);  // written negative
    EXPECT_DOUBLE_EQ(12845612345.0, h.p_iops);
    EXPECT_DOUBLE_EQ(1e9, h.p_membw);
    EXPECT_DOUBLE_EQ(1765000000.0, h.p_calculated);
    EXPECT_FALSE(h.p_vm_extensions_disabled);
    EXPECT_DOUBLE_EQ(16705019904.0, h.m_nbytes);
    EXPECT_DOUBLE_EQ(8388608.0, h.m_cache);
    EXPECT_DOUBLE_EQ(8589930496.0, h.m_swap);
    EXPECT_DOUBLE_EQ(490577010688.0, h.d_total);
    EXPECT_DOUBLE_EQ(201234567168.0, h.d_free);
    EXPECT_STREQ("Linux Debian", h.os_name);
    EXPECT_STREQ("Debian GNU/Linux 12 (bookworm) [6.1.0-18-amd64|libc 2.36]", h.os_version);
    EXPECT_STREQ("7.0.14", h.virtualbox_version);

    const COPROCS& c = h.coprocs;
    // The entry for the CPU comes first and the three GPU vendors follow, so two NVIDIA devices
    // still make one entry with a count of 2. A wrong number stops the test before the entries are
    // indexed.
    ASSERT_EQ(4, c.entry_count);
    EXPECT_STREQ("CPU", c.entries[0].type);
    EXPECT_STREQ("NVIDIA", c.entries[1].type);
    EXPECT_STREQ("ATI", c.entries[2].type);
    EXPECT_STREQ("intel_gpu", c.entries[3].type);

    const COPROC_CUDA& n = c.nvidia;
    EXPECT_EQ(2, n.count);
    EXPECT_STREQ("GeForce GTX 560 Ti", n.name);
    EXPECT_DOUBLE_EQ(1073741824.0, n.available_ram);  // from totalGlobalMem
    EXPECT_TRUE(n.have_cuda);
    EXPECT_TRUE(n.have_opencl);
    EXPECT_FALSE(n.have_cal);
    EXPECT_DOUBLE_EQ(3.5, n.req_secs);
    EXPECT_DOUBLE_EQ(1.0, n.req_instances);
    EXPECT_DOUBLE_EQ(12.0, n.estimated_delay);
    EXPECT_EQ(6050, n.cudaVersion);
    EXPECT_EQ(34065, n.drvVersion);
    EXPECT_DOUBLE_EQ(1073741824.0, n.totalGlobalMem);
    EXPECT_DOUBLE_EQ(49152.0, n.sharedMemPerBlock);
    EXPECT_EQ(32768, n.regsPerBlock);
    EXPECT_EQ(32, n.warpSize);
    EXPECT_DOUBLE_EQ(2147483647.0, n.memPitch);
    EXPECT_EQ(1024, n.maxThreadsPerBlock);
    EXPECT_EQ(1024, n.maxThreadsDim[0]);
    EXPECT_EQ(1024, n.maxThreadsDim[1]);
    EXPECT_EQ(64, n.maxThreadsDim[2]);
    EXPECT_EQ(65535, n.maxGridSize[0]);
    EXPECT_EQ(65535, n.maxGridSize[1]);
    EXPECT_EQ(65535, n.maxGridSize[2]);
    EXPECT_EQ(1500000, n.clockRate);
    EXPECT_DOUBLE_EQ(65536.0, n.totalConstMem);
    EXPECT_EQ(2, n.major);
    EXPECT_EQ(1, n.minor);
    EXPECT_DOUBLE_EQ(512.0, n.textureAlignment);
    EXPECT_EQ(1, n.deviceOverlap);
    EXPECT_EQ(16, n.multiProcessorCount);
    // The estimate is 48 cores times 16 multiprocessors times 1500000 kHz, which is 1.5e9 per
    // second, times 2: 48 * 16 * 1.5e9 * 2 = 2.304e12. The core count follows from the major and
    // minor numbers checked above.
    EXPECT_DOUBLE_EQ(2304000000000.0, n.peak_flops);  // estimated: 2.1 has 48 cores
    // The count is asserted first because the next lines read both array elements.
    ASSERT_EQ(2, n.pci_info_count);
    EXPECT_EQ(1, n.pci_infos[0].bus_id);
    EXPECT_EQ(0, n.pci_infos[0].device_id);
    EXPECT_EQ(0, n.pci_infos[0].domain_id);
    EXPECT_EQ(2, n.pci_infos[1].bus_id);
    EXPECT_EQ(3, n.pci_infos[1].device_id);
    EXPECT_EQ(1, n.pci_infos[1].domain_id);
    const OPENCL_DEVICE_DESC& no = n.opencl;
    EXPECT_STREQ("GeForce GTX 560 Ti", no.name);
    EXPECT_STREQ("NVIDIA Corporation", no.vendor);
    EXPECT_EQ(4318u, no.vendor_id);
    EXPECT_EQ(1, no.available);
    EXPECT_EQ(0u, no.half_fp_config);
    EXPECT_EQ(63u, no.single_fp_config);
    EXPECT_EQ(63u, no.double_fp_config);
    EXPECT_EQ(1, no.endian_little);
    EXPECT_EQ(1u, no.execution_capabilities);
    EXPECT_STREQ("cl_khr_fp64 cl_khr_byte_addressable_store", no.extensions);
    EXPECT_EQ(1073741824u, no.global_mem_size);
    EXPECT_EQ(49152u, no.local_mem_size);
    EXPECT_EQ(1645, no.max_clock_frequency);
    EXPECT_EQ(8, no.max_compute_units);
    EXPECT_STREQ("OpenCL 1.2 CUDA 6.5.51", no.opencl_platform_version);
    EXPECT_STREQ("OpenCL 1.1 CUDA", no.opencl_device_version);
    // The number corresponds to the major version times 100 plus the minor one, so 1.1 is 101. It
    // goes with the device version, not with the platform version, which is 1.2 here and would be
    // 102.
    EXPECT_EQ(101, no.opencl_device_version_int);
    EXPECT_EQ(0, no.opencl_driver_revision);
    EXPECT_STREQ("340.65", no.opencl_driver_version);
    EXPECT_EQ(0, no.device_num);
    EXPECT_DOUBLE_EQ(0.0, no.peak_flops);
    EXPECT_EQ(1, no.is_used);
    EXPECT_DOUBLE_EQ(1073741824.0, no.opencl_available_ram);
    EXPECT_EQ(2, no.opencl_device_index);
    // The entry carries the shared part of the vendor record.
    EXPECT_EQ(2, c.entries[1].count);
    EXPECT_EQ(2, c.entries[1].pci_info_count);
    // The vendor record's estimated rate must appear in the entry too; filling in the estimate
    // after the entry was copied, and only in the record, would fail here.
    EXPECT_DOUBLE_EQ(2304000000000.0, c.entries[1].peak_flops);

    const COPROC_ATI& a = c.ati;
    EXPECT_EQ(1, a.count);
    EXPECT_STREQ("Cypress", a.name);
    // localRAM counts in units of 1048576 bytes while available_ram is in bytes, so 1024 becomes
    // 1073741824.
    EXPECT_DOUBLE_EQ(1024.0 * 1048576, a.available_ram);  // from localRAM
    EXPECT_TRUE(a.have_cal);
    EXPECT_TRUE(a.have_opencl);
    EXPECT_DOUBLE_EQ(0.0, a.estimated_delay);
    EXPECT_STREQ("1.4.1848", a.version);
    // The number packs the three parts of the version text: 1 * 10000000 + 4 * 10000 + 1848 =
    // 10041848.
    EXPECT_EQ(10041848, a.version_num);
    EXPECT_EQ(8, a.target);
    EXPECT_EQ(1024, a.localRAM);
    EXPECT_EQ(2047, a.uncachedRemoteRAM);
    EXPECT_EQ(2046, a.cachedRemoteRAM);
    EXPECT_EQ(850, a.engineClock);
    EXPECT_EQ(1200, a.memoryClock);
    EXPECT_EQ(64, a.wavefrontSize);
    EXPECT_EQ(20, a.numberOfSIMD);
    EXPECT_TRUE(a.doublePrecision);
    EXPECT_EQ(256, a.pitch_alignment);
    EXPECT_EQ(4096, a.surface_alignment);
    EXPECT_EQ(16384, a.maxResource1DWidth);
    EXPECT_EQ(8192, a.maxResource2DWidth);
    EXPECT_EQ(8193, a.maxResource2DHeight);
    EXPECT_TRUE(a.atirt_detected);
    EXPECT_FALSE(a.amdrt_detected);
    // The product is 20 SIMD units times a wavefront of 64, times 5, times 850 MHz in hertz, or
    // 5.44e12.
    EXPECT_DOUBLE_EQ(20.0 * 64 * 5 * 850 * 1e6, a.peak_flops);
    EXPECT_EQ(0x4098u, a.opencl.vendor_id);  // low 32 bits of 0x100000004098
    EXPECT_EQ(1u, a.opencl.half_fp_config);
    EXPECT_EQ(62u, a.opencl.single_fp_config);
    EXPECT_EQ(536870912u, a.opencl.global_mem_size);
    EXPECT_EQ(102, a.opencl.opencl_device_version_int);
    // The digits before and after the dot are joined as 1800 * 100 + 11. The text that follows in
    // the driver version does not disturb the number.
    EXPECT_EQ(180011, a.opencl.opencl_driver_revision);
    EXPECT_STREQ("1800.11 (VM)", a.opencl.opencl_driver_version);
    EXPECT_EQ(1, a.opencl.device_num);
    // The OpenCL description keeps a rate of its own; it is half of the 5.44e12 held by the record
    // around it, so neither value may overwrite the other.
    EXPECT_DOUBLE_EQ(2.72e12, a.opencl.peak_flops);

    const COPROC_INTEL_GPU& i = c.intel_gpu;
    EXPECT_EQ(1, i.count);
    EXPECT_STREQ("HD Graphics 4600", i.name);
    EXPECT_STREQ("OpenCL 1.2", i.version);
    EXPECT_DOUBLE_EQ(20.0 * 1250 * 8 * 1e6, i.peak_flops);
    EXPECT_DOUBLE_EQ(1717986918.0, i.available_ram);  // from global_mem_size
    // For this vendor a missing delay reads as -1, so it can be told from a delay of 0, which the
    // ATI record holds.
    EXPECT_DOUBLE_EQ(-1.0, i.estimated_delay);        // not in the element
    EXPECT_STREQ("Intel(R) HD Graphics 4600", i.opencl.name);
    EXPECT_EQ(102, i.opencl.opencl_device_version_int);

    ASSERT_EQ(2, h.num_opencl_cpu_platforms);
    EXPECT_STREQ("Advanced Micro Devices, Inc.", h.opencl_cpu_props[0].platform_vendor);
    EXPECT_STREQ("GenuineIntel", h.opencl_cpu_props[0].opencl_prop.vendor);
    EXPECT_EQ(4098u, h.opencl_cpu_props[0].opencl_prop.vendor_id);
    EXPECT_EQ(8, h.opencl_cpu_props[0].opencl_prop.max_compute_units);
    EXPECT_EQ(180011, h.opencl_cpu_props[0].opencl_prop.opencl_driver_revision);
    EXPECT_STREQ("Intel(R) Corporation", h.opencl_cpu_props[1].platform_vendor);
    EXPECT_EQ(4, h.opencl_cpu_props[1].opencl_prop.max_compute_units);
    EXPECT_EQ(200, h.opencl_cpu_props[1].opencl_prop.opencl_device_version_int);
    // A driver version that yields no revision leaves 0, in contrast to the 180011 of the first
    // platform.
    EXPECT_EQ(0, h.opencl_cpu_props[1].opencl_prop.opencl_driver_revision);

    const PROXY_INFO& p = aid.proxy_info;
    EXPECT_TRUE(p.present);
    EXPECT_TRUE(p.use_http_proxy);
    EXPECT_TRUE(p.use_http_auth);
    EXPECT_FALSE(p.use_socks_proxy);
    EXPECT_STREQ("proxy.example.org", p.http_server_name);
    EXPECT_EQ(3128, p.http_server_port);
    EXPECT_STREQ("webuser", p.http_user_name);
    // The stored password has its entities decoded, so the less-than sign is a plain character
    // here.
    EXPECT_STREQ("w3b<pass", p.http_user_passwd);
    EXPECT_STREQ("socks.example.org", p.socks_server_name);
    EXPECT_EQ(1080, p.socks_server_port);
    EXPECT_STREQ("sockuser", p.socks5_user_name);
    EXPECT_STREQ("s0cks&pass", p.socks5_user_passwd);
    EXPECT_STREQ("localhost,.example.local", p.no_proxy);
    EXPECT_EQ(0, p.autodetect_protocol);
    EXPECT_STREQ("", p.autodetect_server_name);
    // The three autodetect fields are checked for zero because nothing else sets them; the server
    // ports above come from the file or, when it names none, from a default such as 80.
    EXPECT_EQ(0, p.autodetect_port);  // zeroed by the parse

    const GLOBAL_PREFS& g = aid.global_preferences;
    EXPECT_STREQ("http://vm.example.org/theory/", g.source_project);
    EXPECT_STREQ("http://vm.example.org/theory_cgi/cgi", g.source_scheduler);
    EXPECT_DOUBLE_EQ(1700000000.0, g.mod_time);
    EXPECT_DOUBLE_EQ(80.0, g.battery_charge_min_pct);
    EXPECT_DOUBLE_EQ(45.0, g.battery_max_temperature);
    EXPECT_TRUE(g.run_on_batteries);
    EXPECT_FALSE(g.run_if_user_active);  // absent: reset_flags, not the default
    EXPECT_TRUE(g.run_gpu_if_user_active);
    EXPECT_DOUBLE_EQ(5.0, g.idle_time_to_run);
    EXPECT_DOUBLE_EQ(30.0, g.suspend_if_no_recent_input);
    EXPECT_DOUBLE_EQ(40.0, g.suspend_cpu_usage);
    EXPECT_DOUBLE_EQ(1.0, g.cpu_hours.start_hour);
    EXPECT_DOUBLE_EQ(23.0, g.cpu_hours.end_hour);
    EXPECT_DOUBLE_EQ(2.0, g.net_hours.start_hour);
    EXPECT_DOUBLE_EQ(22.0, g.net_hours.end_hour);
    // Only day 3 has its own computing hours and only day 6 its own network hours. The loop also
    // proves that the other days stay unmarked, so the general hours still apply to them.
    for (int day = 0; day < 7; ++day) {
        SCOPED_TRACE(day);
        EXPECT_EQ(day == 3, g.cpu_hours.days[day].present);
        EXPECT_EQ(day == 6, g.net_hours.days[day].present);
    }
    EXPECT_DOUBLE_EQ(8.0, g.cpu_hours.days[3].start_hour);
    EXPECT_DOUBLE_EQ(17.0, g.cpu_hours.days[3].end_hour);
    EXPECT_DOUBLE_EQ(0.5, g.net_hours.days[6].start_hour);
    EXPECT_DOUBLE_EQ(6.5, g.net_hours.days[6].end_hour);
    EXPECT_TRUE(g.leave_apps_in_memory);
    EXPECT_FALSE(g.confirm_before_connecting);
    EXPECT_TRUE(g.hangup_if_dialed);
    EXPECT_TRUE(g.dont_verify_images);
    EXPECT_DOUBLE_EQ(0.2, g.work_buf_min_days);
    // The notes at the ends of these lines give the number as written in the file. Values outside
    // the range are pulled to its nearer end: -1 and -4 become 0 and 250 becomes 100.
    EXPECT_DOUBLE_EQ(0.0, g.work_buf_additional_days);  // -1
    EXPECT_DOUBLE_EQ(100.0, g.max_ncpus_pct);           // 250
    EXPECT_EQ(0, g.max_cpus);                           // -4
    EXPECT_DOUBLE_EQ(120.0, g.disk_interval);
    // A period of 0 is not kept; it is replaced by 60 minutes.
    EXPECT_DOUBLE_EQ(60.0, g.cpu_scheduling_period_minutes);  // 0
    EXPECT_DOUBLE_EQ(20.0, g.disk_max_used_gb);
    EXPECT_DOUBLE_EQ(50.0, g.disk_max_used_pct);
    EXPECT_DOUBLE_EQ(2.0, g.disk_min_free_gb);
    EXPECT_DOUBLE_EQ(0.6, g.vm_max_used_fraction);
    // The memory limits are held as fractions, so a written 0, which counts as 100 percent, is
    // stored as 1.0 and not as a limit that allows no memory.
    EXPECT_DOUBLE_EQ(1.0, g.ram_max_used_busy_fraction);  // 0 counts as 100
    EXPECT_DOUBLE_EQ(0.8, g.ram_max_used_idle_fraction);
    EXPECT_DOUBLE_EQ(0.0, g.max_bytes_sec_up);  // -5
    EXPECT_DOUBLE_EQ(250000.0, g.max_bytes_sec_down);
    EXPECT_DOUBLE_EQ(75.0, g.cpu_usage_limit);  // not the venues' 10 or 20
    EXPECT_DOUBLE_EQ(500.0, g.daily_xfer_limit_mb);
    EXPECT_EQ(7, g.daily_xfer_period_days);
    EXPECT_FALSE(g.network_wifi_only);
    EXPECT_TRUE(g.host_specific);
}

// The object may be reset only after the root tag was found. The cases are a wrong root, a wrong
// root behind an XML declaration, text without a tag, and nothing at all.
TEST(ParseInitDataFile, RejectsAFileWithoutTheRootElement) {
    const char* cases[] = {
        "<init_data>\n<slot>5</slot>\n</init_data>\n",
        "<?xml version=\"1.0\"?>\n<app_init>\n</app_init>\n",
        "slot 5\n",
        "",
    };
    for (const char* xml : cases) {
        SCOPED_TRACE(xml);
        APP_INIT_DATA aid;
        // The value differs from both the default 0 and the 5 in the first case, so a reset that
        // came too early and a field read under the wrong root would both show.
        aid.slot = 42;
        std::string messages;
        EXPECT_EQ(ERR_XML_SYNTAX, parse_text(xml, aid, &messages));
        EXPECT_EQ("no start tag in app init data\n", messages);
        EXPECT_EQ(42, aid.slot);  // untouched
    }
}

// Each field is first set to something other than its default, so the test can tell a real reset
// from an object that merely was new. A caller may thus parse into an object it has used before.
TEST(ParseInitDataFile, StartsFromTheDefaults) {
    APP_INIT_DATA aid;
    aid.checkpoint_period = 600;
    aid.gpu_device_num = 3;
    aid.global_preferences.cpu_usage_limit = 30;
    // The object releases this text itself, so it has to come from strdup; a string literal must
    // not be stored here.
    aid.project_preferences = strdup("<project_preferences>\n</project_preferences>\n");
    ASSERT_EQ(0, parse_text("<?xml version=\"1.0\"?>\n<app_init_data>\n</app_init_data>\n", aid));
    EXPECT_EQ(nullptr, aid.project_preferences);  // freed, not leaked
    EXPECT_DOUBLE_EQ(0.0, aid.checkpoint_period);
    EXPECT_DOUBLE_EQ(0.0, aid.fraction_done_start);
    EXPECT_DOUBLE_EQ(1.0, aid.fraction_done_end);
    // -1 stands for no device, because 0 is a valid device number.
    EXPECT_EQ(-1, aid.gpu_device_num);
    EXPECT_EQ(-1, aid.gpu_opencl_dev_index);
    EXPECT_DOUBLE_EQ(100.0, aid.global_preferences.cpu_usage_limit);
    EXPECT_TRUE(aid.global_preferences.run_if_user_active);  // no element: plain defaults
    EXPECT_EQ(80, aid.proxy_info.http_server_port);
    EXPECT_EQ(0, aid.host_info.p_ncpus);
}

// A failing result does not clear the object: elements that were complete before the damage keep
// their values. Callers must therefore look at the result code and not at the fields to learn
// whether the file was whole.
TEST(ParseInitDataFile, KeepsWhatWasReadFromABrokenFile) {
    // The length is chosen to exceed what the scanner accepts as one text; a shorter one would
    // merely be reported as stray and the file would go on.
    const std::string long_text(5000, 'x');
    // Of the 6000 letters in the broken host element, 246 appear in the message. A change in how
    // much is consumed or printed before the report changes this number.
    const std::string stray_x = "unexpected text in init_data.xml: " + std::string(246, 'x') + "\n";
    struct CASE {
        std::string xml;
        int result;
        std::string message;  // expected on standard error, exactly
        // In the case with two slot elements the first, 3x, is refused as a whole instead of being
        // read as 3, and the later 8 is stored. A slot inside an unknown element is never taken,
        // so that case expects 0.
        int slot;
        double ncpus;
        // This field belongs to the host element. One case puts the same tag directly under the
        // root, where it counts as unknown, and so expects 0.
        int p_ncpus;
    };
    const CASE cases[] = {
        // Cut off in the middle of an element.
        {"<app_init_data>\n<slot>3</slot>\n<ncpus>2</ncpus>\n<wu_na", ERR_XML_SYNTAX,
         "parse_init_data_file: no end tag\n", 3, 2, 0},
        // No end tag at all.
        {"<app_init_data>\n<slot>3</slot>\n", ERR_XML_SYNTAX, "parse_init_data_file: no end tag\n",
         3, 0, 0},
        // A text too long for the scanner breaks the file.
        {document("<slot>3</slot>\n" + long_text + "\n<ncpus>2</ncpus>\n"), ERR_XML_SYNTAX,
         "parse_init_data_file: no end tag\n", 3, 0, 0},
        // Preferences without their end tag: no message, nothing stored.
        {"<app_init_data>\n<slot>3</slot>\n<project_preferences>\n<a>1</a>\n", ERR_XML_SYNTAX, "",
         3, 0, 0},
        // A broken preferences element ends the parse with its result, silently.
        {"<app_init_data>\n<slot>3</slot>\n<global_preferences>\n<cpu_usage_limit>5",
         ERR_XML_SYNTAX, "", 3, 0, 0},
        // A broken host element is given up; reading goes on where it stopped, in the middle
        // of the text that broke it.
        {document("<host_info>\n<p_ncpus>4</p_ncpus>\n<p_model>" + std::string(6000, 'x') +
                  "</p_model>\n</host_info>\n<slot>5</slot>\n"),
         0, stray_x, 5, 0, 4},
        // Malformed values leave their fields alone and the next element is read.
        {document(
             "<slot>3x</slot>\n<ncpus>2 cores</ncpus>\n<p_ncpus>1</p_ncpus>\n<slot>8</slot>\n"),
         0, "", 8, 0, 0},
        {document("<slot>\n<b>7</b>\n</slot>\n<ncpus>1.5</ncpus>\n"), 0, "", 0, 1.5, 0},
        // Unknown elements are skipped with everything inside, silently.
        {document("<extra><slot>9</slot><extra><slot>8</slot></extra></extra>\n<ncpus>4</ncpus>\n"),
         0, "", 0, 4, 0},
    };
    for (const CASE& c : cases) {
        // Some documents run to thousands of letters, so the trace shows only the start, which is
        // enough to tell the cases apart.
        SCOPED_TRACE(c.xml.substr(0, 120));
        APP_INIT_DATA aid;
        std::string messages;
        EXPECT_EQ(c.result, parse_text(c.xml, aid, &messages));
        EXPECT_EQ(c.message, messages);
        EXPECT_EQ(c.slot, aid.slot);
        EXPECT_DOUBLE_EQ(c.ncpus, aid.ncpus);
        EXPECT_EQ(c.p_ncpus, aid.host_info.p_ncpus);
        // This holds for the unclosed preferences as well: a partly copied text is given up and
        // never left in the object.
        EXPECT_EQ(nullptr, aid.project_preferences);
    }
}

// Stray text is a warning and not an error: the parse succeeds, the blanks around the text are
// removed from the message, and the next element is read as usual.
TEST(ParseInitDataFile, ReportsStrayText) {
    APP_INIT_DATA aid;
    std::string messages;
    ASSERT_EQ(0, parse_text(document("<slot>2</slot> left over words\n<ncpus>1</ncpus>\n"), aid,
                            &messages));
    EXPECT_EQ("unexpected text in init_data.xml: left over words\n", messages);
    EXPECT_DOUBLE_EQ(1.0, aid.ncpus);
}

TEST(ParseInitDataFile, NeverPrintsACredential) {
    // The value has two halves that are searched for separately, so a message that shows only a
    // part of it is still caught.
    const std::string secret = "SECRETabc123";
    // The value is repeated 417 times, to 5004 characters, which is too long for the scanner.
    // Wherever that text is cut, any 11 characters in a row contain one whole half.
    std::string long_secret;
    while (long_secret.size() < 5000) long_secret += secret;
    const std::string cases[] = {
        // An attribute with a slash makes the tag look self-closing, so the value comes next
        // as stray text.
        document("<authenticator kind=\"a/b\">" + secret + "</authenticator>\n"),
        document("<authenticator>" + long_secret + "</authenticator>\n"),
        document("<proxy_info>\n<http_user_passwd>" + long_secret +
                 "</http_user_passwd>\n</proxy_info>\n"),
        document("<proxy_info>\n<socks5_user_passwd>" + secret + "<b/>" + long_secret +
                 "</socks5_user_passwd>\n</proxy_info>\n"),
        // A damaged tag name: the proxy reader passes over it, then the long text breaks it.
        document("<proxy_info>\n<http_user_pass>" + long_secret +
                 "</http_user_pass>\n</proxy_info>\n"),
        // A damaged start tag: the secret comes as stray text naming the element...
        document("authenticator>" + secret + "</authenticator>\n"),
        document("<slot>1</slot>authenticator>" + secret + "</authenticator>\n"),
        // ... or right before the credential's end tag, or its start tag.
        document("<slot>1</slot>" + secret + "</authenticator>\n"),
        document("<slot>1</slot>" + secret + "</http_user_passwd>\n"),
        document("<slot>1</slot>" + secret + "<authenticator>x</authenticator>\n"),
        // ... or before the end of a file that breaks off.
        "<app_init_data>\n<slot>1</slot>\nauthenticator " + secret + "</auth",
        "<app_init_data>\n<slot>1</slot>\n" + secret + "<" + std::string(5000, 'x'),
    };
    for (const std::string& xml : cases) {
        SCOPED_TRACE(xml.substr(0, 100));
        APP_INIT_DATA aid;
        std::string messages;
        // The result is ignored on purpose: some of these documents parse and others fail, and the
        // rule about messages holds for both.
        parse_text(xml, aid, &messages);
        EXPECT_EQ(std::string::npos, messages.find("SECRET")) << messages;
        EXPECT_EQ(std::string::npos, messages.find("abc123")) << messages;
    }
}

// Text away from credentials is still reported, in file order, each once; text next to one is
// withheld whether or not it held the secret.
TEST(ParseInitDataFile, ReportsOtherStrayTextAroundCredentials) {
    APP_INIT_DATA aid;
    std::string messages;
    // The second and third texts touch the authenticator on either side and are withheld. The host
    // element then separates the rest from it, so the CDATA text and the words behind it are
    // printed again, as two messages.
    ASSERT_EQ(0, parse_text(document("first words\n<slot>2</slot>\nnext to it\n"
                                     "<authenticator>abc</authenticator>\nafter it\n"
                                     "<host_info>\n</host_info>\n<![CDATA[third]]> fourth words "
                                     "<ncpus>1</ncpus>\n"),
                            aid, &messages));
    // A withheld text still gets its own line, so the number and order of the messages tell where
    // the file is damaged even though the words are hidden.
    EXPECT_EQ(
        "unexpected text in init_data.xml: first words\n"
        "unexpected text in init_data.xml: [withheld]\n"
        "unexpected text in init_data.xml: [withheld]\n"
        "unexpected text in init_data.xml: third\n"
        "unexpected text in init_data.xml: fourth words\n",
        messages);
    // Withholding affects the messages only; the credential itself is stored normally.
    EXPECT_STREQ("abc", aid.authenticator);
    EXPECT_EQ(2, aid.slot);
    EXPECT_DOUBLE_EQ(1.0, aid.ncpus);
}

TEST(ParseInitDataFile, TextLimits) {
    struct CASE {
        // Each tag is tried at its limit, one above it and far above it. The limits are 63 and 255
        // characters, leaving one byte for the terminating zero.
        const char* tag;
        size_t length;
        // The number of leading characters that must survive: 64 letters for gpu_type keep 63, and
        // the excess is cut without a message or an error.
        size_t kept;
    };
    const CASE cases[] = {
        {"gpu_type", 63, 63},  {"gpu_type", 64, 63},  {"gpu_type", 500, 63},
        {"wu_name", 255, 255}, {"wu_name", 256, 255}, {"wu_name", 3000, 255},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(std::string(c.tag) + " " + std::to_string(c.length));
        std::string value;
        // The letters run through the alphabet instead of repeating one, so a copy that starts at
        // the wrong place or skips characters differs from the expected prefix.
        for (size_t i = 0; i < c.length; ++i) value += static_cast<char>('a' + i % 26);
        APP_INIT_DATA aid;
        std::string messages;
        // The element after the long one is still read: the rest was skipped, not misread.
        ASSERT_EQ(0, parse_text(document(std::string("<") + c.tag + ">" + value + "</" + c.tag +
                                         ">\n<slot>9</slot>\n"),
                                aid, &messages));
        EXPECT_EQ("", messages);
        const char* stored = strcmp(c.tag, "gpu_type") == 0 ? aid.gpu_type : aid.wu_name;
        EXPECT_EQ(value.substr(0, c.kept), stored);
        EXPECT_EQ(9, aid.slot);
    }
}

TEST(ParseInitDataFile, DecodesNamesTwiceAndOtherTextsOnce) {
    struct CASE {
        // In the first case the text &amp;amp; becomes &amp; in the first pass and a bare
        // ampersand in the second. The last case puts the same text in wu_name, where one pass
        // leaves &amp; standing.
        const char* element;
        const char* user_name;
        const char* wu_name;
    };
    const CASE cases[] = {
        {"<user_name>a &amp;amp; b</user_name>", "a & b", ""},
        {"<user_name>&amp;lt;x&amp;gt;</user_name>", "<x>", ""},
        {"<user_name>plain</user_name>", "plain", ""},
        {"<wu_name>a &amp;amp; b</wu_name>", "", "a &amp; b"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.element);
        APP_INIT_DATA aid;
        // Each body holds a single element, so the other of the two fields must stay empty.
        ASSERT_EQ(0, parse_text(document(c.element), aid));
        EXPECT_STREQ(c.user_name, aid.user_name);
        EXPECT_STREQ(c.wu_name, aid.wu_name);
    }
}

TEST(ParseInitDataFile, CopiesProjectPreferencesLineByLine) {
    // The line is 616 characters long with its line feed and must arrive whole, without a break or
    // a loss where an internal line buffer may end.
    const std::string long_line = "<notes>" + std::string(600, 'n') + "</notes>\n";
    struct CASE {
        std::string element;
        // The copy begins with a start tag and line feed of its own, followed by what was left of
        // the start tag's line. When that is only a line feed, a blank line results, as in the
        // first case; in the second case the element a follows directly.
        std::string stored;
    };
    const CASE cases[] = {
        {"<project_preferences>\n" + long_line + "</project_preferences>\n",
         "<project_preferences>\n\n" + long_line + "</project_preferences>\n"},
        // Text after the start tag comes first; what shares the end tag's line is dropped.
        {"<project_preferences><a>1</a>\n<b>2</b></project_preferences>\n",
         "<project_preferences>\n<a>1</a>\n</project_preferences>\n"},
        {"<project_preferences></project_preferences>\n",
         "<project_preferences>\n</project_preferences>\n"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.element);
        APP_INIT_DATA aid;
        ASSERT_EQ(0, parse_text(document(c.element + "<slot>6</slot>\n"), aid));
        ASSERT_NE(nullptr, aid.project_preferences);
        // One side is a std::string, so this compares the characters and not the addresses.
        EXPECT_EQ(c.stored, aid.project_preferences);
        EXPECT_EQ(6, aid.slot);  // reading goes on after the element
    }
}

// The elements are not joined: the later text takes the place of the earlier one, which the object
// owned and has to release.
TEST(ParseInitDataFile, ASecondPreferencesElementReplacesTheFirst) {
    APP_INIT_DATA aid;
    ASSERT_EQ(0, parse_text(document("<project_preferences>\n<a>1</a>\n</project_preferences>\n"
                                     "<project_preferences>\n<b>2</b>\n</project_preferences>\n"),
                            aid));
    EXPECT_STREQ("<project_preferences>\n\n<b>2</b>\n</project_preferences>\n",
                 aid.project_preferences);
}

TEST(AppInitData, CopiesOwnTheirPreferences) {
    APP_INIT_DATA original;
    original.slot = 4;
    strcpy(original.result_name, "r_1");
    original.host_info.p_ncpus = 6;
    original.global_preferences.cpu_usage_limit = 55;
    original.project_preferences = strdup("<project_preferences>\n</project_preferences>\n");

    APP_INIT_DATA copy(original);
    APP_INIT_DATA assigned;
    assigned.project_preferences = strdup("old");  // released by the assignment
    assigned = original;
    // The copy constructor and the assignment must give the same outcome, so both objects go
    // through the same checks.
    for (const APP_INIT_DATA* c : {&copy, &assigned}) {
        EXPECT_EQ(4, c->slot);
        EXPECT_STREQ("r_1", c->result_name);
        EXPECT_EQ(6, c->host_info.p_ncpus);
        EXPECT_DOUBLE_EQ(55.0, c->global_preferences.cpu_usage_limit);
        ASSERT_NE(nullptr, c->project_preferences);
        // The addresses must differ while the texts agree. With a shared pointer, the destructors
        // would free the same block more than once.
        EXPECT_NE(original.project_preferences, c->project_preferences);
        EXPECT_STREQ(original.project_preferences, c->project_preferences);
    }

    // The reference names the same object, so source and target are one. An assignment that
    // released its old text before copying would here destroy the very text it is about to read.
    const APP_INIT_DATA& same = assigned;
    assigned = same;  // nothing happens, nothing is freed
    EXPECT_STREQ(original.project_preferences, assigned.project_preferences);

    APP_INIT_DATA empty;
    // Assigning from an object without preferences must drop the old text and leave a null
    // pointer, not keep the previous preferences.
    assigned = empty;
    EXPECT_EQ(nullptr, assigned.project_preferences);
    APP_INIT_DATA empty_copy(empty);
    EXPECT_EQ(nullptr, empty_copy.project_preferences);
}

// The preferences may be megabytes: a move hands them over, and a reader that never looks at
// them copies the rest without them.
TEST(AppInitData, MovesAndFieldCopiesHoldThePreferencesOnce) {
    APP_INIT_DATA original;
    original.slot = 4;
    original.global_preferences.cpu_usage_limit = 55;
    original.project_preferences = strdup("<project_preferences>\n</project_preferences>\n");
    // The address is remembered, not the text. EXPECT_EQ on two char pointers compares addresses,
    // which is how the checks below tell a handover from a copy.
    const char* text = original.project_preferences;

    APP_INIT_DATA moved(std::move(original));
    EXPECT_EQ(text, moved.project_preferences);  // the same text, not a copy
    // The moved-from object is examined deliberately: its pointer must be null, or its destructor
    // would free the text that now belongs to the new owner.
    EXPECT_EQ(nullptr, original.project_preferences);
    EXPECT_EQ(4, moved.slot);

    APP_INIT_DATA assigned;
    assigned.project_preferences = strdup("old");  // released by the move
    // The same block changes hands a second time, and the target's own earlier text has to go
    // first.
    assigned = std::move(moved);
    EXPECT_EQ(text, assigned.project_preferences);
    EXPECT_EQ(nullptr, moved.project_preferences);
    EXPECT_DOUBLE_EQ(55.0, assigned.global_preferences.cpu_usage_limit);

    APP_INIT_DATA fields;
    fields.project_preferences = strdup("old");  // released
    // Copies the plain fields but neither shares nor duplicates the preferences. The target ends
    // with a null pointer even though it held a text before.
    fields.copy_fields_from(assigned);
    EXPECT_EQ(4, fields.slot);
    EXPECT_DOUBLE_EQ(55.0, fields.global_preferences.cpu_usage_limit);
    EXPECT_EQ(nullptr, fields.project_preferences);
    EXPECT_EQ(text, assigned.project_preferences);  // the source keeps its own
}

}  // namespace
