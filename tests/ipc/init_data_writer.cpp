#include "tests/ipc/init_data_writer.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ipc/app_init_data.h"
#include "lib/error_numbers.h"

namespace {

// The choice matters only for bytes above 127: with ESCAPE_MARKUP they are copied to the output as
// they are.
enum ESCAPING {
    ESCAPE_MARKUP,        // "&" and "<" as entities: read back exactly by one decoding
    ESCAPE_MARKUP_BYTES,  // also bytes above 127, as "&#%d;" (user and team names)
};

// An empty value prints nothing at all, not an empty element, so the reader's record keeps
// whatever it held in that field. The value must be a non-null, terminated string. Only "&" and
// "<" are escaped as markup; ">" and quotes go out raw, so "a<b>" is written as "a&lt;b>".
void put_text(FILE* f, const char* tag, const char* value, ESCAPING escaping = ESCAPE_MARKUP) {
    if (!value[0])
        return;
    fprintf(f, "<%s>", tag);
    // The bytes are read as unsigned because plain char may be signed: 0xC3 would then be
    // negative, the test against 127 would fail, and the entity would get a negative number.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(value); *p; ++p) {
        // Each source byte is looked at once and the entities printed are not scanned again. A
        // value that already holds "&amp;" therefore becomes "&amp;amp;", and one decoding gives
        // back the original five characters.
        if (*p == '&') {
            fputs("&amp;", f);
        } else if (*p == '<') {
            fputs("&lt;", f);
        } else if (*p > 127 && escaping == ESCAPE_MARKUP_BYTES) {
            // The number is the value of one byte, not of a character: a letter stored as the two
            // UTF-8 bytes C3 AB becomes "&#195;&#171;". The reader has to turn each entity back
            // into one byte.
            fprintf(f, "&#%d;", *p);
        } else {
            fputc(*p, f);
        }
    }
    fprintf(f, "</%s>\n", tag);
}

// Unlike an empty text, a number is printed whatever its value, so a 0 or a -1 reaches the reader
// explicitly.
void put_int(FILE* f, const char* tag, int value) {
    fprintf(f, "<%s>%d</%s>\n", tag, value, tag);
}

// PRIu64 supplies the right conversion for uint64_t on platforms where that type is unsigned long
// as well as where it is unsigned long long.
void put_uint64(FILE* f, const char* tag, uint64_t value) {
    fprintf(f, "<%s>%" PRIu64 "</%s>\n", tag, value, tag);
}

// The format gives six decimals and no exponent: 23.5 is written as 23.500000, and 0.1234567 is
// rounded to 0.123457.
void put_double(FILE* f, const char* tag, double value) {
    fprintf(f, "<%s>%f</%s>\n", tag, value, tag);
}

void put_bool(FILE* f, const char* tag, bool value) {
    put_int(f, tag, value ? 1 : 0);
}

// The error flag of a stream stays set until it is cleared, and nothing here clears it, so one
// look after many prints catches a failure in any of them. On a buffered stream an error may
// appear only at the flush, which is why write_init_data_path also checks fclose.
int write_result(FILE* f) {
    return ferror(f) ? ERR_FWRITE : 0;
}

