#include "tests/ipc/init_data_writer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ipc/app_init_data.h"

namespace {

// Returns the document as a string. The check is an EXPECT because the fatal ASSERT forms return
// without a value and so do not compile in a function that returns one.
std::string written(const APP_INIT_DATA& aid) {
    char* buffer = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&buffer, &size);
    EXPECT_EQ(0, write_init_data_file(f, aid));
    // The close must come before buffer and size are read, since the memory stream brings them up
    // to date only on a flush or close.
    fclose(f);
    std::string text(buffer, size);
    free(buffer);
    return text;
}

// The text is taken by value because fmemopen wants a non-const buffer, and this copy lives until
// the stream is closed. It should not be empty, as fmemopen may refuse a size of 0.
int parse_text(std::string text, APP_INIT_DATA& aid) {
    FILE* f = fmemopen(&text[0], text.size(), "r");
    int retval = parse_init_data_file(f, aid);
    fclose(f);
    return retval;
}

// The three macros expect two records named a and b in scope, so the functions below must keep
// these parameter names. The field is also printed as text, which tells a failure in one long list
// from another.
#define SAME(field) EXPECT_EQ(a.field, b.field) << #field
// Allows a difference of a few units in the last place, which the trip through decimal text and
// percentages can cause.
#define SAME_DOUBLE(field) EXPECT_DOUBLE_EQ(a.field, b.field) << #field
// Compares the characters, where a plain EXPECT_EQ on arrays would compare addresses.
#define SAME_TEXT(field) EXPECT_STREQ(a.field, b.field) << #field

void expect_same(const OPENCL_DEVICE_DESC& a, const OPENCL_DEVICE_DESC& b) {
    SAME_TEXT(name);
    SAME_TEXT(vendor);
    SAME(vendor_id);
    SAME(available);
    SAME(half_fp_config);
    SAME(single_fp_config);
    SAME(double_fp_config);
    SAME(endian_little);
    SAME(execution_capabilities);
    SAME_TEXT(extensions);
    SAME(global_mem_size);
    SAME(local_mem_size);
    SAME(max_clock_frequency);
    SAME(max_compute_units);
    SAME_TEXT(opencl_platform_version);
    SAME_TEXT(opencl_device_version);
    // The writer prints no element for this field or the next, so after rereading they hold what
    // the parser makes of the other elements, or their initial values.
    SAME(opencl_device_version_int);
    SAME(opencl_driver_revision);
    SAME_TEXT(opencl_driver_version);
    SAME(device_num);
    SAME_DOUBLE(peak_flops);
    SAME(is_used);
    SAME_DOUBLE(opencl_available_ram);
    SAME(opencl_device_index);
}

void expect_same(const COPROC_BASE& a, const COPROC_BASE& b) {
    SAME_TEXT(type);
    SAME(count);
    SAME_DOUBLE(peak_flops);
    SAME(have_cuda);
    SAME(have_cal);
    SAME(have_opencl);
    SAME_DOUBLE(available_ram);
    SAME_DOUBLE(req_secs);
    SAME_DOUBLE(req_instances);
    SAME_DOUBLE(estimated_delay);
    // The lengths must agree before the loop indexes both arrays. A failure here leaves only this
    // function; the caller goes on with its own comparisons.
    ASSERT_EQ(a.pci_info_count, b.pci_info_count);
    for (int i = 0; i < a.pci_info_count; ++i) {
        SAME(pci_infos[i].bus_id);
        SAME(pci_infos[i].device_id);
        SAME(pci_infos[i].domain_id);
    }
    expect_same(a.opencl, b.opencl);
}

