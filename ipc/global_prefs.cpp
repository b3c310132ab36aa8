#include "ipc/global_prefs.h"

#include <cstring>

#include "lib/clock.h"
#include "lib/error_numbers.h"
#include "lib/parse_helpers.h"
#include "lib/xml_scanner.h"

namespace {

// A percentage element read as a fraction; the client writes 0 when the volunteer left the
// field empty, meaning no limit.
bool read_fraction_of_100(XML_SCANNER& scanner, const char* name, double& fraction,
                          bool zero_means_all) {
    double pct;
    if (!scanner.read_double(name, pct))
        return false;
    if (zero_means_all && pct == 0)
        pct = 100;
    fraction = pct / 100;
    return true;
}

// A value where a negative number means "none".
bool read_not_negative(XML_SCANNER& scanner, const char* name, double& value) {
    if (!scanner.read_double(name, value))
        return false;
    if (value < 0)
        value = 0;
    return true;
}

}  // namespace

void WEEK_SCHEDULE::clear() {
    start_hour = 0;
    end_hour = 0;
    for (DAY_SCHEDULE& day : days) {
        day.present = false;
        day.start_hour = 0;
        day.end_hour = 0;
    }
}

void GLOBAL_PREFS::clear() {
    defaults();
    mod_time = 0;
    source_project[0] = 0;
    source_scheduler[0] = 0;
    host_specific = false;
}

void GLOBAL_PREFS::defaults() {
    battery_charge_min_pct = 90;
    battery_max_temperature = 40;
    confirm_before_connecting = true;
    cpu_scheduling_period_minutes = 60;
    cpu_hours.clear();
    cpu_usage_limit = 100;
    daily_xfer_limit_mb = 0;
    daily_xfer_period_days = 0;
    disk_interval = 60;
    disk_max_used_gb = 0;
    disk_max_used_pct = 90;
    disk_min_free_gb = 0.1;
    dont_verify_images = false;
    hangup_if_dialed = false;
    idle_time_to_run = 3;
    leave_apps_in_memory = false;
    max_bytes_sec_down = 0;
    max_bytes_sec_up = 0;
    max_cpus = 0;
    max_ncpus_pct = 0;
    net_hours.clear();
    network_wifi_only = false;
    ram_max_used_busy_fraction = 0.5;
    ram_max_used_idle_fraction = 0.9;
    run_gpu_if_user_active = false;
    run_if_user_active = true;
    run_on_batteries = false;
    suspend_cpu_usage = 25;
    suspend_if_no_recent_input = 0;
    vm_max_used_fraction = 0.75;
    work_buf_additional_days = 0.5;
    work_buf_min_days = 0.1;
}

void GLOBAL_PREFS::reset_flags() {
    run_on_batteries = false;
    run_if_user_active = false;
    leave_apps_in_memory = false;
    confirm_before_connecting = false;
    hangup_if_dialed = false;
    dont_verify_images = false;
    network_wifi_only = true;
}

int GLOBAL_PREFS::parse(XML_SCANNER& scanner, const char* host_venue) {
    defaults();
    source_project[0] = 0;
    source_scheduler[0] = 0;
    mod_time = 0;
    host_specific = false;
    reset_flags();
    return parse_override(scanner, host_venue);
}