// The reader stores the element as "<project_preferences>\n", every line after the start tag,
// then "</project_preferences>\n", and it drops whatever shares a line with the end tag. So the
// body goes right after the start tag (its first line is the rest of the start tag's line) and
// the end tag on a line of its own: a stored element is then written back exactly.
void put_project_preferences(FILE* f, const char* element) {
    // The element may come with its tags, as the reader stores it, or as a bare body. The steps
    // below reduce both to the body, so that the tags are printed exactly once. Being arrays,
    // START and END have a sizeof that counts the terminator, hence the "- 1".
    static const char START[] = "<project_preferences>";
    static const char END[] = "</project_preferences>";
    std::string body = element;
    // Only a start tag at the very first character is removed. Text such as "<b>2</b>" does not
    // match and is kept whole as the body.
    if (body.compare(0, sizeof(START) - 1, START) == 0) {
        body.erase(0, sizeof(START) - 1);
        // At most one newline goes: the one the reader puts after the start tag. A second one
        // belongs to the contents. A stored element whose start tag is followed by "\n\n<a>"
        // leaves the body "\n<a>", and the reader adds its own newline again.
        if (!body.empty() && body[0] == '\n')
            body.erase(0, 1);
    }
    // The last end tag is the one that closes the element, so the search runs from the back.
    // Whatever follows it, such as the stored trailing newline, is cut off with it.
    size_t end = body.rfind(END);
    if (end != std::string::npos)
        body.erase(end);
    // Without this newline the last line of the body would share a line with the end tag and be
    // dropped by the reader. An empty body gets none, because the reader would store it as an
    // extra blank line.
    if (!body.empty() && body.back() != '\n')
        body += '\n';
    // The body is XML itself, so it is printed raw; passing it through put_text would turn its
    // tags into text.
    fprintf(f, "%s%s%s\n", START, body.c_str(), END);
}

// The tag is a parameter because the same description is used for a coprocessor ("coproc_opencl")
// and for a CPU platform ("opencl_cpu_info").
void put_opencl(FILE* f, const char* tag, const OPENCL_DEVICE_DESC& d) {
    fprintf(f, "<%s>\n", tag);
    put_text(f, "name", d.name);
    put_text(f, "vendor", d.vendor);
    put_uint64(f, "vendor_id", d.vendor_id);
    put_int(f, "available", d.available);
    put_uint64(f, "half_fp_config", d.half_fp_config);
    put_uint64(f, "single_fp_config", d.single_fp_config);
    put_uint64(f, "double_fp_config", d.double_fp_config);
    put_int(f, "endian_little", d.endian_little);
    put_uint64(f, "execution_capabilities", d.execution_capabilities);
    put_text(f, "extensions", d.extensions);
    put_uint64(f, "global_mem_size", d.global_mem_size);
    put_uint64(f, "local_mem_size", d.local_mem_size);
    put_int(f, "max_clock_frequency", d.max_clock_frequency);
    put_int(f, "max_compute_units", d.max_compute_units);
    put_text(f, "opencl_platform_version", d.opencl_platform_version);
    put_text(f, "opencl_device_version", d.opencl_device_version);
    put_text(f, "opencl_driver_version", d.opencl_driver_version);
    put_int(f, "device_num", d.device_num);
    put_double(f, "peak_flops", d.peak_flops);
    put_int(f, "is_used", d.is_used);
    put_double(f, "opencl_available_ram", d.opencl_available_ram);
    put_int(f, "opencl_device_index", d.opencl_device_index);
    fprintf(f, "</%s>\n", tag);
}

// Prints the part shared by the three coprocessor kinds. It opens no element of its own: the
// caller must already have printed the vendor's start tag.
void put_coproc_base(FILE* f, const COPROC_BASE& c) {
    put_int(f, "count", c.count);
    put_double(f, "peak_flops", c.peak_flops);
    put_double(f, "available_ram", c.available_ram);
    put_double(f, "req_secs", c.req_secs);
    put_double(f, "req_instances", c.req_instances);
    put_double(f, "estimated_delay", c.estimated_delay);
    put_bool(f, "have_opencl", c.have_opencl);
    // A device name alone is enough to print the description, so a filled record survives even
    // when have_opencl is 0. With neither flag nor name the whole element is left out.
    if (c.have_opencl || c.opencl.name[0])
        put_opencl(f, "coproc_opencl", c.opencl);
}

// Taking the array by reference keeps its length in the type, so passing an array of another size
// does not compile.
void put_three_ints(FILE* f, const char* tag, const int (&v)[3]) {
    fprintf(f, "<%s>%d %d %d</%s>\n", tag, v[0], v[1], v[2], tag);
}