void expect_same(const COPROCS& a, const COPROCS& b) {
    ASSERT_EQ(a.entry_count, b.entry_count);
    // Entries are compared by position, so their order has to survive as well as their contents.
    for (int i = 0; i < a.entry_count; ++i) expect_same(a.entries[i], b.entries[i]);
    // The vendor types have no overload of their own; the cast selects the COPROC_BASE one for
    // their shared part. The writer prints the shared part from the entries, not from this record,
    // so equality here depends on what the parser leaves in it.
    expect_same(static_cast<const COPROC_BASE&>(a.nvidia), b.nvidia);
    SAME(nvidia.cudaVersion);
    SAME(nvidia.drvVersion);
    SAME_TEXT(nvidia.name);
    SAME_DOUBLE(nvidia.totalGlobalMem);
    SAME_DOUBLE(nvidia.sharedMemPerBlock);
    SAME(nvidia.regsPerBlock);
    SAME(nvidia.warpSize);
    SAME_DOUBLE(nvidia.memPitch);
    SAME(nvidia.maxThreadsPerBlock);
    for (int i = 0; i < 3; ++i) {
        SAME(nvidia.maxThreadsDim[i]);
        SAME(nvidia.maxGridSize[i]);
    }
    SAME(nvidia.clockRate);
    SAME_DOUBLE(nvidia.totalConstMem);
    SAME(nvidia.major);
    SAME(nvidia.minor);
    SAME_DOUBLE(nvidia.textureAlignment);
    SAME(nvidia.deviceOverlap);
    SAME(nvidia.multiProcessorCount);
    expect_same(static_cast<const COPROC_BASE&>(a.ati), b.ati);
    SAME_TEXT(ati.name);
    SAME_TEXT(ati.version);
    // Not written as an element; only the version text is.
    SAME(ati.version_num);
    SAME(ati.atirt_detected);
    SAME(ati.amdrt_detected);
    SAME(ati.target);
    SAME(ati.localRAM);
    SAME(ati.uncachedRemoteRAM);
    SAME(ati.cachedRemoteRAM);
    SAME(ati.engineClock);
    SAME(ati.memoryClock);
    SAME(ati.wavefrontSize);
    SAME(ati.numberOfSIMD);
    SAME(ati.doublePrecision);
    SAME(ati.pitch_alignment);
    SAME(ati.surface_alignment);
    SAME(ati.maxResource1DWidth);
    SAME(ati.maxResource2DWidth);
    SAME(ati.maxResource2DHeight);
    expect_same(static_cast<const COPROC_BASE&>(a.intel_gpu), b.intel_gpu);
    SAME_TEXT(intel_gpu.name);
    SAME_TEXT(intel_gpu.version);
}

void expect_same(const HOST_INFO& a, const HOST_INFO& b) {
    SAME(timezone);
    SAME_TEXT(domain_name);
    SAME_TEXT(ip_addr);
    SAME_TEXT(host_cpid);
    SAME(p_ncpus);
    SAME_TEXT(p_vendor);
    SAME_TEXT(p_model);
    SAME_TEXT(p_features);
    SAME_DOUBLE(p_fpops);
    SAME_DOUBLE(p_iops);
    SAME_DOUBLE(p_membw);
    SAME_DOUBLE(p_calculated);
    SAME(p_vm_extensions_disabled);
    SAME_DOUBLE(m_nbytes);
    SAME_DOUBLE(m_cache);
    SAME_DOUBLE(m_swap);
    SAME_DOUBLE(d_total);
    SAME_DOUBLE(d_free);
    SAME_TEXT(os_name);
    SAME_TEXT(os_version);
    SAME_TEXT(virtualbox_version);
    // A length mismatch inside this call ends that comparison only, and the CPU platforms below
    // are still checked.
    expect_same(a.coprocs, b.coprocs);
    ASSERT_EQ(a.num_opencl_cpu_platforms, b.num_opencl_cpu_platforms);
    for (int i = 0; i < a.num_opencl_cpu_platforms; ++i) {
        SAME_TEXT(opencl_cpu_props[i].platform_vendor);
        expect_same(a.opencl_cpu_props[i].opencl_prop, b.opencl_cpu_props[i].opencl_prop);
    }
}

void expect_same(const PROXY_INFO& a, const PROXY_INFO& b) {
    // The writer prints no element for this flag, so it matches only if the parser sets it as it
    // was in the original.
    SAME(present);
    SAME(use_http_proxy);
    SAME(use_http_auth);
    SAME_TEXT(http_server_name);
    SAME(http_server_port);
    SAME_TEXT(http_user_name);
    SAME_TEXT(http_user_passwd);
    SAME(use_socks_proxy);
    SAME_TEXT(socks_server_name);
    SAME(socks_server_port);
    SAME_TEXT(socks5_user_name);
    SAME_TEXT(socks5_user_passwd);
    SAME_TEXT(no_proxy);
}

