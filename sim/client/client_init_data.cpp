#include "sim/client/client_init_data.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "ipc/app_init_data.h"
#include "lib/error_numbers.h"
#include "lib/util.h"
#include "sim/client/client_numbers.h"

namespace {

enum FIELD_KIND { FIELD_INT, FIELD_DOUBLE, FIELD_BOOL, FIELD_TEXT, FIELD_HEAP_TEXT };

struct FIELD {
    const char* name;
    FIELD_KIND kind;
    size_t size;                      // FIELD_TEXT: the array's size in bytes
    void* (*locate)(APP_INIT_DATA&);  // the field inside the record
};

#define INT_FIELD(path, name)                                                 \
    {                                                                         \
        name, FIELD_INT, 0, [](APP_INIT_DATA& a) -> void* { return &a.path; } \
    }
#define DOUBLE_FIELD(path, name)                                                 \
    {                                                                            \
        name, FIELD_DOUBLE, 0, [](APP_INIT_DATA& a) -> void* { return &a.path; } \
    }
#define BOOL_FIELD(path, name)                                                 \
    {                                                                          \
        name, FIELD_BOOL, 0, [](APP_INIT_DATA& a) -> void* { return &a.path; } \
    }
#define TEXT_FIELD(path, name)                                         \
    {                                                                  \
        name, FIELD_TEXT, sizeof(std::declval<APP_INIT_DATA&>().path), \
            [](APP_INIT_DATA& a) -> void* { return a.path; }           \
    }

const FIELD fields[] = {
    INT_FIELD(major_version, "major_version"),
    INT_FIELD(minor_version, "minor_version"),
    INT_FIELD(release, "release"),
    INT_FIELD(app_version, "app_version"),
    INT_FIELD(userid, "userid"),
    INT_FIELD(teamid, "teamid"),
    INT_FIELD(hostid, "hostid"),
    INT_FIELD(slot, "slot"),
    INT_FIELD(client_pid, "client_pid"),
    INT_FIELD(shm_key, "shm_key"),
    INT_FIELD(gpu_device_num, "gpu_device_num"),
    INT_FIELD(gpu_opencl_dev_index, "gpu_opencl_dev_index"),
    TEXT_FIELD(app_name, "app_name"),
    TEXT_FIELD(symstore, "symstore"),
    TEXT_FIELD(acct_mgr_url, "acct_mgr_url"),
    TEXT_FIELD(user_name, "user_name"),
    TEXT_FIELD(team_name, "team_name"),
    TEXT_FIELD(project_dir, "project_dir"),
    TEXT_FIELD(tavro_dir, "tavro_dir"),
    TEXT_FIELD(authenticator, "authenticator"),
    TEXT_FIELD(wu_name, "wu_name"),
    TEXT_FIELD(result_name, "result_name"),
    TEXT_FIELD(gpu_type, "gpu_type"),
    {"project_preferences", FIELD_HEAP_TEXT, 0,
     [](APP_INIT_DATA& a) -> void* { return &a.project_preferences; }},
    DOUBLE_FIELD(user_total_credit, "user_total_credit"),
    DOUBLE_FIELD(user_expavg_credit, "user_expavg_credit"),
    DOUBLE_FIELD(host_total_credit, "host_total_credit"),
    DOUBLE_FIELD(host_expavg_credit, "host_expavg_credit"),
    DOUBLE_FIELD(resource_share_fraction, "resource_share_fraction"),
    DOUBLE_FIELD(starting_elapsed_time, "starting_elapsed_time"),
    DOUBLE_FIELD(rsc_fpops_est, "rsc_fpops_est"),
    DOUBLE_FIELD(rsc_fpops_bound, "rsc_fpops_bound"),
    DOUBLE_FIELD(rsc_memory_bound, "rsc_memory_bound"),
    DOUBLE_FIELD(rsc_disk_bound, "rsc_disk_bound"),
    DOUBLE_FIELD(computation_deadline, "computation_deadline"),
    DOUBLE_FIELD(fraction_done_start, "fraction_done_start"),
    DOUBLE_FIELD(fraction_done_end, "fraction_done_end"),
    DOUBLE_FIELD(gpu_usage, "gpu_usage"),
    DOUBLE_FIELD(ncpus, "ncpus"),
    DOUBLE_FIELD(checkpoint_period, "checkpoint_period"),
    DOUBLE_FIELD(wu_cpu_time, "wu_cpu_time"),
    BOOL_FIELD(using_sandbox, "using_sandbox"),
    BOOL_FIELD(vm_extensions_disabled, "vm_extensions_disabled"),
    BOOL_FIELD(vbox_window, "vbox_window"),
    DOUBLE_FIELD(global_preferences.cpu_usage_limit, "cpu_usage_limit"),
    DOUBLE_FIELD(global_preferences.max_bytes_sec_up, "max_bytes_sec_up"),
    DOUBLE_FIELD(global_preferences.max_bytes_sec_down, "max_bytes_sec_down"),
    DOUBLE_FIELD(global_preferences.max_ncpus_pct, "max_ncpus_pct"),
    INT_FIELD(global_preferences.max_cpus, "max_cpus"),
    INT_FIELD(host_info.p_ncpus, "p_ncpus"),
    TEXT_FIELD(host_info.p_features, "p_features"),
    TEXT_FIELD(host_info.p_vendor, "p_vendor"),
    TEXT_FIELD(host_info.p_model, "p_model"),
    TEXT_FIELD(host_info.os_name, "os_name"),
    TEXT_FIELD(host_info.os_version, "os_version"),
    DOUBLE_FIELD(host_info.m_nbytes, "m_nbytes"),
};

bool convert_int(const std::string& text, int& out) {
    if (text.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    long long v = strtoll(text.c_str(), &end, 10);
    if (errno || *end || v < INT_MIN || v > INT_MAX)
        return false;
    out = static_cast<int>(v);
    return true;
}

}  // namespace

void default_init_data(APP_INIT_DATA& aid, const std::string& slot_dir, int client_pid) {
    free(aid.project_preferences);
    aid.project_preferences = nullptr;
    aid.clear();
    std::string parent = slot_dir.substr(0, slot_dir.find_last_of('/'));
    if (parent.empty())
        parent = "/";
    std::string base = slot_dir.substr(slot_dir.find_last_of('/') + 1);
    copy_bounded(aid.app_name, "vamorin", sizeof(aid.app_name));
    copy_bounded(aid.wu_name, "sim_wu", sizeof(aid.wu_name));
    copy_bounded(aid.result_name, "sim_wu_0", sizeof(aid.result_name));
    copy_bounded(aid.tavro_dir, parent.c_str(), sizeof(aid.tavro_dir));
    copy_bounded(aid.project_dir, (parent + "/projects/sim").c_str(), sizeof(aid.project_dir));
    int slot = 0;
    aid.slot = convert_int(base, slot) && slot >= 0 ? slot : 0;
    aid.client_pid = client_pid;
    aid.checkpoint_period = 300;
    aid.ncpus = 1;
    aid.fraction_done_end = 1;
}

int set_init_data_field(APP_INIT_DATA& aid, const std::string& assignment, int self_pid,
                        std::string& error) {
    size_t eq = assignment.find('=');
    if (eq == std::string::npos || eq == 0) {
        error = "expected NAME=VALUE, not '" + assignment + "'";
        return ERR_INVALID_PARAM;
    }
    std::string name = assignment.substr(0, eq);
    std::string value = assignment.substr(eq + 1);
    for (const FIELD& f : fields) {
        if (name != f.name)
            continue;
        void* where = f.locate(aid);
        switch (f.kind) {
            case FIELD_INT: {
                int v = 0;
                if (name == "client_pid" && value == "self") {
                    v = self_pid;
                } else if (!convert_int(value, v)) {
                    error = name + ": '" + value + "' is not an integer";
                    return ERR_INVALID_PARAM;
                }
                *static_cast<int*>(where) = v;
                return 0;
            }
            case FIELD_DOUBLE: {
                double v = 0;
                if (!convert_double(value, v)) {
                    error = name + ": '" + value + "' is not a finite number";
                    return ERR_INVALID_PARAM;
                }
                *static_cast<double*>(where) = v;
                return 0;
            }
            case FIELD_BOOL:
                if (value != "0" && value != "1") {
                    error = name + ": '" + value + "' is not 0 or 1";
                    return ERR_INVALID_PARAM;
                }
                *static_cast<bool*>(where) = value == "1";
                return 0;
            case FIELD_TEXT:
                if (value.size() >= f.size || value.find('\0') != std::string::npos) {
                    error = name + ": text longer than " + std::to_string(f.size - 1) + " bytes";
                    return ERR_INVALID_PARAM;
                }
                copy_bounded(static_cast<char*>(where), value.c_str(), f.size);
                return 0;
            case FIELD_HEAP_TEXT: {
                char** text = static_cast<char**>(where);
                free(*text);
                *text = value.empty() ? nullptr : strdup(value.c_str());
                return 0;
            }
        }
    }
    error = "unknown init data field '" + name + "'";
    return ERR_INVALID_PARAM;
}
