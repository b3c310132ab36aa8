#pragma once
// The hand-over of host facts to the controller: the driver keeps the one copy of the init data
// that it uses, and after taking it from the runtime (at start-up and after each re-read) sets the
// controller's `init_data` from it. Main thread.
#include "vbox/init_data_view.h"

struct APP_INIT_DATA;

// The controller's view of `aid`.
INIT_DATA_VIEW make_init_data_view(const APP_INIT_DATA& aid);