// Serves both cpu_hours and net_hours, which the writer merges into shared day_prefs elements;
// comparing each separately shows hours that ended up in the wrong schedule.
void expect_same(const WEEK_SCHEDULE& a, const WEEK_SCHEDULE& b) {
    SAME_DOUBLE(start_hour);
    SAME_DOUBLE(end_hour);
    for (int day = 0; day < 7; ++day) {
        SAME(days[day].present);
        // The hours are compared for absent days too. The writer drops those, so a test record
        // must leave them at their initial values.
        SAME_DOUBLE(days[day].start_hour);
        SAME_DOUBLE(days[day].end_hour);
    }
}

void expect_same(const GLOBAL_PREFS& a, const GLOBAL_PREFS& b) {
    SAME_DOUBLE(mod_time);
    SAME_DOUBLE(battery_charge_min_pct);
    SAME_DOUBLE(battery_max_temperature);
    SAME(confirm_before_connecting);
    SAME_DOUBLE(cpu_scheduling_period_minutes);
    expect_same(a.cpu_hours, b.cpu_hours);
    SAME_DOUBLE(cpu_usage_limit);
    SAME_DOUBLE(daily_xfer_limit_mb);
    SAME(daily_xfer_period_days);
    SAME_DOUBLE(disk_interval);
    SAME_DOUBLE(disk_max_used_gb);
    SAME_DOUBLE(disk_max_used_pct);
    SAME_DOUBLE(disk_min_free_gb);
    SAME(dont_verify_images);
    SAME(hangup_if_dialed);
    SAME_DOUBLE(idle_time_to_run);
    SAME(leave_apps_in_memory);
    SAME_DOUBLE(max_bytes_sec_down);
    SAME_DOUBLE(max_bytes_sec_up);
    SAME(max_cpus);
    SAME_DOUBLE(max_ncpus_pct);
    expect_same(a.net_hours, b.net_hours);
    SAME(network_wifi_only);
    // This fraction, the idle one and vm_max_used_fraction travel as percentages, so a missing
    // factor of 100 on either side would show up in these comparisons.
    SAME_DOUBLE(ram_max_used_busy_fraction);
    SAME_DOUBLE(ram_max_used_idle_fraction);
    SAME(run_gpu_if_user_active);
    SAME(run_if_user_active);
    SAME(run_on_batteries);
    SAME_DOUBLE(suspend_cpu_usage);
    SAME_DOUBLE(suspend_if_no_recent_input);
    SAME_DOUBLE(vm_max_used_fraction);
    SAME_DOUBLE(work_buf_additional_days);
    SAME_DOUBLE(work_buf_min_days);
    SAME_TEXT(source_project);
    SAME_TEXT(source_scheduler);
    SAME(host_specific);
}

void expect_same(const APP_INIT_DATA& a, const APP_INIT_DATA& b) {
    SAME(major_version);
    SAME(minor_version);
    SAME(release);
    SAME(app_version);
    SAME_TEXT(app_name);
    SAME_TEXT(symstore);
    SAME_TEXT(acct_mgr_url);
    // The preferences are a pointer, so the text is compared only when both records have one.
    if (a.project_preferences && b.project_preferences) {
        SAME_TEXT(project_preferences);
    } else {
        // Reached when at least one pointer is null, and passes only when both are.
        EXPECT_EQ(a.project_preferences == nullptr, b.project_preferences == nullptr);
    }
    SAME(userid);
    SAME(teamid);
    SAME(hostid);
    SAME_TEXT(user_name);
    SAME_TEXT(team_name);
    SAME_TEXT(project_dir);
    SAME_TEXT(tavro_dir);
    SAME_TEXT(wu_name);
    SAME_TEXT(result_name);
    SAME_TEXT(authenticator);
    SAME(slot);
    SAME(client_pid);
    SAME_DOUBLE(user_total_credit);
    SAME_DOUBLE(user_expavg_credit);
    SAME_DOUBLE(host_total_credit);
    SAME_DOUBLE(host_expavg_credit);
    SAME_DOUBLE(resource_share_fraction);
    expect_same(a.host_info, b.host_info);
    expect_same(a.proxy_info, b.proxy_info);
    expect_same(a.global_preferences, b.global_preferences);
    SAME_DOUBLE(starting_elapsed_time);
    SAME(using_sandbox);
    SAME(vm_extensions_disabled);
    SAME_DOUBLE(rsc_fpops_est);
    SAME_DOUBLE(rsc_fpops_bound);
    SAME_DOUBLE(rsc_memory_bound);
    SAME_DOUBLE(rsc_disk_bound);
    SAME_DOUBLE(computation_deadline);
    SAME_DOUBLE(fraction_done_start);
    SAME_DOUBLE(fraction_done_end);
    SAME_TEXT(gpu_type);
    SAME(gpu_device_num);
    SAME(gpu_opencl_dev_index);
    SAME_DOUBLE(gpu_usage);
    SAME_DOUBLE(ncpus);
    SAME(vbox_window);
    SAME_DOUBLE(checkpoint_period);
    SAME(shm_key);
    SAME_DOUBLE(wu_cpu_time);
}

