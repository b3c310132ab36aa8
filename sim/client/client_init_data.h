#pragma once
// The init_data.xml that the client stand-in hands to the job: the stand-in's own table of the
// file's elements with their values, filled in for a slot, changed by the "NAME=VALUE" settings
// of the command line and of re-read steps, and written in the layout the client uses. Main
// thread only.
//
// The layout: the root "app_init_data" with one element per line, integers "%d", decimals "%f",
// booleans 0 or 1, texts as they are except user_name and team_name, whose "<", "&" and bytes
// above 127 are written as entities; empty texts left out; project_preferences, when set, a
// whole element written verbatim; then the nested "host_info", "proxy_info" and
// "global_preferences" elements in the same form.
#include <map>
#include <string>

// The client version written as major_version, minor_version and release: a current client,
// so that the job gives no advice to upgrade it.
constexpr int CLIENT_MAJOR_VERSION = 8;
constexpr int CLIENT_MINOR_VERSION = 2;
constexpr int CLIENT_RELEASE = 0;

struct CLIENT_INIT_DATA {
    // Element name -> the text written between its tags (for texts before any escaping).
    // Every element of the stand-in's table has an entry.
    std::map<std::string, std::string> values;

    // Every element at the value the stand-in writes when nothing sets it (see the README).
    CLIENT_INIT_DATA();

    // What a client gives every job in `slot_dir` (absolute): tavro_dir the slot's parent,
    // project_dir that parent plus "/projects/sim", slot the number that the slot directory's
    // name is (0 otherwise), client_pid `client_pid`.
    void fill_in_slot(const std::string& slot_dir, int client_pid);

    // Applies one "NAME=VALUE" setting; NAME is any element of the table. Integers and decimals
    // must convert whole (decimals finite), booleans are 0 or 1, texts must fit the client's
    // field for them; client_pid also takes "self" for `self_pid`. Returns 0, or
    // CLIENT_BAD_USAGE with the reason in `error` (the values untouched).
    int set(const std::string& assignment, int self_pid, std::string& error);

    // The value of an integer element, such as shm_key.
    int int_value(const char* name) const;

    // The whole file.
    std::string text() const;
};
