// vamorin: runs one VirtualBox machine as one job of the TAVRO client. The client starts it in
// the job's slot directory; see driver/start.h for the start and driver/monitor.h for the loop.
#include <cstdio>

#include "driver/command_line.h"
#include "driver/driver_state.h"
#include "driver/job_runtime.h"
#include "driver/monitor.h"
#include "driver/start.h"
#include "ipc/app_init_data.h"
#include "vbox/vbox_machine.h"

int main(int argc, char** argv) {
    DRIVER_STATE state;
    VBOX_MACHINE vm;
    // The driver reads the runtime's own record and keeps no copy, so the project preferences
    // (megabytes at times) are held once; the runtime changes it when it rereads init_data.xml.
    const APP_INIT_DATA& aid = current_job_runtime().init_data();
    COMMAND_LINE options;
    parse_command_line(argc, argv, options);
    if (print_requested_information(options, stdout))
        return 0;
    start_runtime(options, state, vm);
    // Only now does standard error go to stderr.txt, where the project's admin looks.
    log_command_line_notes(options);
    int retval = start_job(state, vm, aid);
    if (retval)
        return retval;
    run_monitoring_loop(state, vm, aid);
}
