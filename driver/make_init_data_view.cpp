#include "driver/make_init_data_view.h"

#include "ipc/app_init_data.h"

INIT_DATA_VIEW make_init_data_view(const APP_INIT_DATA& aid) {
    INIT_DATA_VIEW view;
    view.using_sandbox = aid.using_sandbox;
    view.project_dir = aid.project_dir;
    view.slot = aid.slot;
    view.major_version = aid.major_version;
    view.minor_version = aid.minor_version;
    view.release = aid.release;
    view.vm_extensions_disabled = aid.vm_extensions_disabled;
    view.p_features = aid.host_info.p_features;
    return view;
}
