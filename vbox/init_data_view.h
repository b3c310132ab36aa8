#pragma once
// The few init-data items the VM controller reads, taken from the client runtime's copy of
// init_data.xml each time they are needed (the runtime re-reads the file on preference changes).
// Main thread only.
#include <string>

struct INIT_DATA_VIEW {
    bool using_sandbox = false;  // the client runs jobs under a separate account
    std::string project_dir;     // the project's directory on the host
    int slot = 0;                // slot number, for log lines
    int major_version = 0;       // client version; all 0 without a client
    int minor_version = 0;
    int release = 0;
    bool vm_extensions_disabled = false;  // hardware virtualisation failed before on this host
    std::string p_features;               // host CPU feature words, lower case
};

// The runtime's current init data (defaults when it has none).
INIT_DATA_VIEW read_init_data_view();
