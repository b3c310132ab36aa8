#pragma once
// The init data the client stand-in hands to the job: its defaults for a slot, and the
// "NAME=VALUE" settings of the command line and of re-read steps. Main thread only.
#include <string>

struct APP_INIT_DATA;

// Clears `aid` (releasing its project preferences) and fills in what a client gives every job:
// app_name "vamorin", wu_name "sim_wu", result_name "sim_wu_0", tavro_dir the slot's parent,
// project_dir that parent plus "/projects/sim", slot the number that the slot directory's name
// is (0 otherwise), client_pid `client_pid`, checkpoint_period 300, ncpus 1, fraction_done_end
// 1. `slot_dir` is absolute.
void default_init_data(APP_INIT_DATA& aid, const std::string& slot_dir, int client_pid);

// Applies one "NAME=VALUE" setting. NAME is a field of the init data, a preference
// (cpu_usage_limit, max_bytes_sec_up, max_bytes_sec_down, max_ncpus_pct, max_cpus) or a host
// field (p_ncpus, p_features, p_vendor, p_model, os_name, os_version, m_nbytes). Integers and
// decimals must convert whole (decimals finite), booleans are 0 or 1, texts must fit their
// field; client_pid also takes "self" for `self_pid`. Returns 0, or ERR_INVALID_PARAM with the
// reason in `error` (`aid` untouched).
int set_init_data_field(APP_INIT_DATA& aid, const std::string& assignment, int self_pid,
                        std::string& error);
