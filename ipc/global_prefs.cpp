#include "ipc/global_prefs.h"

#include <cstdint>
#include <cstring>

#include "lib/clock.h"
#include "lib/error_numbers.h"
#include "lib/parse_helpers.h"
#include "lib/xml_scanner.h"

namespace {

// A percentage element read as a fraction; the client writes 0 when the volunteer left the
// field empty, meaning no limit.
enum ZERO_PERCENT { ZERO_IS_ZERO, ZERO_MEANS_ALL };
bool read_fraction_of_100(XML_SCANNER& scanner, const char* name, double& fraction,
                          ZERO_PERCENT zero) {
    double pct;
    if (!scanner.read_double(name, pct))
        return false;
    if (zero == ZERO_MEANS_ALL && pct == 0)
        pct = 100;
    fraction = pct / 100;
    return true;
}

// A value where a negative number means "none".
bool read_not_negative(XML_SCANNER& scanner, const char* name, double& value) {
    if (!scanner.read_double(name, value))
        return false;
    // A value of -5 is stored as 0. The result is still true, because it tells whether the tag was
    // this element, not whether the number was acceptable.
    if (value < 0)
        value = 0;
    return true;
}

// A value taken only when `accept` holds for it; otherwise the field keeps its value.
bool read_double_if(XML_SCANNER& scanner, const char* name, double& field, bool (*accept)(double)) {
    // Reading into a local keeps a refused number out of the field. With cpu_usage_limit at 100,
    // an element saying 150 leaves it at 100, and true is still returned so that the caller does
    // not skip the element as unknown.
    double value;
    if (!scanner.read_double(name, value))
        return false;
    if (accept(value))
        field = value;
    return true;
}

// A clock that was wrong when the volunteer edited the preferences must not make them look
// newer than any later edit: a time in the future is read as now.
bool read_mod_time(XML_SCANNER& scanner, GLOBAL_PREFS& prefs) {
    if (!scanner.read_double("mod_time", prefs.mod_time))
        return false;
    double now = now_seconds();
    if (prefs.mod_time > now)
        prefs.mod_time = now;
    return true;
}

// Clamps to the range 0 to 100 after reading: -10 is stored as 0 and 150 as 100.
bool read_max_ncpus_pct(XML_SCANNER& scanner, GLOBAL_PREFS& prefs) {
    if (!scanner.read_double("max_ncpus_pct", prefs.max_ncpus_pct))
        return false;
    if (prefs.max_ncpus_pct < 0)
        prefs.max_ncpus_pct = 0;
    if (prefs.max_ncpus_pct > 100)
        prefs.max_ncpus_pct = 100;
    return true;
}

bool read_max_cpus(XML_SCANNER& scanner, GLOBAL_PREFS& prefs) {
    if (!scanner.read_int("max_cpus", prefs.max_cpus))
        return false;
    if (prefs.max_cpus < 0)
        prefs.max_cpus = 0;
    return true;
}

bool read_scheduling_period(XML_SCANNER& scanner, GLOBAL_PREFS& prefs) {
    double& period = prefs.cpu_scheduling_period_minutes;
    if (!scanner.read_double("cpu_scheduling_period_minutes", period))
        return false;
    // Zero, negative and tiny periods fall back to 60, the same value defaults() sets; a period of
    // 0.5 is kept.
    if (period < 0.0001)
        period = 60;
    return true;
}

// Unlike max_cpus, a negative number is not turned into 0 here: reading -1 leaves the earlier
// number of days in place, which is why it is read into a local.
bool read_daily_xfer_period(XML_SCANNER& scanner, GLOBAL_PREFS& prefs) {
    int32_t days;
    if (!scanner.read_int("daily_xfer_period_days", days))
        return false;
    if (days >= 0)
        prefs.daily_xfer_period_days = days;
    return true;
}

// A "day_prefs" element; its result is ignored: a bad day entry is dropped and reading goes on.
bool read_day(XML_SCANNER& scanner, GLOBAL_PREFS& prefs) {
    if (!scanner.tag_is("day_prefs"))
        return false;
    prefs.parse_day(scanner);
    return true;
}

// Where the loop stands with respect to the "venue" sections of the element.
class VENUE_STATE {
  public:
    enum STEP {
        FIELD,                  // read the tag as a field
        PASSED_OVER,            // a venue's start or end tag, or a tag of a venue passed over
        MATCHING_VENUE_STARTS,  // the host's venue starts: its values replace the others
        MATCHING_VENUE_ENDS,    // the host's venue ended: reading stops
    };