// An NVIDIA entry: its shared part, with the vendor fields of the last NVIDIA record read.
void put_cuda(FILE* f, const COPROC_BASE& entry, const COPROC_CUDA& c) {
    fputs("<coproc_cuda>\n", f);
    put_coproc_base(f, entry);
    // This flag comes from the entry, not from the vendor record, like the shared part above it.
    put_bool(f, "have_cuda", entry.have_cuda);
    put_int(f, "cudaVersion", c.cudaVersion);
    put_int(f, "drvVersion", c.drvVersion);
    put_text(f, "name", c.name);
    put_double(f, "totalGlobalMem", c.totalGlobalMem);
    put_double(f, "sharedMemPerBlock", c.sharedMemPerBlock);
    put_int(f, "regsPerBlock", c.regsPerBlock);
    put_int(f, "warpSize", c.warpSize);
    put_double(f, "memPitch", c.memPitch);
    put_int(f, "maxThreadsPerBlock", c.maxThreadsPerBlock);
    put_three_ints(f, "maxThreadsDim", c.maxThreadsDim);
    put_three_ints(f, "maxGridSize", c.maxGridSize);
    put_int(f, "clockRate", c.clockRate);
    put_double(f, "totalConstMem", c.totalConstMem);
    put_int(f, "major", c.major);
    put_int(f, "minor", c.minor);
    put_double(f, "textureAlignment", c.textureAlignment);
    put_int(f, "deviceOverlap", c.deviceOverlap);
    put_int(f, "multiProcessorCount", c.multiProcessorCount);
    // Each device of the entry gets a pci_info element of its own, in array order; a count of 0
    // prints none. The count must not exceed the size of pci_infos.
    for (int i = 0; i < entry.pci_info_count; ++i) {
        const PCI_INFO& p = entry.pci_infos[i];
        fprintf(f,
                "<pci_info>\n<bus_id>%d</bus_id>\n<device_id>%d</device_id>\n"
                "<domain_id>%d</domain_id>\n</pci_info>\n",
                p.bus_id, p.device_id, p.domain_id);
    }
    fputs("</coproc_cuda>\n", f);
}

// Works like put_cuda: the shared part and have_cal come from the entry, the rest from the one ATI
// record, so several ATI entries would repeat the same vendor fields.
void put_ati(FILE* f, const COPROC_BASE& entry, const COPROC_ATI& c) {
    fputs("<coproc_ati>\n", f);
    put_coproc_base(f, entry);
    put_bool(f, "have_cal", entry.have_cal);
    put_text(f, "name", c.name);
    // The tag differs from the field's name here, while put_intel_gpu prints its version under
    // "version".
    put_text(f, "CALVersion", c.version);
    put_bool(f, "amdrt_detected", c.amdrt_detected);
    put_bool(f, "atirt_detected", c.atirt_detected);
    put_int(f, "target", c.target);
    put_int(f, "localRAM", c.localRAM);
    put_int(f, "uncachedRemoteRAM", c.uncachedRemoteRAM);
    put_int(f, "cachedRemoteRAM", c.cachedRemoteRAM);
    put_int(f, "engineClock", c.engineClock);
    put_int(f, "memoryClock", c.memoryClock);
    put_int(f, "wavefrontSize", c.wavefrontSize);
    put_int(f, "numberOfSIMD", c.numberOfSIMD);
    put_bool(f, "doublePrecision", c.doublePrecision);
    put_int(f, "pitch_alignment", c.pitch_alignment);
    put_int(f, "surface_alignment", c.surface_alignment);
    put_int(f, "maxResource1DWidth", c.maxResource1DWidth);
    put_int(f, "maxResource2DWidth", c.maxResource2DWidth);
    put_int(f, "maxResource2DHeight", c.maxResource2DHeight);
    fputs("</coproc_ati>\n", f);
}

void put_intel_gpu(FILE* f, const COPROC_BASE& entry, const COPROC_INTEL_GPU& c) {
    fputs("<coproc_intel_gpu>\n", f);
    put_coproc_base(f, entry);
    put_text(f, "name", c.name);
    put_text(f, "version", c.version);
    fputs("</coproc_intel_gpu>\n", f);
}

