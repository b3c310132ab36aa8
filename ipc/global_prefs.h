#pragma once
// The volunteer's computing preferences ("global_preferences" in init_data.xml). The monitoring
// loop caps the VM's CPU at cpu_usage_limit and its network at max_bytes_sec_down/up; the other
// fields are carried for completeness. Main thread only.
//
// The element may hold "venue" sections (home, work, school...); only the section whose "name"
// attribute equals the host's venue replaces the general values.

struct XML_SCANNER;

// A per-day window.
struct DAY_SCHEDULE {
    bool present;       // default false: the day follows the general window
    double start_hour;  // hours of the day, default 0
    double end_hour;    // default 0
};

// A daily window with per-day overrides.
struct WEEK_SCHEDULE {
    double start_hour;     // hours of the day, default 0
    double end_hour;       // default 0
    DAY_SCHEDULE days[7];  // index 0 to 6 = day of the week; all absent by default

    void clear();  // everything 0 and absent
};

struct GLOBAL_PREFS {
    double mod_time;  // seconds since the epoch; a time in the future is read as now; default 0
    double battery_charge_min_pct;         // default 90
    double battery_max_temperature;        // default 40
    bool confirm_before_connecting;        // default true
    double cpu_scheduling_period_minutes;  // default 60; below 0.0001 read as 60
    WEEK_SCHEDULE cpu_hours;     // from "start_hour", "end_hour" and the days of "day_prefs"
    double cpu_usage_limit;      // percent, default 100; taken only when in (0, 100]
    double daily_xfer_limit_mb;  // default 0; taken only when >= 0
    int daily_xfer_period_days;  // default 0; taken only when >= 0
    double disk_interval;        // seconds, default 60; negative read as 0
    double disk_max_used_gb;     // default 0
    double disk_max_used_pct;    // default 90
    double disk_min_free_gb;     // default 0.1
    bool dont_verify_images;     // default false
    bool hangup_if_dialed;       // default false
    double idle_time_to_run;     // minutes, default 3
    bool leave_apps_in_memory;   // default false
    double max_bytes_sec_down;   // bytes per second, default 0 = no limit; negative read as 0
    double max_bytes_sec_up;     // bytes per second, default 0 = no limit; negative read as 0
    int max_cpus;                // default 0; negative read as 0
    double max_ncpus_pct;        // default 0; read clamped to [0, 100]
    WEEK_SCHEDULE net_hours;     // from "net_start_hour", "net_end_hour" and "day_prefs"
    bool network_wifi_only;      // default false
    double ram_max_used_busy_fraction;  // from "ram_max_used_busy_pct" / 100 (0 counts as 100);
                                        // default 0.5
    double ram_max_used_idle_fraction;  // from "ram_max_used_idle_pct" / 100 (0 counts as 100);
                                        // default 0.9
    bool run_gpu_if_user_active;        // default false
    bool run_if_user_active;            // default true
    bool run_on_batteries;              // default false
    double suspend_cpu_usage;           // percent, default 25
    double suspend_if_no_recent_input;  // minutes, default 0
    double vm_max_used_fraction;        // from "vm_max_used_pct" / 100; default 0.75
    double work_buf_additional_days;    // default 0.5; negative read as 0
    double work_buf_min_days;           // default 0.1; negative read as 0
    char source_project[256];           // default empty
    char source_scheduler[256];         // default empty
    bool host_specific;                 // default false

    GLOBAL_PREFS() { clear(); }
    // defaults(), and mod_time, source_project, source_scheduler and host_specific emptied.
    void clear();
    // Sets every default above except those of mod_time, source_project, source_scheduler and
    // host_specific, which it leaves alone.
    void defaults();
    // Sets run_on_batteries, run_if_user_active, leave_apps_in_memory,
    // confirm_before_connecting, hangup_if_dialed and dont_verify_images to false and
    // network_wifi_only to true, so that after a parse these hold what the element says and,
    // where it says nothing, false (true for network_wifi_only).
    void reset_flags();
    // Reads from just after <global_preferences>: defaults(), the four source fields cleared,
    // reset_flags(), then parse_override(). Returns its result.
    int parse(XML_SCANNER& scanner, const char* host_venue);
    // Returns 0 at "/global_preferences" or at the end of the venue section whose name equals
    // host_venue (an empty host_venue matches a section with an empty or missing name; the rest
    // of the element is then left unread), ERR_XML_SYNTAX when the input ends or breaks first
    // (values read so far are kept). Unknown tags are skipped silently.
    int parse_override(XML_SCANNER& scanner, const char* host_venue);
    // Reads from just after <day_prefs> up to "/day_prefs" and stores that day's windows in
    // cpu_hours and net_hours. Returns ERR_XML_SYNTAX (storing nothing) for a day of week
    // outside 0 to 6 and when the input ends or breaks. Reports an unknown tag inside with
    // "Unrecognized XML tag '<%s>' in GLOBAL_PREFS::parse_day; skipping" on standard error.
    int parse_day(XML_SCANNER& scanner);
};