    // What to do with the tag `name`, whose attribute text is `attributes`.
    STEP step(const char* name, const char* attributes, const char* host_venue) {
        // Being inside a section is tested first, so until "/venue" arrives no tag can open
        // another section. Tags of the matching section come out as FIELD, those of other sections
        // as PASSED_OVER.
        if (in_venue) {
            if (strcmp(name, "/venue") == 0) {
                if (in_matching_venue)
                    return MATCHING_VENUE_ENDS;
                in_venue = false;
                return PASSED_OVER;
            }
            // Inside a venue passed over, nested elements are not skipped: their items are
            // ignored one by one.
            return in_matching_venue ? FIELD : PASSED_OVER;
        }
        if (!strstr(name, "venue"))
            return FIELD;
        char venue_name[256];
        find_quoted_value(attributes, "name", venue_name, sizeof(venue_name));
        in_venue = true;
        // The comparison is exact, including case. For a host venue of "home", a section named
        // "work" sets only in_venue, and its tags are passed over up to its end tag.
        if (strcmp(venue_name, host_venue) != 0)
            return PASSED_OVER;
        in_matching_venue = true;
        return MATCHING_VENUE_STARTS;
    }

  private:
    // The state lasts for one parse_override() call. in_matching_venue is set only together with
    // in_venue, and neither is reset at the end of the matching section because the caller stops
    // reading there.
    bool in_venue = false;
    bool in_matching_venue = false;
};

// FIELD serves elements that share the member's name and need no correction. RULE serves those
// stored under another member or adjusted after reading; its expression works on s and p and must
// be true when the element was its own.
#define FIELD(method, field) XML_FIELD_RULE(GLOBAL_PREFS, method, field)
// clang-format off
#define RULE(name, expression) \
    XML_RULE<GLOBAL_PREFS> { name, [](XML_SCANNER& s, GLOBAL_PREFS& p) { return expression; } }
// clang-format on

// The fields of the element, each with the rule applied to its value right after it is read.
const XML_RULE<GLOBAL_PREFS> FIELD_RULES[] = {
    FIELD(read_text, source_project),
    FIELD(read_text, source_scheduler),
    {"mod_time", read_mod_time},
    FIELD(read_double, battery_charge_min_pct),
    FIELD(read_double, battery_max_temperature),
    FIELD(read_bool, run_on_batteries),
    FIELD(read_bool, run_if_user_active),
    FIELD(read_bool, run_gpu_if_user_active),
    FIELD(read_double, idle_time_to_run),
    FIELD(read_double, suspend_if_no_recent_input),
    FIELD(read_double, suspend_cpu_usage),
    RULE("start_hour", s.read_double("start_hour", p.cpu_hours.start_hour)),
    RULE("end_hour", s.read_double("end_hour", p.cpu_hours.end_hour)),
    RULE("net_start_hour", s.read_double("net_start_hour", p.net_hours.start_hour)),
    RULE("net_end_hour", s.read_double("net_end_hour", p.net_hours.end_hour)),
    {"day_prefs", read_day},
    FIELD(read_bool, leave_apps_in_memory),
    FIELD(read_bool, confirm_before_connecting),
    FIELD(read_bool, hangup_if_dialed),
    FIELD(read_bool, dont_verify_images),
    RULE("work_buf_min_days", read_not_negative(s, "work_buf_min_days", p.work_buf_min_days)),
    RULE("work_buf_additional_days",
         read_not_negative(s, "work_buf_additional_days", p.work_buf_additional_days)),
    {"max_ncpus_pct", read_max_ncpus_pct},
    {"max_cpus", read_max_cpus},
    RULE("disk_interval", read_not_negative(s, "disk_interval", p.disk_interval)),
    {"cpu_scheduling_period_minutes", read_scheduling_period},
    FIELD(read_double, disk_max_used_gb),
    FIELD(read_double, disk_max_used_pct),
    FIELD(read_double, disk_min_free_gb),
    RULE("vm_max_used_pct",
         read_fraction_of_100(s, "vm_max_used_pct", p.vm_max_used_fraction, ZERO_IS_ZERO)),
    RULE("ram_max_used_busy_pct",
         read_fraction_of_100(s, "ram_max_used_busy_pct", p.ram_max_used_busy_fraction,
                              ZERO_MEANS_ALL)),
    RULE("ram_max_used_idle_pct",
         read_fraction_of_100(s, "ram_max_used_idle_pct", p.ram_max_used_idle_fraction,
                              ZERO_MEANS_ALL)),
    RULE("max_bytes_sec_up", read_not_negative(s, "max_bytes_sec_up", p.max_bytes_sec_up)),
    RULE("max_bytes_sec_down", read_not_negative(s, "max_bytes_sec_down", p.max_bytes_sec_down)),
    RULE("cpu_usage_limit", read_double_if(s, "cpu_usage_limit", p.cpu_usage_limit,
                                           [](double d) { return d > 0 && d <= 100; })),
    RULE("daily_xfer_limit_mb", read_double_if(s, "daily_xfer_limit_mb", p.daily_xfer_limit_mb,
                                               [](double d) { return d >= 0; })),
    {"daily_xfer_period_days", read_daily_xfer_period},
    FIELD(read_bool, network_wifi_only),
    FIELD(read_bool, host_specific),
};

#undef RULE
#undef FIELD

}  // namespace