// Merges two schedules into one element per day, numbered by the array index 0 to 6. The pairs of
// hours printed tell which schedule has an entry: a day with only net hours from 23.5 gets
// net_start_hour 23.500000 and no start_hour.
void put_day_prefs(FILE* f, const GLOBAL_PREFS& prefs) {
    for (int day = 0; day < 7; ++day) {
        const DAY_SCHEDULE& cpu = prefs.cpu_hours.days[day];
        const DAY_SCHEDULE& net = prefs.net_hours.days[day];
        // A day on which neither schedule is present gets no element, so ordinary weeks print
        // nothing here.
        if (!cpu.present && !net.present)
            continue;
        fputs("<day_prefs>\n", f);
        put_int(f, "day_of_week", day);
        if (cpu.present) {
            put_double(f, "start_hour", cpu.start_hour);
            put_double(f, "end_hour", cpu.end_hour);
        }
        if (net.present) {
            put_double(f, "net_start_hour", net.start_hour);
            put_double(f, "net_end_hour", net.end_hour);
        }
        fputs("</day_prefs>\n", f);
    }
}

// Entries are printed in their array order, and the type string picks the vendor form. An entry
// whose type equals none of the three is skipped without an error.
int write_coprocs(FILE* f, const COPROCS& coprocs) {
    fputs("<coprocs>\n", f);
    for (int i = 0; i < coprocs.entry_count; ++i) {
        const COPROC_BASE& entry = coprocs.entries[i];
        if (strcmp(entry.type, coprocs.nvidia.type) == 0) {
            put_cuda(f, entry, coprocs.nvidia);
        } else if (strcmp(entry.type, coprocs.ati.type) == 0) {
            put_ati(f, entry, coprocs.ati);
        } else if (strcmp(entry.type, coprocs.intel_gpu.type) == 0) {
            put_intel_gpu(f, entry, coprocs.intel_gpu);
        }
    }
    fputs("</coprocs>\n", f);
    return write_result(f);
}

int write_host_info(FILE* f, const HOST_INFO& h) {
    fputs("<host_info>\n", f);
    put_int(f, "timezone", h.timezone);
    put_text(f, "domain_name", h.domain_name);
    put_text(f, "ip_addr", h.ip_addr);
    put_text(f, "host_cpid", h.host_cpid);
    put_int(f, "p_ncpus", h.p_ncpus);
    put_text(f, "p_vendor", h.p_vendor);
    put_text(f, "p_model", h.p_model);
    put_text(f, "p_features", h.p_features);
    put_double(f, "p_fpops", h.p_fpops);
    put_double(f, "p_iops", h.p_iops);
    put_double(f, "p_membw", h.p_membw);
    put_double(f, "p_calculated", h.p_calculated);
    put_bool(f, "p_vm_extensions_disabled", h.p_vm_extensions_disabled);
    put_double(f, "m_nbytes", h.m_nbytes);
    put_double(f, "m_cache", h.m_cache);
    put_double(f, "m_swap", h.m_swap);
    put_double(f, "d_total", h.d_total);
    put_double(f, "d_free", h.d_free);
    put_text(f, "os_name", h.os_name);
    put_text(f, "os_version", h.os_version);
    put_text(f, "virtualbox_version", h.virtualbox_version);
    // The element is left out when there are no coprocessors. The result of the nested call can be
    // ignored, since a failure stays in the stream's flag and is reported by the return at the
    // end.
    if (h.coprocs.entry_count > 0)
        write_coprocs(f, h.coprocs);
    for (int i = 0; i < h.num_opencl_cpu_platforms; ++i) {
        const OPENCL_CPU_PROP& prop = h.opencl_cpu_props[i];
        fputs("<opencl_cpu_prop>\n", f);
        put_text(f, "platform_vendor", prop.platform_vendor);
        put_opencl(f, "opencl_cpu_info", prop.opencl_prop);
        fputs("</opencl_cpu_prop>\n", f);
    }
    fputs("</host_info>\n", f);
    return write_result(f);
}

