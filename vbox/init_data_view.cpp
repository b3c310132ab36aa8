/*
 * Builds a small view of host facts from the client's init data: the full record is filled on the
 * heap, the fields the VM controller reads are copied out, and the record is freed on return.
 */
#include "vbox/init_data_view.h"

#include <memory>

#include "api/tavro_api.h"
#include "ipc/app_init_data.h"

INIT_DATA_VIEW read_init_data_view() {
    // The record is large (host description, preferences); keep it off the stack.
    std::unique_ptr<APP_INIT_DATA> init_data(new APP_INIT_DATA());
    tavro_copy_init_data(*init_data);
    INIT_DATA_VIEW view;
    view.using_sandbox = init_data->using_sandbox;
    view.project_dir = init_data->project_dir;
    view.slot = init_data->slot;
    view.major_version = init_data->major_version;
    view.minor_version = init_data->minor_version;
    view.release = init_data->release;
    view.vm_extensions_disabled = init_data->vm_extensions_disabled;
    view.p_features = init_data->host_info.p_features;
    return view;
}
