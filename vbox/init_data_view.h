#pragma once
// The few host facts from the client's init_data.xml that the VM controller reads. The driver makes
// them from the runtime's init data record and sets the controller's `init_data` at start-up and
// after each re-read; the defaults stand for a run without a client. Main thread only.
#include <string>

struct INIT_DATA_VIEW {
    bool using_sandbox = false;  // the client runs jobs under a separate account
    std::string project_dir;     // the project's directory on the host; empty
    int slot = 0;                // slot number, for log lines
    int major_version = 0;       // client version; all 0 without a client
    int minor_version = 0;
    int release = 0;
    bool vm_extensions_disabled = false;  // hardware virtualisation failed before on this host
    std::string p_features;               // host CPU feature words, lower case; empty: none known
};