// The element is printed even when no proxy is in use, with its flags at 0. The record's present
// field has no element of its own.
int write_proxy_info(FILE* f, const PROXY_INFO& p) {
    fputs("<proxy_info>\n", f);
    put_bool(f, "use_http_proxy", p.use_http_proxy);
    put_bool(f, "use_socks_proxy", p.use_socks_proxy);
    put_bool(f, "use_http_auth", p.use_http_auth);
    put_text(f, "socks_server_name", p.socks_server_name);
    put_int(f, "socks_server_port", p.socks_server_port);
    put_text(f, "http_server_name", p.http_server_name);
    put_int(f, "http_server_port", p.http_server_port);
    put_text(f, "socks5_user_name", p.socks5_user_name);
    put_text(f, "socks5_user_passwd", p.socks5_user_passwd);
    put_text(f, "http_user_name", p.http_user_name);
    put_text(f, "http_user_passwd", p.http_user_passwd);
    put_text(f, "no_proxy", p.no_proxy);
    fputs("</proxy_info>\n", f);
    return write_result(f);
}

int write_global_prefs(FILE* f, const GLOBAL_PREFS& g) {
    fputs("<global_preferences>\n", f);
    put_text(f, "source_project", g.source_project);
    put_text(f, "source_scheduler", g.source_scheduler);
    put_double(f, "mod_time", g.mod_time);
    put_double(f, "battery_charge_min_pct", g.battery_charge_min_pct);
    put_double(f, "battery_max_temperature", g.battery_max_temperature);
    put_bool(f, "run_on_batteries", g.run_on_batteries);
    put_bool(f, "run_if_user_active", g.run_if_user_active);
    put_bool(f, "run_gpu_if_user_active", g.run_gpu_if_user_active);
    put_double(f, "idle_time_to_run", g.idle_time_to_run);
    put_double(f, "suspend_if_no_recent_input", g.suspend_if_no_recent_input);
    put_double(f, "suspend_cpu_usage", g.suspend_cpu_usage);
    // These are the hours for the whole week. put_day_prefs uses the same four tag names for
    // single days, so a reader must tell them apart by whether they stand inside day_prefs.
    put_double(f, "start_hour", g.cpu_hours.start_hour);
    put_double(f, "end_hour", g.cpu_hours.end_hour);
    put_double(f, "net_start_hour", g.net_hours.start_hour);
    put_double(f, "net_end_hour", g.net_hours.end_hour);
    put_day_prefs(f, g);
    put_bool(f, "leave_apps_in_memory", g.leave_apps_in_memory);
    put_bool(f, "confirm_before_connecting", g.confirm_before_connecting);
    put_bool(f, "hangup_if_dialed", g.hangup_if_dialed);
    put_bool(f, "dont_verify_images", g.dont_verify_images);
    put_double(f, "work_buf_min_days", g.work_buf_min_days);
    put_double(f, "work_buf_additional_days", g.work_buf_additional_days);
    put_double(f, "max_ncpus_pct", g.max_ncpus_pct);
    put_int(f, "max_cpus", g.max_cpus);
    put_double(f, "disk_interval", g.disk_interval);
    put_double(f, "cpu_scheduling_period_minutes", g.cpu_scheduling_period_minutes);
    put_double(f, "disk_max_used_gb", g.disk_max_used_gb);
    put_double(f, "disk_max_used_pct", g.disk_max_used_pct);
    put_double(f, "disk_min_free_gb", g.disk_min_free_gb);
    // These three limits are held as fractions but written as percentages: 0.75 goes out as
    // 75.000000, and the reader has to divide by 100 again.
    put_double(f, "vm_max_used_pct", g.vm_max_used_fraction * 100);
    put_double(f, "ram_max_used_busy_pct", g.ram_max_used_busy_fraction * 100);
    put_double(f, "ram_max_used_idle_pct", g.ram_max_used_idle_fraction * 100);
    put_double(f, "max_bytes_sec_up", g.max_bytes_sec_up);
    put_double(f, "max_bytes_sec_down", g.max_bytes_sec_down);
    put_double(f, "cpu_usage_limit", g.cpu_usage_limit);
    put_double(f, "daily_xfer_limit_mb", g.daily_xfer_limit_mb);
    put_int(f, "daily_xfer_period_days", g.daily_xfer_period_days);
    put_bool(f, "network_wifi_only", g.network_wifi_only);
    put_bool(f, "host_specific", g.host_specific);
    fputs("</global_preferences>\n", f);
    return write_result(f);
}

}  // namespace

