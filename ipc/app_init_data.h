#pragma once
// The job's init data: what the TAVRO client writes into init_data.xml in the slot directory
// before it starts the job (who and where the job is, what it may use, the volunteer's
// preferences, the proxy settings and the host description). The client runtime reads the file
// at start-up and on a re-read request and keeps one copy; the driver keeps another. Main
// thread only; the two copies are separate records.
//
// authenticator is the volunteer's account credential for the project: it is never written to
// a log line or a message (the writer of init_data.xml is the one place it goes).
#include <cstdio>

#include "ipc/global_prefs.h"
#include "ipc/host_info.h"
#include "ipc/proxy_info.h"

struct APP_INIT_DATA {
    int major_version;  // client version; default 0
    int minor_version;
    int release;
    int app_version;  // version number of the application
    char app_name[256];
    char symstore[256];
    char acct_mgr_url[256];
    // The whole "project_preferences" element, start and end tags included, as a malloc'ed
    // string owned by the record (free() it); nullptr when the file had none.
    char* project_preferences;
    int userid;
    int teamid;
    int hostid;
    char user_name[256];
    char team_name[256];
    char project_dir[256];
    char tavro_dir[256];  // the client's data directory
    char wu_name[256];
    char result_name[256];
    char authenticator[256];  // a credential: never logged
    int slot;                 // slot number
    int client_pid;
    double user_total_credit;
    double user_expavg_credit;
    double host_total_credit;
    double host_expavg_credit;
    double resource_share_fraction;
    HOST_INFO host_info;
    PROXY_INFO proxy_info;
    GLOBAL_PREFS global_preferences;
    double starting_elapsed_time;  // seconds accumulated before this run
    bool using_sandbox;            // the client runs jobs under a separate account
    bool vm_extensions_disabled;   // the client has seen VT-x/AMD-V fail on this host
    double rsc_fpops_est;
    double rsc_fpops_bound;
    double rsc_memory_bound;      // bytes
    double rsc_disk_bound;        // bytes
    double computation_deadline;  // seconds since the epoch
    double fraction_done_start;   // the progress range this job maps its own progress into
    double fraction_done_end;     // 0 after clear(), 1 when a parse starts
    char gpu_type[64];            // empty for a CPU job
    int gpu_device_num;           // default -1
    int gpu_opencl_dev_index;     // default -1
    double gpu_usage;
    double ncpus;              // CPUs the job may use
    bool vbox_window;          // the volunteer wants the VM's console shown
    double checkpoint_period;  // seconds between checkpoints
    int shm_key;               // System V key of the client's segment
    double wu_cpu_time;        // CPU seconds accumulated before this run

    APP_INIT_DATA();   // project_preferences nullptr, then clear()
    ~APP_INIT_DATA();  // frees project_preferences
    // Copies every field, the nested records whole, and duplicates project_preferences.
    APP_INIT_DATA(const APP_INIT_DATA& other);
    APP_INIT_DATA& operator=(const APP_INIT_DATA& other);  // self-assignment does nothing
    // Take every field, project_preferences included, without duplicating it; `other` is left
    // with project_preferences nullptr (its other fields as they were). For replacing a record
    // with one read into a scratch record.
    APP_INIT_DATA(APP_INIT_DATA&& other) noexcept;
    APP_INIT_DATA& operator=(APP_INIT_DATA&& other) noexcept;
    // Copies every field except project_preferences, which this record releases and leaves
    // nullptr: for a copy kept by a reader that never looks at the project's preferences, so
    // that they are held once however large they are. Copying from itself does nothing.
    void copy_fields_from(const APP_INIT_DATA& other);

    // Resets every field to the defaults above and the nested records through their own
    // clear(). Sets project_preferences to nullptr WITHOUT freeing it: free it first.
    void clear();
};

// Fills `aid` from init_data.xml, opened for reading by the caller (who closes it). The parse
// frees project_preferences and clears the record first, so values set before are lost; then
// fraction_done_end is 1. Elements may come in any order; unknown ones are skipped.
// Returns:
//   0 at "</app_init_data>";
//   ERR_XML_SYNTAX when the first tag (after an optional XML declaration) is not
//     "app_init_data" ("no start tag in app init data" on standard error; record untouched),
//     when the file breaks or ends early ("parse_init_data_file: no end tag"; the record keeps
//     the defaults plus what was read), when project_preferences has no end tag (no message),
//     or with the result of a broken global_preferences element;
//   ERR_MALLOC when the project preferences cannot be stored.
// A text item outside any element is reported with "unexpected text in init_data.xml: %s" and
// ignored. Text that may belong to a credential is reported as "[withheld]": text naming a
// credential's element, text right after a credential's tag or a broken proxy element, text
// right before a credential's tag, and text after which the file ends or breaks.
int parse_init_data_file(FILE* f, APP_INIT_DATA& aid);
// Same, for a re-read: when the project_preferences element is the very text of
// `previous_preferences` (the record read before), `aid` gets none and `preferences_unchanged`
// is set, so that the caller keeps the one it has; the text is then held once while it is read.
int parse_init_data_file(FILE* f, APP_INIT_DATA& aid, const char* previous_preferences,
                         bool& preferences_unchanged);
