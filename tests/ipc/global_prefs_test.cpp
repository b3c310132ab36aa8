/*
 * Checks how the preferences element is turned into values, and which rules are applied on the
 * way: limits, defaults, flags that fall back to false, venues and per-day hours. The tests build
 * the XML from short bodies through two helpers, parse it into a preferences object and compare
 * fields. Where it matters how far the parse got, they also look at the item that follows in the
 * source. The last test bypasses the wrapping helper, since it needs texts that break off before
 * the closing tag.
 */
#include "ipc/global_prefs.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/error_numbers.h"
#include "tests/ipc/xml_source.h"
#include "tests/support/fake_clock.h"

namespace {

// Reads `body` as the contents of a "global_preferences" element for host venue `venue`.
int parse_prefs(const std::string& body, GLOBAL_PREFS& prefs, const char* venue = "",
                std::string* after = nullptr) {
    // The trailing element is a marker: seeing "after/" next means the parse consumed the whole
    // preferences element and nothing beyond it.
    XML_SOURCE source("<global_preferences>\n" + body + "</global_preferences>\n<after/>");
    source.open_element("global_preferences");
    int retval = prefs.parse(source.scanner, venue);
    // The source is local to this function, so the following item has to be fetched before
    // returning. Callers that do not care pass nothing.
    if (after)
        *after = source.next_item();
    return retval;
}

// "<element>value</element>" on a line of its own.
template <typename T>
std::string element_line(const std::string& element, T value) {
    // For a double, std::to_string writes six decimals. That is enough for the smallest value used
    // here, 0.00005, which becomes 0.000050; anything below 0.0000005 would be written as zero.
    return "<" + element + ">" + std::to_string(value) + "</" + element + ">\n";
}

// Each row sends one element and checks one field. Percentages for memory are stored as fractions,
// so 50 becomes 0.5. A RAM percentage of 0 becomes 1.0, while a virtual memory percentage of 0
// stays 0. A scheduling period of 0.00005 minutes counts as unset and becomes 60, but 0.5 is kept.
TEST(GlobalPrefs, ClampsAndRules) {
    struct CASE {
        const char* element;
        double value;
        // A pointer to member lets one loop check different fields. The element and field names
        // may differ, as with ram_max_used_busy_pct and ram_max_used_busy_fraction.
        double GLOBAL_PREFS::*field;
        double expected;
    };
    const CASE cases[] = {
        {"cpu_usage_limit", 50, &GLOBAL_PREFS::cpu_usage_limit, 50},
        {"cpu_usage_limit", 100, &GLOBAL_PREFS::cpu_usage_limit, 100},
        {"cpu_usage_limit", 0, &GLOBAL_PREFS::cpu_usage_limit, 100},  // ignored
        {"cpu_usage_limit", -5, &GLOBAL_PREFS::cpu_usage_limit, 100},
        {"cpu_usage_limit", 150, &GLOBAL_PREFS::cpu_usage_limit, 100},
        {"max_ncpus_pct", 250, &GLOBAL_PREFS::max_ncpus_pct, 100},
        {"max_ncpus_pct", -3, &GLOBAL_PREFS::max_ncpus_pct, 0},
        {"max_ncpus_pct", 37.5, &GLOBAL_PREFS::max_ncpus_pct, 37.5},
        {"ram_max_used_busy_pct", 0, &GLOBAL_PREFS::ram_max_used_busy_fraction, 1.0},
        {"ram_max_used_busy_pct", 50, &GLOBAL_PREFS::ram_max_used_busy_fraction, 0.5},
        {"ram_max_used_idle_pct", 0, &GLOBAL_PREFS::ram_max_used_idle_fraction, 1.0},
        {"ram_max_used_idle_pct", 95, &GLOBAL_PREFS::ram_max_used_idle_fraction, 0.95},
        {"vm_max_used_pct", 0, &GLOBAL_PREFS::vm_max_used_fraction, 0},
        {"vm_max_used_pct", 40, &GLOBAL_PREFS::vm_max_used_fraction, 0.4},
        {"cpu_scheduling_period_minutes", 0.00005, &GLOBAL_PREFS::cpu_scheduling_period_minutes,
         60},
        {"cpu_scheduling_period_minutes", 0.5, &GLOBAL_PREFS::cpu_scheduling_period_minutes, 0.5},
        {"disk_interval", -1, &GLOBAL_PREFS::disk_interval, 0},
        {"max_bytes_sec_down", -100, &GLOBAL_PREFS::max_bytes_sec_down, 0},
        {"max_bytes_sec_down", 125000, &GLOBAL_PREFS::max_bytes_sec_down, 125000},
        {"max_bytes_sec_up", -1, &GLOBAL_PREFS::max_bytes_sec_up, 0},
        {"work_buf_min_days", -2, &GLOBAL_PREFS::work_buf_min_days, 0},
        {"work_buf_additional_days", -2, &GLOBAL_PREFS::work_buf_additional_days, 0},
        {"daily_xfer_limit_mb", -1, &GLOBAL_PREFS::daily_xfer_limit_mb, 0},  // ignored
        {"daily_xfer_limit_mb", 0, &GLOBAL_PREFS::daily_xfer_limit_mb, 0},
        {"daily_xfer_limit_mb", 300, &GLOBAL_PREFS::daily_xfer_limit_mb, 300},
        {"disk_max_used_pct", 150, &GLOBAL_PREFS::disk_max_used_pct, 150},  // no rule
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(testing::Message() << c.element << " " << c.value);
        // Rows marked as ignored expect the default, so the object must be new for each row; a
        // reused one could show a value from the row before.
        GLOBAL_PREFS prefs;
        ASSERT_EQ(0, parse_prefs(element_line(c.element, c.value), prefs));
        EXPECT_DOUBLE_EQ(c.expected, prefs.*c.field);
    }
}

// Kept apart from the table above because a pointer to a double member cannot refer to an int. The
// values here are limited only from below: -4 becomes 0 and 6 stays 6.
TEST(GlobalPrefs, IntegerClamps) {
    struct CASE {
        const char* element;
        int value;
        int GLOBAL_PREFS::*field;
        int expected;
    };
    const CASE cases[] = {
        {"max_cpus", -4, &GLOBAL_PREFS::max_cpus, 0},
        {"max_cpus", 6, &GLOBAL_PREFS::max_cpus, 6},
        {"daily_xfer_period_days", -1, &GLOBAL_PREFS::daily_xfer_period_days, 0},
        {"daily_xfer_period_days", 30, &GLOBAL_PREFS::daily_xfer_period_days, 30},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(testing::Message() << c.element << " " << c.value);
        GLOBAL_PREFS prefs;
        ASSERT_EQ(0, parse_prefs(element_line(c.element, c.value), prefs));
        EXPECT_EQ(c.expected, prefs.*c.field);
    }
}

// A modification time ahead of the clock is replaced by the current time, and an earlier one is
// kept. The rows lie one day, 86400 seconds, on either side of the fake time.
TEST(GlobalPrefs, FutureModificationTimeBecomesNow) {
    // Declared before the table, which reads its time, and alive through the parses, which compare
    // against it.
    FAKE_CLOCK clock;
    struct CASE {
        double mod_time;
        double expected;
    };
    const CASE cases[] = {
        {clock.time + 86400, clock.time},
        {clock.time - 86400, clock.time - 86400},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.mod_time);
        GLOBAL_PREFS prefs;
        ASSERT_EQ(0, parse_prefs(element_line("mod_time", c.mod_time), prefs));
        EXPECT_DOUBLE_EQ(c.expected, prefs.mod_time);
    }
}

