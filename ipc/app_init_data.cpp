#include "ipc/app_init_data.h"

#include <cstdarg>
#include <cstdio>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <type_traits>

#include "lib/error_numbers.h"
#include "lib/parse_helpers.h"
#include "lib/text_io.h"
#include "lib/wrapper_msg_prefix.h"
#include "lib/xml_scanner.h"

// Copies duplicate the record byte for byte, then give the copy its own project_preferences;
// that is only right while every other field is plain data.
static_assert(std::is_trivially_copyable<HOST_INFO>::value, "HOST_INFO must be plain data");
static_assert(std::is_trivially_copyable<PROXY_INFO>::value, "PROXY_INFO must be plain data");
static_assert(std::is_trivially_copyable<GLOBAL_PREFS>::value, "GLOBAL_PREFS must be plain data");
static_assert(!std::is_polymorphic<APP_INIT_DATA>::value, "APP_INIT_DATA must be plain data");

namespace {

// A diagnostic line on standard error behind the log line prefix.
__attribute__((format(printf, 1, 2))) void log_line(const char* format, ...) {
    char prefix[64];
    fprintf(stderr, "%s ", wrapper_msg_prefix(prefix, sizeof(prefix)));
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
}

char* duplicate(const char* text) {
    return text ? strdup(text) : nullptr;
}

// True for a tag that holds, or stands next to, a credential: text that follows or precedes it
// may be a piece of the secret.
bool is_credential_tag(const char* tag) {
    return strstr(tag, "authenticator") || strstr(tag, "passwd");
}

// The client escapes these two names once more than the other texts.
bool read_escaped_name(XML_SCANNER& scanner, const char* name, char (&field)[256]) {
    if (!scanner.read_text(name, field))
        return false;
    xml_unescape(field);
    return true;
}

#define FIELD(method, field) XML_FIELD_RULE(APP_INIT_DATA, method, field)

// The elements read by the typed readers. A malformed value is not taken: the loop skips the
// rest of its element and the field keeps its value.
const XML_RULE<APP_INIT_DATA> FIELD_RULES[] = {
    FIELD(read_int, major_version),
    FIELD(read_int, minor_version),
    FIELD(read_int, release),
    FIELD(read_int, app_version),
    FIELD(read_text, app_name),
    FIELD(read_text, symstore),
    FIELD(read_text, acct_mgr_url),
    FIELD(read_int, userid),
    FIELD(read_int, teamid),
    FIELD(read_int, hostid),
    {"user_name", [](XML_SCANNER& s,
                     APP_INIT_DATA& a) { return read_escaped_name(s, "user_name", a.user_name); }},
    {"team_name", [](XML_SCANNER& s,
                     APP_INIT_DATA& a) { return read_escaped_name(s, "team_name", a.team_name); }},
    FIELD(read_text, project_dir),
    FIELD(read_text, tavro_dir),
    FIELD(read_text, authenticator),
    FIELD(read_text, wu_name),
    FIELD(read_text, result_name),
    FIELD(read_int, shm_key),
    FIELD(read_int, slot),
    FIELD(read_int, client_pid),
    FIELD(read_double, user_total_credit),
    FIELD(read_double, user_expavg_credit),
    FIELD(read_double, host_total_credit),
    FIELD(read_double, host_expavg_credit),
    FIELD(read_double, resource_share_fraction),
    FIELD(read_double, rsc_fpops_est),
    FIELD(read_double, rsc_fpops_bound),
    FIELD(read_double, rsc_memory_bound),
    FIELD(read_double, rsc_disk_bound),
    FIELD(read_double, computation_deadline),
    FIELD(read_double, wu_cpu_time),
    FIELD(read_double, starting_elapsed_time),
    FIELD(read_bool, using_sandbox),
    FIELD(read_bool, vm_extensions_disabled),
    FIELD(read_double, checkpoint_period),
    FIELD(read_text, gpu_type),
    FIELD(read_int, gpu_device_num),
    FIELD(read_int, gpu_opencl_dev_index),
    FIELD(read_double, gpu_usage),
    FIELD(read_double, ncpus),
    FIELD(read_double, fraction_done_start),
    FIELD(read_double, fraction_done_end),
    FIELD(read_bool, vbox_window),
};

#undef FIELD

// Reports the text items found between the elements, one line each, withholding every one that
// may hold a piece of a credential: text that names a credential (a damaged start tag such as
// "authenticator>SECRET"), text that follows a credential's tag or a broken proxy element, and
// text that comes right before a credential's tag (the secret of a start tag that was lost).
// Since that last case shows only at the next item, each text is held until then.
class STRAY_TEXT_REPORT {
  public:
    // A text item read.
    void text(const char* item) {
        flush(HELD_TEXT_SHOWN);
        held = item;
        held_withheld = withhold_following || is_credential_tag(item);
        holding = true;
    }
    // A tag read: reports the text held before it; text after it is withheld if it may belong
    // to a credential.
    void tag(const char* item) {
        flush(is_credential_tag(item) ? HELD_TEXT_WITHHELD : HELD_TEXT_SHOWN);
        withhold_following = is_credential_tag(item);
    }
    // The proxy element broke: the text that follows may be the rest of a password.
    void broken_proxy() { withhold_following = true; }
    // The input ended or broke: what followed the held text is unknown.
    void end() { flush(HELD_TEXT_WITHHELD); }

