#pragma once
// The job driver's run state: what main keeps for the whole run and the start sequence, the
// monitoring loop, the checkpoint file and the guest side channels share. Times are seconds.
// Main thread only.
#include "driver/guest_file_notes.h"

struct DRIVER_STATE {
    // Job time over all runs, counted only while neither the client nor the VM is suspended;
    // carried across restarts in vbox_checkpoint.txt.
    double elapsed_time = 0;
    double trickle_period = 0;     // from --trickle; 0 or less: no periodic trickles
    double current_cpu_time = 0;   // the VM's CPU time plus starting_cpu_time
    double starting_cpu_time = 0;  // CPU time of earlier runs, from the checkpoint file
    // Origin of the checkpoint interval and the checkpoint CPU time reported to the client: the
    // CPU time read at start, then elapsed_time at each checkpoint.
    double last_checkpoint_mark = 0;
    double fraction_done = 0;       // 0..1
    double checkpoint_offset = 0;   // 0..599, added to the first checkpoint interval only
    double last_status_report = 0;  // elapsed_time at the last block of status lines
    double bytes_sent = 0;          // the VM's network traffic totals, bytes
    double bytes_received = 0;
    double traffic_countdown = 600;  // loop iterations until the next traffic query
    bool traffic_changed = false;    // a status report with traffic totals is due
    int iteration = 0;               // monitoring-loop iterations begun
    // The start asks the loop to apply the preferences (the throttles) in its first unsuspended
    // iteration, as if the client had asked for a re-read; the loop clears it.
    bool preferences_pending = false;
    double nthreads = 0;  // from --nthreads
    int vmimage = 0;      // from --vmimage

    // Guest side channels.
    double last_trickle_time = 0;       // elapsed_time of the last periodic trickle
    double completion_seen_at = 0;      // wall-clock time the completion trigger was first seen
    GUEST_FILE_NOTES guest_file_notes;  // what was said of refused guest files this run
    PROGRESS_FILE_MEMO progress_memo;   // the progress file as it was last read
};
