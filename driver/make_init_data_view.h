#pragma once
// The hand-over of host facts to the controller: the driver reads the runtime's init data record
// in place and keeps no copy of it; at start-up and after each re-read it sets the controller's
// `init_data` from that record. Main thread.
#include "vbox/init_data_view.h"

struct APP_INIT_DATA;

// The controller's view of `aid`.
INIT_DATA_VIEW make_init_data_view(const APP_INIT_DATA& aid);