// A parse resets the flags first, so a flag that is true in a new object turns false unless the
// element sets it. Numeric preferences behave differently and keep their defaults when absent.
TEST(GlobalPrefs, FlagsAbsentFromTheElementAreFalse) {
    GLOBAL_PREFS prefs;
    EXPECT_TRUE(prefs.run_if_user_active);
    EXPECT_TRUE(prefs.confirm_before_connecting);
    ASSERT_EQ(0, parse_prefs("<source_project>p</source_project>\n<mod_time>5</mod_time>\n"
                             "<host_specific>1</host_specific>\n",
                             prefs));
    // The copy starts with the results of the first parse, so the second parse shows whether old
    // source fields and times are cleared.
    GLOBAL_PREFS again = prefs;
    ASSERT_EQ(0, parse_prefs("<run_on_batteries>1</run_on_batteries>\n", again));
    for (const GLOBAL_PREFS* p : {&prefs, &again}) {
        EXPECT_FALSE(p->run_if_user_active);
        EXPECT_FALSE(p->confirm_before_connecting);
        EXPECT_FALSE(p->leave_apps_in_memory);
        EXPECT_FALSE(p->hangup_if_dialed);
        EXPECT_FALSE(p->dont_verify_images);
        // The exception among the flags checked here: it is true when the element does not mention
        // it.
        EXPECT_TRUE(p->network_wifi_only);
        EXPECT_DOUBLE_EQ(100.0, p->cpu_usage_limit);  // the values keep their defaults
    }
    EXPECT_FALSE(prefs.run_on_batteries);
    // Only the second text sets this flag, so the two objects must differ here.
    EXPECT_TRUE(again.run_on_batteries);
    // The source fields, mod_time and host_specific do not outlive a parse either.
    EXPECT_STREQ("p", prefs.source_project);
    EXPECT_STREQ("", again.source_project);
    EXPECT_DOUBLE_EQ(0.0, again.mod_time);
    EXPECT_FALSE(again.host_specific);
}

