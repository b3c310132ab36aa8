// Checkpoints as VirtualBox snapshots: take one, prune to the current one, roll back to it.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "lib/error_numbers.h"
#include "lib/vbox_log.h"
#include "vbox/vbox_machine.h"

std::vector<std::string> snapshots_to_delete(const std::string& listing, SNAPSHOT_SET which) {
    std::vector<std::string> uuids;
    // A line feed in front makes the first line look like every other one.
    std::string text = " \n" + listing;
    size_t end = text.rfind('\n');  // text after the last line feed is not a complete line
    while (end != std::string::npos && end > 0) {
        size_t start = text.rfind('\n', end - 1);
        if (start == std::string::npos)
            break;
        std::string line = text.substr(start + 1, end - start - 1);
        end = start;
        if (line.find("does not have any snapshots") != std::string::npos)
            break;
        if (which == SNAPSHOTS_BUT_CURRENT && line.find('*') != std::string::npos)
            continue;
        size_t at = line.find("(UUID: ");
        if (at == std::string::npos)
            continue;
        at += strlen("(UUID: ");
        size_t close = line.find(')', at);
        uuids.push_back(line.substr(at, close == std::string::npos ? close : close - at));
    }
    return uuids;
}

int VBOX_MACHINE::take_checkpoint_snapshot(double elapsed_seconds) {
    vbox_log("Creating new snapshot for VM.\n");
    // A pause or resume that hung leaves the machine beyond our control; other failures of
    // theirs do not stop the checkpoint.
    int retval = pause();
    if (retval == ERR_TIMEOUT)
        return retval;
    // Whole seconds, the fraction dropped (toward zero). Printed from the double itself so that no
    // elapsed time, however odd, has to fit an integer type.
    char seconds[400];
    snprintf(seconds, sizeof(seconds), "%.0f", std::trunc(elapsed_seconds) + 0.0);
    retval = vbm_run(vbm_command("snapshot %q take tavro_%n", {command_target, seconds}),
                     "create new snapshot", VBM_ALL);
    if (retval)
        return retval;
    retval = resume();
    if (retval == ERR_TIMEOUT)
        return retval;
    poll_state(STATE_CHANGES_UNLOGGED);
    retval = delete_snapshots(SNAPSHOTS_BUT_CURRENT);
    if (retval)
        return retval;
    vbox_log("Checkpoint completed.\n");
    return 0;
}

int VBOX_MACHINE::delete_snapshots(SNAPSHOT_SET which) {
    unsigned options = which == SNAPSHOTS_AND_CURRENT ? unsigned{VBM_LOG_TRACE}
                                                      : unsigned{VBM_LOG_TRACE | VBM_LOG_ERROR};
    std::string command = vbm_command("snapshot %q list ", {command_target});
    std::string output;
    int retval = vbm_popen(command, output, "enumerate snapshot(s)", options);
    if (retval)
        return retval;
    for (const std::string& uuid : snapshots_to_delete(output, which)) {
        vbox_log("Deleting stale snapshot.\n");
        retval = vbm_run(vbm_command("snapshot %q delete %q ", {command_target, uuid}),
                         "delete stale snapshot", options);
        if (retval)
            return retval;
    }
    return 0;
}

int VBOX_MACHINE::restore_checkpoint_snapshot() {
    vbox_log("Restore from previously saved snapshot.\n");
    int retval = vbm_run(vbm_command("snapshot %q restorecurrent ", {command_target}),
                         "restore current snapshot", VBM_LOG_ERROR | VBM_LOG_TRACE);
    if (retval == 0)
        vbox_log("Restore completed.\n");
    return retval;
}