// Dropping the days as well matters when defaults() runs on entering the matching venue: day
// windows read from the general part must not linger beside the venue's hours.
void WEEK_SCHEDULE::clear() {
    start_hour = 0;
    end_hour = 0;
    for (DAY_SCHEDULE& day : days) {
        day.present = false;
        day.start_hour = 0;
        day.end_hour = 0;
    }
}

// The flags stay at their defaults() values here, so run_if_user_active is true in a fresh object,
// whereas after parse() it is true only if the element says so.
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
    // Held as fractions, not percentages: 0.5 is what an element value of 50 would give.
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

// Overrides part of defaults(), so it has to run after it. run_gpu_if_user_active is not listed
// because its default is already false.
void GLOBAL_PREFS::reset_flags() {
    run_on_batteries = false;
    run_if_user_active = false;
    leave_apps_in_memory = false;
    confirm_before_connecting = false;
    hangup_if_dialed = false;
    dont_verify_images = false;
    network_wifi_only = true;
}

// Starts from a full reset, so nothing of an earlier read survives. Calling parse_override()
// directly instead layers the element over the current values, until a matching venue starts.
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
    static const XML_RULE_INDEX<GLOBAL_PREFS> fields(FIELD_RULES);
    VENUE_STATE venue;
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
        switch (venue.step(scanner.last_item, attributes, host_venue)) {
            case VENUE_STATE::MATCHING_VENUE_STARTS:
                // The venue's values now replace everything read before it.
                defaults();
                reset_flags();
                continue;
            case VENUE_STATE::MATCHING_VENUE_ENDS:
                return 0;  // the matching venue's values are final; what follows is not read
            case VENUE_STATE::PASSED_OVER:
                continue;
            case VENUE_STATE::FIELD:
                break;
        }
        if (!fields.read(scanner, *this))
            scanner.skip_element(SKIP_SILENTLY, "GLOBAL_PREFS::parse_override");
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
        scanner.skip_element(SKIP_REPORTED, "GLOBAL_PREFS::parse_day");
    }
    return ERR_XML_SYNTAX;
}