int GLOBAL_PREFS::parse_override(XML_SCANNER& scanner, const char* host_venue) {
    bool in_venue = false;
    bool in_matching_venue = false;
    char attributes[256];
    for (;;) {
        attributes[0] = 0;
        if (scanner.next_tag(attributes, sizeof(attributes)))
            return ERR_XML_SYNTAX;
        if (!scanner.item_is_tag)
            continue;
        if (scanner.tag_is("global_preferences"))
            continue;
        if (scanner.tag_is("/global_preferences"))
            return 0;
        if (in_venue) {
            if (scanner.tag_is("/venue")) {
                // The matching venue's values are final; what follows it is not read.
                if (in_matching_venue)
                    return 0;
                in_venue = false;
                continue;
            }
            if (!in_matching_venue)
                continue;
        } else if (strstr(scanner.last_item, "venue")) {
            char venue_name[256];
            find_quoted_value(attributes, "name", venue_name, sizeof(venue_name));
            in_venue = true;
            if (strcmp(venue_name, host_venue) == 0) {
                defaults();
                reset_flags();
                in_matching_venue = true;
            }
            continue;
        }

        double d;
        int n;
        if (scanner.read_text("source_project", source_project))
            continue;
        if (scanner.read_text("source_scheduler", source_scheduler))
            continue;
        if (scanner.read_double("mod_time", mod_time)) {
            // A clock that was wrong when the volunteer edited the preferences must not make
            // them look newer than any later edit.
            double now = now_seconds();
            if (mod_time > now)
                mod_time = now;
            continue;
        }
        if (scanner.read_double("battery_charge_min_pct", battery_charge_min_pct))
            continue;
        if (scanner.read_double("battery_max_temperature", battery_max_temperature))
            continue;
        if (scanner.read_bool("run_on_batteries", run_on_batteries))
            continue;
        if (scanner.read_bool("run_if_user_active", run_if_user_active))
            continue;
        if (scanner.read_bool("run_gpu_if_user_active", run_gpu_if_user_active))
            continue;
        if (scanner.read_double("idle_time_to_run", idle_time_to_run))
            continue;
        if (scanner.read_double("suspend_if_no_recent_input", suspend_if_no_recent_input)) {
            continue;
        }
        if (scanner.read_double("suspend_cpu_usage", suspend_cpu_usage))
            continue;
        if (scanner.read_double("start_hour", cpu_hours.start_hour))
            continue;
        if (scanner.read_double("end_hour", cpu_hours.end_hour))
            continue;
        if (scanner.read_double("net_start_hour", net_hours.start_hour))
            continue;
        if (scanner.read_double("net_end_hour", net_hours.end_hour))
            continue;
        if (scanner.tag_is("day_prefs")) {
            parse_day(scanner);
            continue;
        }
        if (scanner.read_bool("leave_apps_in_memory", leave_apps_in_memory))
            continue;
        if (scanner.read_bool("confirm_before_connecting", confirm_before_connecting))
            continue;
        if (scanner.read_bool("hangup_if_dialed", hangup_if_dialed))
            continue;
        if (scanner.read_bool("dont_verify_images", dont_verify_images))
            continue;
        if (read_not_negative(scanner, "work_buf_min_days", work_buf_min_days))
            continue;
        if (read_not_negative(scanner, "work_buf_additional_days", work_buf_additional_days)) {
            continue;
        }
        if (scanner.read_double("max_ncpus_pct", max_ncpus_pct)) {
            if (max_ncpus_pct < 0)
                max_ncpus_pct = 0;
            if (max_ncpus_pct > 100)
                max_ncpus_pct = 100;
            continue;
        }
        if (scanner.read_int("max_cpus", max_cpus)) {
            if (max_cpus < 0)
                max_cpus = 0;
            continue;
        }
        if (read_not_negative(scanner, "disk_interval", disk_interval))
            continue;
        if (scanner.read_double("cpu_scheduling_period_minutes", cpu_scheduling_period_minutes)) {
            if (cpu_scheduling_period_minutes < 0.0001)
                cpu_scheduling_period_minutes = 60;
            continue;
        }
        if (scanner.read_double("disk_max_used_gb", disk_max_used_gb))
            continue;
        if (scanner.read_double("disk_max_used_pct", disk_max_used_pct))
            continue;
        if (scanner.read_double("disk_min_free_gb", disk_min_free_gb))
            continue;
        if (read_fraction_of_100(scanner, "vm_max_used_pct", vm_max_used_fraction, false)) {
            continue;
        }
        if (read_fraction_of_100(scanner, "ram_max_used_busy_pct", ram_max_used_busy_fraction,
                                 true)) {
            continue;
        }
        if (read_fraction_of_100(scanner, "ram_max_used_idle_pct", ram_max_used_idle_fraction,
                                 true)) {
            continue;
        }
        if (read_not_negative(scanner, "max_bytes_sec_up", max_bytes_sec_up))
            continue;
        if (read_not_negative(scanner, "max_bytes_sec_down", max_bytes_sec_down))
            continue;
        if (scanner.read_double("cpu_usage_limit", d)) {
            if (d > 0 && d <= 100)
                cpu_usage_limit = d;
            continue;
        }
        if (scanner.read_double("daily_xfer_limit_mb", d)) {
            if (d >= 0)
                daily_xfer_limit_mb = d;
            continue;
        }
        if (scanner.read_int("daily_xfer_period_days", n)) {
            if (n >= 0)
                daily_xfer_period_days = n;
            continue;
        }
        if (scanner.read_bool("network_wifi_only", network_wifi_only))
            continue;
        if (scanner.read_bool("host_specific", host_specific))
            continue;
        scanner.skip_element(false, "GLOBAL_PREFS::parse_override");
    }
}

int GLOBAL_PREFS::parse_day(XML_SCANNER& scanner) {
    int day_of_week = -1;
    double start_hour = 0, end_hour = 0, net_start_hour = 0, net_end_hour = 0;
    bool has_compute_window = false, has_network_window = false;
    while (!scanner.next_tag()) {
        if (!scanner.item_is_tag)
            continue;
        if (scanner.tag_is("/day_prefs")) {
            if (day_of_week < 0 || day_of_week > 6)
                return ERR_XML_SYNTAX;
            if (has_compute_window) {
                DAY_SCHEDULE& day = cpu_hours.days[day_of_week];
                day.present = true;
                day.start_hour = start_hour;
                day.end_hour = end_hour;
            }
            if (has_network_window) {
                DAY_SCHEDULE& day = net_hours.days[day_of_week];
                day.present = true;
                day.start_hour = net_start_hour;
                day.end_hour = net_end_hour;
            }
            return 0;
        }
        if (scanner.read_int("day_of_week", day_of_week))
            continue;
        if (scanner.read_double("start_hour", start_hour) ||
            scanner.read_double("end_hour", end_hour)) {
            has_compute_window = true;
            continue;
        }
        if (scanner.read_double("net_start_hour", net_start_hour) ||
            scanner.read_double("net_end_hour", net_end_hour)) {
            has_network_window = true;
            continue;
        }
        scanner.skip_element(true, "GLOBAL_PREFS::parse_day");
    }
    return ERR_XML_SYNTAX;
}