// A venue whose name equals the host's replaces the general values rather than adding to them.
// With host venue "work", the general limit of 60 becomes 10, and run_if_user_active, set to 1
// before, falls back to false because the venue does not repeat it. A venue with another name is
// skipped and the parse carries on, so an upload limit of 9 after it is still read.
TEST(GlobalPrefs, OnlyTheMatchingVenueReplacesTheGeneralValues) {
    struct CASE {
        std::string body;
        const char* host_venue;
        double cpu_usage_limit;
        double max_bytes_sec_up;
        bool run_if_user_active;
        std::string after;  // the item after the parse: the matching venue stops it
    };
    // Both values differ from what a reset leaves, 100 and false, so a row can tell whether the
    // general part survived.
    const std::string general =
        "<cpu_usage_limit>60</cpu_usage_limit>\n<run_if_user_active>1</run_if_user_active>\n";
    const CASE cases[] = {
        {general + "<venue name=\"work\">\n<cpu_usage_limit>10</cpu_usage_limit>\n</venue>\n", "",
         60, 0, true, "after/"},
        // An unnamed venue matches the empty host venue: its values replace everything read
        // before it (back to the defaults and the reset flags), and reading stops after it.
        {general + "<venue>\n<cpu_usage_limit>20</cpu_usage_limit>\n</venue>\n"
                   "<max_bytes_sec_up>5</max_bytes_sec_up>\n",
         "", 20, 0, false, "max_bytes_sec_up"},
        {general + "<venue name=\"\">\n<max_bytes_sec_up>7</max_bytes_sec_up>\n</venue>\n", "", 100,
         7, false, "/global_preferences"},
        {general + "<venue name=\"work\">\n<cpu_usage_limit>10</cpu_usage_limit>\n</venue>\n",
         "work", 10, 0, false, "/global_preferences"},
        {general + "<venue name=\"home\">\n<cpu_usage_limit>10</cpu_usage_limit>\n</venue>\n"
                   "<max_bytes_sec_up>9</max_bytes_sec_up>\n",
         "work", 60, 9, true, "after/"},
        // Elements nested in a venue that is passed over are not read.
        {general + "<venue name=\"home\">\n<extra><cpu_usage_limit>1</cpu_usage_limit></extra>\n"
                   "</venue>\n",
         "", 60, 0, true, "after/"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.body + " venue '" + c.host_venue + "'");
        GLOBAL_PREFS prefs;
        std::string after;
        // The result is 0 whether the parse ends at the closing tag of the element or at the end
        // of the matching venue.
        ASSERT_EQ(0, parse_prefs(c.body, prefs, c.host_venue, &after));
        EXPECT_DOUBLE_EQ(c.cpu_usage_limit, prefs.cpu_usage_limit);
        EXPECT_DOUBLE_EQ(c.max_bytes_sec_up, prefs.max_bytes_sec_up);
        EXPECT_EQ(c.run_if_user_active, prefs.run_if_user_active);
        EXPECT_EQ(c.after, after);
    }
}