  private:
    enum HELD_TEXT { HELD_TEXT_SHOWN, HELD_TEXT_WITHHELD };
    void flush(HELD_TEXT held_text) {
        if (!holding)
            return;
        holding = false;
        log_line("unexpected text in init_data.xml: %s\n",
                 held_text == HELD_TEXT_WITHHELD || held_withheld ? "[withheld]" : held.c_str());
    }

    std::string held;
    bool holding = false;
    bool held_withheld = false;
    bool withhold_following = false;
};

// A nested element of the root, read by its own record. `taken` := whether the current tag is
// one. Returns 0 (also when its failure is ignored), or the error that ends the parse.
// The preferences read before, when the parse is a re-read.
struct EARLIER_PREFERENCES {
    const char* text = nullptr;
    bool same = false;  // the element read was that very text
};

int read_nested_element(XML_SCANNER& scanner, APP_INIT_DATA& aid, STRAY_TEXT_REPORT& stray,
                        EARLIER_PREFERENCES& earlier, bool& taken) {
    taken = true;
    if (scanner.tag_is("project_preferences")) {
        char* preferences = nullptr;
        bool same = false;
        int retval = copy_raw_element(*scanner.source, "project_preferences", preferences,
                                      earlier.text, same);
        if (retval)
            return retval;
        free(aid.project_preferences);  // a second element replaces the first
        aid.project_preferences = preferences;
        earlier.same = same;
        return 0;
    }
    if (scanner.tag_is("global_preferences"))
        return aid.global_preferences.parse(scanner, "");
    if (scanner.tag_is("host_info")) {
        aid.host_info.parse(scanner);
        return 0;
    }
    if (scanner.tag_is("proxy_info")) {
        if (aid.proxy_info.parse(scanner))
            stray.broken_proxy();
        return 0;
    }
    taken = false;
    return 0;
}

// The defaults a parse starts from.
void start_parse(APP_INIT_DATA& aid) {
    free(aid.project_preferences);
    aid.project_preferences = nullptr;
    aid.clear();
    aid.fraction_done_start = 0;
    aid.fraction_done_end = 1;
}

// Reads the root element's contents up to "</app_init_data>".
int read_root_contents(XML_SCANNER& scanner, APP_INIT_DATA& aid, EARLIER_PREFERENCES& earlier) {
    static const XML_RULE_INDEX<APP_INIT_DATA> fields(FIELD_RULES);
    STRAY_TEXT_REPORT stray;
    while (!scanner.next_tag()) {
        if (!scanner.item_is_tag) {
            stray.text(scanner.last_item);
            continue;
        }
        stray.tag(scanner.last_item);
        if (scanner.tag_is("/app_init_data"))
            return 0;
        bool taken = false;
        int retval = read_nested_element(scanner, aid, stray, earlier, taken);
        if (retval)
            return retval;
        if (taken)
            continue;
        if (!fields.read(scanner, aid))
            scanner.skip_element(SKIP_SILENTLY, "parse_init_data_file");
    }
    stray.end();
    log_line("parse_init_data_file: no end tag\n");
    return ERR_XML_SYNTAX;
}

}  // namespace

