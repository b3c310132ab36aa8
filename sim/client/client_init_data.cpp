/*
 * Keeps one ordered table of the elements that init_data.xml may hold and turns it into the file's
 * text. The constructor formats each initial value into the values map, fill_in_slot and set
 * replace single entries, and text walks the table and writes each entry inside its section. The
 * map is keyed by bare element name and sorted by it, so the file's order comes from the table
 * alone. Values are checked and formatted when they are stored, so writing only has to escape and
 * wrap them. fill_in_slot overwrites four entries unconditionally, so settings for those must be
 * applied after it.
 */
#include "sim/client/client_init_data.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "sim/client/client_numbers.h"
#include "sim/client/client_result.h"

namespace {

// The values index SECTION_TAGS, so both lists must keep the same order. SECTION_TOP is the root
// itself, whose tag text() writes outside the loop.
enum SECTION { SECTION_TOP, SECTION_HOST, SECTION_PROXY, SECTION_PREFS };
const char* const SECTION_TAGS[] = {"app_init_data", "host_info", "proxy_info",
                                    "global_preferences"};

// The kind decides both which values format_value accepts and how put_element writes them.
enum KIND {
    KIND_INT,      // "%d"
    KIND_DECIMAL,  // "%f"
    KIND_BOOL,     // 0 or 1
    KIND_TEXT,     // as it is
    KIND_NAME,     // "<", "&" and bytes above 127 as entities
    KIND_ELEMENT,  // a whole element, verbatim
};

// One row of the table. The name must be unique over all sections, not just within its own,
// because the values map and find_element look it up without the section; two rows with one name
// would share a value.
struct ELEMENT {
    SECTION section;
    const char* name;
    KIND kind;
    // This must pass format_value for the row's kind. The constructor ignores the returned reason,
    // so an initial value that does not fit would leave an empty entry, and the element would
    // silently drop out of the file.
    const char* initial;  // before formatting: a decimal "300" is written "300.000000"
    size_t max_length;    // texts: the most characters the client's field holds
};

// The limit counts bytes without a terminating NUL.
constexpr size_t TEXT_MAX = 255;

// In the order the client writes them; a nested section's elements follow one another.
const ELEMENT ELEMENTS[] = {
    {SECTION_TOP, "major_version", KIND_INT, "0", 0},  // the constructor sets the version
    {SECTION_TOP, "minor_version", KIND_INT, "0", 0},
    {SECTION_TOP, "release", KIND_INT, "0", 0},
    {SECTION_TOP, "app_version", KIND_INT, "0", 0},
    {SECTION_TOP, "userid", KIND_INT, "0", 0},
    {SECTION_TOP, "teamid", KIND_INT, "0", 0},
    {SECTION_TOP, "hostid", KIND_INT, "0", 0},
    {SECTION_TOP, "app_name", KIND_TEXT, "vamorin", TEXT_MAX},
    {SECTION_TOP, "symstore", KIND_TEXT, "", TEXT_MAX},
    {SECTION_TOP, "acct_mgr_url", KIND_TEXT, "", TEXT_MAX},
    {SECTION_TOP, "project_preferences", KIND_ELEMENT, "", 0},
    {SECTION_TOP, "team_name", KIND_NAME, "", TEXT_MAX},
    {SECTION_TOP, "user_name", KIND_NAME, "", TEXT_MAX},
    {SECTION_TOP, "project_dir", KIND_TEXT, "", TEXT_MAX},
    {SECTION_TOP, "tavro_dir", KIND_TEXT, "", TEXT_MAX},
    {SECTION_TOP, "authenticator", KIND_TEXT, "", TEXT_MAX},
    {SECTION_TOP, "wu_name", KIND_TEXT, "sim_wu", TEXT_MAX},
    {SECTION_TOP, "result_name", KIND_TEXT, "sim_wu_0", TEXT_MAX},
    {SECTION_TOP, "shm_key", KIND_INT, "0", 0},
    {SECTION_TOP, "slot", KIND_INT, "0", 0},
    {SECTION_TOP, "client_pid", KIND_INT, "0", 0},
    {SECTION_TOP, "wu_cpu_time", KIND_DECIMAL, "0", 0},
    {SECTION_TOP, "starting_elapsed_time", KIND_DECIMAL, "0", 0},
    {SECTION_TOP, "using_sandbox", KIND_BOOL, "0", 0},
    {SECTION_TOP, "vm_extensions_disabled", KIND_BOOL, "0", 0},
    {SECTION_TOP, "user_total_credit", KIND_DECIMAL, "0", 0},
    {SECTION_TOP, "user_expavg_credit", KIND_DECIMAL, "0", 0},
    {SECTION_TOP, "host_total_credit", KIND_DECIMAL, "0", 0},
    {SECTION_TOP, "host_expavg_credit", KIND_DECIMAL, "0", 0},
    {SECTION_TOP, "resource_share_fraction", KIND_DECIMAL, "0", 0},
    {SECTION_TOP, "checkpoint_period", KIND_DECIMAL, "300", 0},
    {SECTION_TOP, "fraction_done_start", KIND_DECIMAL, "0", 0},
    {SECTION_TOP, "fraction_done_end", KIND_DECIMAL, "1", 0},
    {SECTION_TOP, "gpu_type", KIND_TEXT, "", 63},
    {SECTION_TOP, "gpu_device_num", KIND_INT, "-1", 0},
    {SECTION_TOP, "gpu_opencl_dev_index", KIND_INT, "-1", 0},
    {SECTION_TOP, "gpu_usage", KIND_DECIMAL, "0", 0},
    {SECTION_TOP, "ncpus", KIND_DECIMAL, "1", 0},
    {SECTION_TOP, "rsc_fpops_est", KIND_DECIMAL, "0", 0},
    {SECTION_TOP, "rsc_fpops_bound", KIND_DECIMAL, "0", 0},
    {SECTION_TOP, "rsc_memory_bound", KIND_DECIMAL, "0", 0},
    {SECTION_TOP, "rsc_disk_bound", KIND_DECIMAL, "0", 0},
    {SECTION_TOP, "computation_deadline", KIND_DECIMAL, "0", 0},
    {SECTION_TOP, "vbox_window", KIND_BOOL, "0", 0},

    {SECTION_HOST, "timezone", KIND_INT, "0", 0},
    {SECTION_HOST, "domain_name", KIND_TEXT, "", TEXT_MAX},
    {SECTION_HOST, "ip_addr", KIND_TEXT, "", TEXT_MAX},
    {SECTION_HOST, "host_cpid", KIND_TEXT, "", 63},
    {SECTION_HOST, "p_ncpus", KIND_INT, "0", 0},
    {SECTION_HOST, "p_vendor", KIND_TEXT, "", TEXT_MAX},
    {SECTION_HOST, "p_model", KIND_TEXT, "", TEXT_MAX},
    {SECTION_HOST, "p_features", KIND_TEXT, "", 1023},
    {SECTION_HOST, "p_fpops", KIND_DECIMAL, "0", 0},
    {SECTION_HOST, "p_iops", KIND_DECIMAL, "0", 0},
    {SECTION_HOST, "p_membw", KIND_DECIMAL, "0", 0},
    {SECTION_HOST, "p_calculated", KIND_DECIMAL, "0", 0},
    {SECTION_HOST, "p_vm_extensions_disabled", KIND_BOOL, "0", 0},
    {SECTION_HOST, "m_nbytes", KIND_DECIMAL, "0", 0},
    {SECTION_HOST, "m_cache", KIND_DECIMAL, "0", 0},
    {SECTION_HOST, "m_swap", KIND_DECIMAL, "0", 0},
    {SECTION_HOST, "d_total", KIND_DECIMAL, "0", 0},
    {SECTION_HOST, "d_free", KIND_DECIMAL, "0", 0},
    {SECTION_HOST, "os_name", KIND_TEXT, "", TEXT_MAX},
    {SECTION_HOST, "os_version", KIND_TEXT, "", TEXT_MAX},
    {SECTION_HOST, "virtualbox_version", KIND_TEXT, "", TEXT_MAX},

    {SECTION_PROXY, "use_http_proxy", KIND_BOOL, "0", 0},
    {SECTION_PROXY, "use_http_auth", KIND_BOOL, "0", 0},
    {SECTION_PROXY, "http_server_name", KIND_TEXT, "", TEXT_MAX},
    {SECTION_PROXY, "http_server_port", KIND_INT, "80", 0},
    {SECTION_PROXY, "http_user_name", KIND_TEXT, "", TEXT_MAX},
    {SECTION_PROXY, "http_user_passwd", KIND_TEXT, "", TEXT_MAX},
    {SECTION_PROXY, "use_socks_proxy", KIND_BOOL, "0", 0},
    {SECTION_PROXY, "socks_server_name", KIND_TEXT, "", TEXT_MAX},
    {SECTION_PROXY, "socks_server_port", KIND_INT, "80", 0},
    {SECTION_PROXY, "socks5_user_name", KIND_TEXT, "", TEXT_MAX},
    {SECTION_PROXY, "socks5_user_passwd", KIND_TEXT, "", TEXT_MAX},
    {SECTION_PROXY, "no_proxy", KIND_TEXT, "", TEXT_MAX},

    {SECTION_PREFS, "mod_time", KIND_DECIMAL, "0", 0},
    {SECTION_PREFS, "battery_charge_min_pct", KIND_DECIMAL, "90", 0},
    {SECTION_PREFS, "battery_max_temperature", KIND_DECIMAL, "40", 0},
    {SECTION_PREFS, "confirm_before_connecting", KIND_BOOL, "1", 0},
    {SECTION_PREFS, "cpu_scheduling_period_minutes", KIND_DECIMAL, "60", 0},
    {SECTION_PREFS, "start_hour", KIND_DECIMAL, "0", 0},
    {SECTION_PREFS, "end_hour", KIND_DECIMAL, "0", 0},
    {SECTION_PREFS, "cpu_usage_limit", KIND_DECIMAL, "100", 0},
    {SECTION_PREFS, "daily_xfer_limit_mb", KIND_DECIMAL, "0", 0},
    {SECTION_PREFS, "daily_xfer_period_days", KIND_INT, "0", 0},
    {SECTION_PREFS, "disk_interval", KIND_DECIMAL, "60", 0},
    {SECTION_PREFS, "disk_max_used_gb", KIND_DECIMAL, "0", 0},
    {SECTION_PREFS, "disk_max_used_pct", KIND_DECIMAL, "90", 0},
    {SECTION_PREFS, "disk_min_free_gb", KIND_DECIMAL, "0.1", 0},
    {SECTION_PREFS, "dont_verify_images", KIND_BOOL, "0", 0},
    {SECTION_PREFS, "hangup_if_dialed", KIND_BOOL, "0", 0},
    {SECTION_PREFS, "idle_time_to_run", KIND_DECIMAL, "3", 0},
    {SECTION_PREFS, "leave_apps_in_memory", KIND_BOOL, "0", 0},
    {SECTION_PREFS, "max_bytes_sec_down", KIND_DECIMAL, "0", 0},
    {SECTION_PREFS, "max_bytes_sec_up", KIND_DECIMAL, "0", 0},
    {SECTION_PREFS, "max_cpus", KIND_INT, "0", 0},
    {SECTION_PREFS, "max_ncpus_pct", KIND_DECIMAL, "0", 0},
    {SECTION_PREFS, "net_start_hour", KIND_DECIMAL, "0", 0},
    {SECTION_PREFS, "net_end_hour", KIND_DECIMAL, "0", 0},
    {SECTION_PREFS, "network_wifi_only", KIND_BOOL, "0", 0},
    {SECTION_PREFS, "ram_max_used_busy_pct", KIND_DECIMAL, "50", 0},
    {SECTION_PREFS, "ram_max_used_idle_pct", KIND_DECIMAL, "90", 0},
    {SECTION_PREFS, "run_gpu_if_user_active", KIND_BOOL, "0", 0},
    {SECTION_PREFS, "run_if_user_active", KIND_BOOL, "1", 0},
    {SECTION_PREFS, "run_on_batteries", KIND_BOOL, "0", 0},
    {SECTION_PREFS, "suspend_cpu_usage", KIND_DECIMAL, "25", 0},
    {SECTION_PREFS, "suspend_if_no_recent_input", KIND_DECIMAL, "0", 0},
    {SECTION_PREFS, "vm_max_used_pct", KIND_DECIMAL, "75", 0},
    {SECTION_PREFS, "work_buf_additional_days", KIND_DECIMAL, "0.5", 0},
    {SECTION_PREFS, "work_buf_min_days", KIND_DECIMAL, "0.1", 0},
    {SECTION_PREFS, "source_project", KIND_TEXT, "", TEXT_MAX},
    {SECTION_PREFS, "source_scheduler", KIND_TEXT, "", TEXT_MAX},
    {SECTION_PREFS, "host_specific", KIND_BOOL, "0", 0},
};

// Scans the table and returns a pointer into it, which stays valid for the whole run, or null for
// an unknown name. The match is exact, including case.
const ELEMENT* find_element(const std::string& name) {
    for (const ELEMENT& e : ELEMENTS) {
        if (name == e.name)
            return &e;
    }
    return nullptr;
}

// Accepts a decimal integer that fits an int and leaves `out` alone otherwise. Leading spaces and
// a plus sign pass, as strtoll skips them, but trailing characters do not: " 12" gives 12, "12 "
// is refused.
bool convert_int(const std::string& text, int& out) {
    if (text.empty())
        return false;
    char* end = nullptr;
    // strtoll sets errno on overflow but never clears it, so an old error would otherwise make a
    // good number fail.
    errno = 0;
    long long v = strtoll(text.c_str(), &end, 10);
    // When there are no digits at all, `end` stays at the start of the text, so "abc" is caught by
    // the test of *end. The int limits are tested on the long long, before the cast could change
    // the value.
    if (errno || *end || v < INT_MIN || v > INT_MAX)
        return false;
    out = static_cast<int>(v);
    return true;
}

// The text written for `value` of element `e` into `out`. Returns "" or why the value does not
// fit the element (`out` then untouched).
std::string format_value(const ELEMENT& e, const std::string& value, std::string& out) {
    switch (e.kind) {
        case KIND_INT: {
            int v = 0;
            if (!convert_int(value, v))
                return "'" + value + "' is not an integer";
            // Writing the converted number back normalises the text: "007" is stored as "7".
            out = std::to_string(v);
            return "";
        }
        case KIND_DECIMAL: {
            double v = 0;
            if (!convert_double(value, v))
                return "'" + value + "' is not a finite number";
            // The largest double takes 309 digits, a point and six decimals, plus a sign: 317
            // characters, which fits with room to spare. Six decimals are all that is kept, so
            // "0.1" becomes "0.100000" and "1e-9" becomes "0.000000".
            char buf[512];
            snprintf(buf, sizeof(buf), "%f", v);
            out = buf;
            return "";
        }
        case KIND_BOOL:
            if (value != "0" && value != "1")
                return "'" + value + "' is not 0 or 1";
            out = value;
            return "";
        case KIND_TEXT:
        case KIND_NAME:
            // The length is that of the raw value, before put_element escapes it: a user_name of
            // 255 "<" is accepted although it is written as 1020 characters.
            if (value.size() > e.max_length || value.find('\0') != std::string::npos)
                return "text longer than " + std::to_string(e.max_length) + " bytes";
            out = value;
            return "";
        case KIND_ELEMENT:
            // The element goes in without any check, so whoever sets it answers for its being well
            // formed.
            out = value;
            return "";
    }
    // Each kind returns inside the switch, so this is reached only if a new kind is added without
    // a case.
    return "unknown kind";
}

// One element on its line; empty texts and an empty element are left out.
void put_element(std::string& out, const ELEMENT& e, const std::string& value) {
    // Formatted numbers and booleans always have at least one character, so only texts and the
    // verbatim element can be dropped here.
    if (value.empty())
        return;
    if (e.kind == KIND_ELEMENT) {
        out += value;
        // The value is known not to be empty here, which back() requires. The added line end keeps
        // the next element on a line of its own.
        if (value.back() != '\n')
            out += '\n';
        return;
    }
    out += std::string("<") + e.name + ">";
    if (e.kind != KIND_NAME) {
        out += value;
    } else {
        // The loop variable must be unsigned: where char is signed, bytes above 127 would be
        // negative and miss the entity branch. Each byte is escaped separately, so a two-byte
        // UTF-8 character with bytes 195 and 169 becomes "&#195;&#169;". Input is read from
        // `value` and output goes to `out`, so the "&" of an entity is not escaped again.
        for (unsigned char c : value) {
            if (c == '<') {
                out += "&lt;";
            } else if (c == '&') {
                out += "&amp;";
            } else if (c > 127) {
                out += "&#" + std::to_string(c) + ";";
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += std::string("</") + e.name + ">\n";
}

}  // namespace

CLIENT_INIT_DATA::CLIENT_INIT_DATA() {
    // The subscript creates the entry even where the initial text is empty. That gives every table
    // row an entry, on which the at() in text() depends.
    for (const ELEMENT& e : ELEMENTS) format_value(e, e.initial, values[e.name]);
    values["major_version"] = std::to_string(CLIENT_MAJOR_VERSION);
    values["minor_version"] = std::to_string(CLIENT_MINOR_VERSION);
    values["release"] = std::to_string(CLIENT_RELEASE);
}

void CLIENT_INIT_DATA::fill_in_slot(const std::string& slot_dir, int client_pid) {
    // For "/var/slots/3" the parent is "/var/slots", the slot is 3 and project_dir becomes
    // "/var/slots/projects/sim". The path must have no trailing slash, or the name after the last
    // slash would be empty and the slot 0.
    size_t last_slash = slot_dir.find_last_of('/');
    std::string parent = slot_dir.substr(0, last_slash);
    // A slot directly under the root, such as "/3", leaves an empty parent.
    if (parent.empty())
        parent = "/";
    int slot = 0;
    // convert_int also accepts negative numbers, so a directory named "-3" needs the second test
    // to end up as slot 0.
    if (!convert_int(slot_dir.substr(last_slash + 1), slot) || slot < 0)
        slot = 0;
    values["tavro_dir"] = parent;
    // The root is special because "/" plus "/projects/sim" would give a double slash.
    values["project_dir"] = (parent == "/" ? "" : parent) + "/projects/sim";
    values["slot"] = std::to_string(slot);
    values["client_pid"] = std::to_string(client_pid);
}

int CLIENT_INIT_DATA::set(const std::string& assignment, int self_pid, std::string& error) {
    // Only the first "=" separates, so a value may contain more of them: "app_name=a=b" sets
    // app_name to "a=b". An empty value is allowed for texts, which then vanish from the file, but
    // is refused for numbers and booleans.
    size_t eq = assignment.find('=');
    if (eq == std::string::npos || eq == 0) {
        error = "expected NAME=VALUE, not '" + assignment + "'";
        return CLIENT_BAD_USAGE;
    }
    std::string name = assignment.substr(0, eq);
    std::string value = assignment.substr(eq + 1);
    const ELEMENT* e = find_element(name);
    if (!e) {
        error = "unknown init data field '" + name + "'";
        return CLIENT_BAD_USAGE;
    }
    // The word is replaced before formatting, so the pid passes through the same integer check as
    // a typed number.
    if (name == "client_pid" && value == "self")
        value = std::to_string(self_pid);
    std::string formatted;
    std::string reason = format_value(*e, value, formatted);
    if (!reason.empty()) {
        error = name + ": " + reason;
        return CLIENT_BAD_USAGE;
    }
    values[name] = formatted;
    return 0;
}

// Works on the stored text. An unknown name gives 0, the same as a stored "0", so a caller cannot
// tell the two apart.
int CLIENT_INIT_DATA::int_value(const char* name) const {
    auto it = values.find(name);
    return it == values.end() ? 0 : atoi(it->second.c_str());
}

std::string CLIENT_INIT_DATA::text() const {
    std::string out = "<app_init_data>\n";
    SECTION section = SECTION_TOP;
    // A section's tag is opened when the section changes and closed at the next change. Rows of
    // one section must therefore be adjacent, and top-level rows must come first: one placed after
    // a nested section would write a second opening "<app_init_data>".
    for (const ELEMENT& e : ELEMENTS) {
        if (e.section != section) {
            if (section != SECTION_TOP)
                out += std::string("</") + SECTION_TAGS[section] + ">\n";
            section = e.section;
            out += std::string("<") + SECTION_TAGS[section] + ">\n";
        }
        put_element(out, e, values.at(e.name));
    }
    // No later row closes the last section, so it is closed here, before the root.
    if (section != SECTION_TOP)
        out += std::string("</") + SECTION_TAGS[section] + ">\n";
    out += "</app_init_data>\n";
    return out;
}
