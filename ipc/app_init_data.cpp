#include "ipc/app_init_data.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <type_traits>

#include "lib/error_numbers.h"
#include "lib/parse_helpers.h"
#include "lib/text_io.h"
#include "lib/xml_scanner.h"

// Copies duplicate the record byte for byte, then give the copy its own project_preferences;
// that is only right while every other field is plain data.
static_assert(std::is_trivially_copyable<HOST_INFO>::value, "HOST_INFO must be plain data");
static_assert(std::is_trivially_copyable<PROXY_INFO>::value, "PROXY_INFO must be plain data");
static_assert(std::is_trivially_copyable<GLOBAL_PREFS>::value, "GLOBAL_PREFS must be plain data");
static_assert(!std::is_polymorphic<APP_INIT_DATA>::value, "APP_INIT_DATA must be plain data");

namespace {

char* duplicate(const char* text) {
    return text ? strdup(text) : nullptr;
}

// True for a tag that holds, or stands next to, a credential: text that follows it may be a
// piece of the secret.
bool is_credential_tag(const char* tag) {
    return strstr(tag, "authenticator") || strstr(tag, "passwd");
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

int parse_init_data_file(FILE* f, APP_INIT_DATA& aid) {
    TEXT_IO io(f);
    XML_SCANNER scanner(&io);
    if (!scanner.expect_root("app_init_data")) {
        fprintf(stderr, "no start tag in app init data\n");
        return ERR_XML_SYNTAX;
    }
    free(aid.project_preferences);
    aid.project_preferences = nullptr;
    aid.clear();
    aid.fraction_done_start = 0;
    aid.fraction_done_end = 1;

    // Set while stray text may be part of a credential (after a broken proxy element or next
    // to a credential tag); such text is reported without its contents.
    bool withhold_text = false;
    while (!scanner.next_tag()) {
        if (!scanner.item_is_tag) {
            fprintf(stderr, "unexpected text in init_data.xml: %s\n",
                    withhold_text ? "[withheld]" : scanner.last_item);
            continue;
        }
        withhold_text = is_credential_tag(scanner.last_item);
        if (scanner.tag_is("/app_init_data"))
            return 0;
        if (scanner.tag_is("project_preferences")) {
            char* preferences = nullptr;
            int retval = copy_raw_element(f, "project_preferences", preferences);
            if (retval)
                return retval;
            free(aid.project_preferences);  // a second element replaces the first
            aid.project_preferences = preferences;
            continue;
        }
        if (scanner.tag_is("global_preferences")) {
            int retval = aid.global_preferences.parse(scanner, "");
            if (retval)
                return retval;
            continue;
        }
        if (scanner.tag_is("host_info")) {
            aid.host_info.parse(scanner);
            continue;
        }
        if (scanner.tag_is("proxy_info")) {
            if (aid.proxy_info.parse(scanner))
                withhold_text = true;
            continue;
        }
        if (scanner.read_int("major_version", aid.major_version))
            continue;
        if (scanner.read_int("minor_version", aid.minor_version))
            continue;
        if (scanner.read_int("release", aid.release))
            continue;
        if (scanner.read_int("app_version", aid.app_version))
            continue;
        if (scanner.read_text("app_name", aid.app_name))
            continue;
        if (scanner.read_text("symstore", aid.symstore))
            continue;
        if (scanner.read_text("acct_mgr_url", aid.acct_mgr_url))
            continue;
        if (scanner.read_int("userid", aid.userid))
            continue;
        if (scanner.read_int("teamid", aid.teamid))
            continue;
        if (scanner.read_int("hostid", aid.hostid))
            continue;
        // The client escapes these two names once more than the other texts.
        if (scanner.read_text("user_name", aid.user_name)) {
            xml_unescape(aid.user_name);
            continue;
        }
        if (scanner.read_text("team_name", aid.team_name)) {
            xml_unescape(aid.team_name);
            continue;
        }
        if (scanner.read_text("project_dir", aid.project_dir))
            continue;
        if (scanner.read_text("tavro_dir", aid.tavro_dir))
            continue;
        if (scanner.read_text("authenticator", aid.authenticator))
            continue;
        if (scanner.read_text("wu_name", aid.wu_name))
            continue;
        if (scanner.read_text("result_name", aid.result_name))
            continue;
        if (scanner.read_int("shm_key", aid.shm_key))
            continue;
        if (scanner.read_int("slot", aid.slot))
            continue;
        if (scanner.read_int("client_pid", aid.client_pid))
            continue;
        if (scanner.read_double("user_total_credit", aid.user_total_credit))
            continue;
        if (scanner.read_double("user_expavg_credit", aid.user_expavg_credit))
            continue;
        if (scanner.read_double("host_total_credit", aid.host_total_credit))
            continue;
        if (scanner.read_double("host_expavg_credit", aid.host_expavg_credit))
            continue;
        if (scanner.read_double("resource_share_fraction", aid.resource_share_fraction)) {
            continue;
        }
        if (scanner.read_double("rsc_fpops_est", aid.rsc_fpops_est))
            continue;
        if (scanner.read_double("rsc_fpops_bound", aid.rsc_fpops_bound))
            continue;
        if (scanner.read_double("rsc_memory_bound", aid.rsc_memory_bound))
            continue;
        if (scanner.read_double("rsc_disk_bound", aid.rsc_disk_bound))
            continue;
        if (scanner.read_double("computation_deadline", aid.computation_deadline))
            continue;
        if (scanner.read_double("wu_cpu_time", aid.wu_cpu_time))
            continue;
        if (scanner.read_double("starting_elapsed_time", aid.starting_elapsed_time))
            continue;
        if (scanner.read_bool("using_sandbox", aid.using_sandbox))
            continue;
        if (scanner.read_bool("vm_extensions_disabled", aid.vm_extensions_disabled))
            continue;
        if (scanner.read_double("checkpoint_period", aid.checkpoint_period))
            continue;
        if (scanner.read_text("gpu_type", aid.gpu_type))
            continue;
        if (scanner.read_int("gpu_device_num", aid.gpu_device_num))
            continue;
        if (scanner.read_int("gpu_opencl_dev_index", aid.gpu_opencl_dev_index))
            continue;
        if (scanner.read_double("gpu_usage", aid.gpu_usage))
            continue;
        if (scanner.read_double("ncpus", aid.ncpus))
            continue;
        if (scanner.read_double("fraction_done_start", aid.fraction_done_start))
            continue;
        if (scanner.read_double("fraction_done_end", aid.fraction_done_end))
            continue;
        if (scanner.read_bool("vbox_window", aid.vbox_window))
            continue;
        scanner.skip_element(false, "parse_init_data_file");
    }
    fprintf(stderr, "parse_init_data_file: no end tag\n");
    return ERR_XML_SYNTAX;
}