// Either hour alone is enough to mark a day as present, and the other hour is then 0: an end of 4
// without a start gives the window 0 to 4. The CPU and network windows of a day are marked
// independently. A day number outside 0 to 6, or none at all, discards the whole entry without an
// error.
TEST(GlobalPrefs, DayPrefs) {
    struct CASE {
        const char* body;
        int day;  // the day expected to be present, -1 for none
        bool cpu_present;
        double start, end;
        bool net_present;
        double net_start, net_end;
    };
    const CASE cases[] = {
        {"<day_prefs><day_of_week>3</day_of_week><start_hour>8</start_hour>"
         "<end_hour>17</end_hour></day_prefs>",
         3, true, 8, 17, false, 0, 0},
        {"<day_prefs><day_of_week>0</day_of_week><net_start_hour>1</net_start_hour>"
         "</day_prefs>",
         0, false, 0, 0, true, 1, 0},
        {"<day_prefs><day_of_week>6</day_of_week><end_hour>4</end_hour>"
         "<net_end_hour>5</net_end_hour></day_prefs>",
         6, true, 0, 4, true, 0, 5},
        {"<day_prefs><day_of_week>7</day_of_week><start_hour>8</start_hour></day_prefs>", -1, false,
         0, 0, false, 0, 0},
        {"<day_prefs><day_of_week>-1</day_of_week><start_hour>8</start_hour></day_prefs>", -1,
         false, 0, 0, false, 0, 0},
        {"<day_prefs><start_hour>8</start_hour></day_prefs>", -1, false, 0, 0, false, 0, 0},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.body);
        GLOBAL_PREFS prefs;
        std::string after;
        // The general window is separate from the days' and the parse goes on after the day.
        ASSERT_EQ(0, parse_prefs(std::string(c.body) + "\n<start_hour>2</start_hour>\n", prefs, "",
                                 &after));
        EXPECT_EQ("after/", after);
        EXPECT_DOUBLE_EQ(2.0, prefs.cpu_hours.start_hour);
        // Looks at all seven days, so that an entry stored under the wrong day is caught as well
        // as a missing one.
        for (int day = 0; day < 7; ++day) {
            SCOPED_TRACE(day);
            const DAY_SCHEDULE& cpu = prefs.cpu_hours.days[day];
            const DAY_SCHEDULE& net = prefs.net_hours.days[day];
            // With -1 for the day in the table this is false throughout, and the loop then
            // requires every day to be absent.
            bool expected_day = day == c.day;
            EXPECT_EQ(expected_day && c.cpu_present, cpu.present);
            EXPECT_EQ(expected_day && c.net_present, net.present);
            // For the other days only the presence flags are checked, not the hours.
            if (!expected_day)
                continue;
            EXPECT_DOUBLE_EQ(c.start, cpu.start_hour);
            EXPECT_DOUBLE_EQ(c.end, cpu.end_hour);
            EXPECT_DOUBLE_EQ(c.net_start, net.start_hour);
            EXPECT_DOUBLE_EQ(c.net_end, net.end_hour);
        }
    }
}

// An unknown element directly among the preferences is passed over in silence, while one inside a
// day entry is reported on stderr. In both cases reading continues, so the start hour after the
// unknown tag is still stored.
TEST(GlobalPrefs, ReportsUnknownTagsInsideDayPrefsOnly) {
    GLOBAL_PREFS prefs;
    // Nothing may leave the test between starting the capture and fetching its text, so the return
    // value is held in a variable and asserted afterwards.
    testing::internal::CaptureStderr();
    int retval = parse_prefs(
        "<unknown_pref>1</unknown_pref>\n<day_prefs><day_of_week>2</day_of_week>"
        "<color>red</color><start_hour>9</start_hour></day_prefs>\n",
        prefs);
    std::string messages = testing::internal::GetCapturedStderr();
    ASSERT_EQ(0, retval);
    // Comparing the complete output also proves that unknown_pref produced no message.
    EXPECT_EQ("Unrecognized XML tag '<color>' in GLOBAL_PREFS::parse_day; skipping\n", messages);
    EXPECT_TRUE(prefs.cpu_hours.days[2].present);
    EXPECT_DOUBLE_EQ(9.0, prefs.cpu_hours.days[2].start_hour);
}

// Running out of text gives an error, but fields read before that point stay set. The rows break
// off inside a tag, inside a day entry, inside a venue that does not match, and between elements.
TEST(GlobalPrefs, KeepsWhatWasReadFromATruncatedElement) {
    struct CASE {
        const char* xml;
        double cpu_usage_limit;
        double max_bytes_sec_down;
    };
    const CASE cases[] = {
        {"<global_preferences><cpu_usage_limit>40</cpu_usage_limit><max_bytes", 40, 0},
        {"<global_preferences><cpu_usage_limit>40</cpu_usage_limit><day_prefs>", 40, 0},
        {"<global_preferences><max_bytes_sec_down>9</max_bytes_sec_down><venue name=\"x\">", 100,
         9},
        // A malformed value leaves the field alone; the element is skipped and reading goes on.
        {"<global_preferences><cpu_usage_limit>4O</cpu_usage_limit>"
         "<max_bytes_sec_down>3</max_bytes_sec_down>",
         100, 3},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.xml);
        // Built directly from the text because the helper would append the closing tag that these
        // cases must lack.
        XML_SOURCE source(c.xml);
        source.open_element("global_preferences");
        GLOBAL_PREFS prefs;
        EXPECT_EQ(ERR_XML_SYNTAX, prefs.parse(source.scanner, ""));
        // In the row with the malformed limit, whose second character is a letter O, this is the
        // default of 100, and the download limit after it is still read as 3.
        EXPECT_DOUBLE_EQ(c.cpu_usage_limit, prefs.cpu_usage_limit);
        EXPECT_DOUBLE_EQ(c.max_bytes_sec_down, prefs.max_bytes_sec_down);
    }
}

}  // namespace