// Nothing is flushed here, so on a buffered stream a result of 0 covers only what has reached the
// device so far; the caller must also check its fclose.
int write_init_data_file(FILE* f, const APP_INIT_DATA& a) {
    fputs("<app_init_data>\n", f);
    put_int(f, "major_version", a.major_version);
    put_int(f, "minor_version", a.minor_version);
    put_int(f, "release", a.release);
    put_int(f, "app_version", a.app_version);
    put_int(f, "userid", a.userid);
    put_int(f, "teamid", a.teamid);
    put_int(f, "hostid", a.hostid);
    put_text(f, "app_name", a.app_name);
    put_text(f, "symstore", a.symstore);
    put_text(f, "acct_mgr_url", a.acct_mgr_url);
    // This field is a pointer that may be null, so it is tested before its first character is
    // read. Null and empty both leave the element out.
    if (a.project_preferences && a.project_preferences[0]) {
        put_project_preferences(f, a.project_preferences);
    }
    put_text(f, "team_name", a.team_name, ESCAPE_MARKUP_BYTES);
    put_text(f, "user_name", a.user_name, ESCAPE_MARKUP_BYTES);
    put_text(f, "project_dir", a.project_dir);
    put_text(f, "tavro_dir", a.tavro_dir);
    put_text(f, "authenticator", a.authenticator);
    put_text(f, "wu_name", a.wu_name);
    put_text(f, "result_name", a.result_name);
    put_int(f, "shm_key", a.shm_key);
    put_int(f, "slot", a.slot);
    put_int(f, "client_pid", a.client_pid);
    put_double(f, "wu_cpu_time", a.wu_cpu_time);
    put_double(f, "starting_elapsed_time", a.starting_elapsed_time);
    put_bool(f, "using_sandbox", a.using_sandbox);
    put_bool(f, "vm_extensions_disabled", a.vm_extensions_disabled);
    put_double(f, "user_total_credit", a.user_total_credit);
    put_double(f, "user_expavg_credit", a.user_expavg_credit);
    put_double(f, "host_total_credit", a.host_total_credit);
    put_double(f, "host_expavg_credit", a.host_expavg_credit);
    put_double(f, "resource_share_fraction", a.resource_share_fraction);
    put_double(f, "checkpoint_period", a.checkpoint_period);
    put_double(f, "fraction_done_start", a.fraction_done_start);
    put_double(f, "fraction_done_end", a.fraction_done_end);
    put_text(f, "gpu_type", a.gpu_type);
    put_int(f, "gpu_device_num", a.gpu_device_num);
    put_int(f, "gpu_opencl_dev_index", a.gpu_opencl_dev_index);
    put_double(f, "gpu_usage", a.gpu_usage);
    put_double(f, "ncpus", a.ncpus);
    put_double(f, "rsc_fpops_est", a.rsc_fpops_est);
    put_double(f, "rsc_fpops_bound", a.rsc_fpops_bound);
    put_double(f, "rsc_memory_bound", a.rsc_memory_bound);
    put_double(f, "rsc_disk_bound", a.rsc_disk_bound);
    put_double(f, "computation_deadline", a.computation_deadline);
    put_bool(f, "vbox_window", a.vbox_window);
    // The three results are dropped on purpose of the shared flag: if one of these calls fails,
    // the write_result below still sees it.
    write_host_info(f, a.host_info);
    write_proxy_info(f, a.proxy_info);
    write_global_prefs(f, a.global_preferences);
    fputs("</app_init_data>\n", f);
    return write_result(f);
}