APP_INIT_DATA::APP_INIT_DATA() : project_preferences(nullptr) {
    clear();
}

APP_INIT_DATA::~APP_INIT_DATA() {
    free(project_preferences);
}

APP_INIT_DATA::APP_INIT_DATA(const APP_INIT_DATA& other) {
    memcpy(static_cast<void*>(this), static_cast<const void*>(&other), sizeof(*this));
    project_preferences = duplicate(other.project_preferences);
}

APP_INIT_DATA& APP_INIT_DATA::operator=(const APP_INIT_DATA& other) {
    if (this == &other)
        return *this;
    char* preferences = duplicate(other.project_preferences);
    free(project_preferences);
    memcpy(static_cast<void*>(this), static_cast<const void*>(&other), sizeof(*this));
    project_preferences = preferences;
    return *this;
}

APP_INIT_DATA::APP_INIT_DATA(APP_INIT_DATA&& other) noexcept {
    memcpy(static_cast<void*>(this), static_cast<const void*>(&other), sizeof(*this));
    other.project_preferences = nullptr;
}

APP_INIT_DATA& APP_INIT_DATA::operator=(APP_INIT_DATA&& other) noexcept {
    if (this == &other)
        return *this;
    free(project_preferences);
    memcpy(static_cast<void*>(this), static_cast<const void*>(&other), sizeof(*this));
    other.project_preferences = nullptr;
    return *this;
}

void APP_INIT_DATA::copy_fields_from(const APP_INIT_DATA& other) {
    if (this == &other)
        return;
    free(project_preferences);
    memcpy(static_cast<void*>(this), static_cast<const void*>(&other), sizeof(*this));
    project_preferences = nullptr;
}

void APP_INIT_DATA::clear() {
    major_version = 0;
    minor_version = 0;
    release = 0;
    app_version = 0;
    app_name[0] = 0;
    symstore[0] = 0;
    acct_mgr_url[0] = 0;
    project_preferences = nullptr;
    userid = 0;
    teamid = 0;
    hostid = 0;
    user_name[0] = 0;
    team_name[0] = 0;
    project_dir[0] = 0;
    tavro_dir[0] = 0;
    wu_name[0] = 0;
    result_name[0] = 0;
    authenticator[0] = 0;
    slot = 0;
    client_pid = 0;
    user_total_credit = 0;
    user_expavg_credit = 0;
    host_total_credit = 0;
    host_expavg_credit = 0;
    resource_share_fraction = 0;
    host_info.clear();
    proxy_info.clear();
    global_preferences.clear();
    starting_elapsed_time = 0;
    using_sandbox = false;
    vm_extensions_disabled = false;
    rsc_fpops_est = 0;
    rsc_fpops_bound = 0;
    rsc_memory_bound = 0;
    rsc_disk_bound = 0;
    computation_deadline = 0;
    fraction_done_start = 0;
    fraction_done_end = 0;
    gpu_type[0] = 0;
    gpu_device_num = -1;
    gpu_opencl_dev_index = -1;
    gpu_usage = 0;
    ncpus = 0;
    vbox_window = false;
    checkpoint_period = 0;
    shm_key = 0;
    wu_cpu_time = 0;
}

int parse_init_data_file(FILE* f, APP_INIT_DATA& aid, const char* previous_preferences,
                         bool& preferences_unchanged) {
    preferences_unchanged = false;
    TEXT_IO io(f);
    XML_SCANNER scanner(&io);
    if (!scanner.expect_root("app_init_data")) {
        log_line("no start tag in app init data\n");
        return ERR_XML_SYNTAX;
    }
    start_parse(aid);
    EARLIER_PREFERENCES earlier;
    earlier.text = previous_preferences;
    int retval = read_root_contents(scanner, aid, earlier);
    preferences_unchanged = earlier.same;
    return retval;
}

int parse_init_data_file(FILE* f, APP_INIT_DATA& aid) {
    bool unchanged = false;
    return parse_init_data_file(f, aid, nullptr, unchanged);
}