TEST(InitDataRoundTrip, TheClientFileIsTakenBackWhole) {
    FILE* f = fopen(INIT_DATA_FIXTURE, "r");
    ASSERT_NE(nullptr, f);
    APP_INIT_DATA original;
    ASSERT_EQ(0, parse_init_data_file(f, original));
    fclose(f);

    const std::string text = written(original);
    APP_INIT_DATA reread;
    ASSERT_EQ(0, parse_text(text, reread)) << text;
    expect_same(original, reread);
    EXPECT_EQ(text, written(reread));  // and the form is stable
}

TEST(InitDataRoundTrip, TextsWithMarkupAndHighBytesAreTakenBack) {
    APP_INIT_DATA original;
    strcpy(original.user_name, "Zo\xc3\xab <the> & \"co\"");
    strcpy(original.team_name, "A & B <c>");
    strcpy(original.wu_name, "wu<1>&amp;");
    strcpy(original.authenticator, "k&y<");
    strcpy(original.host_info.os_name, "Linux <x86> & co");
    strcpy(original.proxy_info.http_user_passwd, "p&ss<w>rd");
    strcpy(original.global_preferences.source_project, "http://a/?b=1&c=2");
    original.global_preferences.cpu_hours.days[0].present = true;
    original.global_preferences.cpu_hours.days[0].end_hour = 6;
    original.global_preferences.net_hours.days[5].present = true;
    original.global_preferences.net_hours.days[5].start_hour = 23.5;
    original.gpu_device_num = 0;
    original.vbox_window = true;
    APP_INIT_DATA reread;
    ASSERT_EQ(0, parse_text(written(original), reread));
    expect_same(original, reread);
}

TEST(InitDataRoundTrip, ProjectPreferencesKeepTheirContents) {
    struct CASE {
        const char* stored;
        const char* reread;
    };
    const CASE cases[] = {
        // What the reader stores comes back unchanged.
        {"<project_preferences>\n\n<a>1</a>\n</project_preferences>\n",
         "<project_preferences>\n\n<a>1</a>\n</project_preferences>\n"},
        {"<project_preferences>\n<a>1</a>\n</project_preferences>\n",
         "<project_preferences>\n<a>1</a>\n</project_preferences>\n"},
        {"<project_preferences>\n</project_preferences>\n",
         "<project_preferences>\n</project_preferences>\n"},
        // Other shapes keep their body: nothing shares a line with the end tag.
        {"<project_preferences><a>1</a></project_preferences>",
         "<project_preferences>\n<a>1</a>\n</project_preferences>\n"},
        {"<b>2</b>", "<project_preferences>\n<b>2</b>\n</project_preferences>\n"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.stored);
        APP_INIT_DATA original;
        original.project_preferences = strdup(c.stored);
        APP_INIT_DATA reread;
        ASSERT_EQ(0, parse_text(written(original), reread));
        ASSERT_NE(nullptr, reread.project_preferences);
        EXPECT_STREQ(c.reread, reread.project_preferences);
    }
}

}  // namespace
