# Resource faults: each scenario takes one thing the job needs away from it (disk space for one
# file, a writable slot, readable init data, a usable VBoxManage) and checks that the job ends in
# a defined way (a log line, a temporary exit or an error status) with nothing already saved lost.
# Sourced by run_scenario.sh after scenarios.sh, whose helpers it uses.
#
# From CMake also: ENOSPC_SHIM, the preload library that fills the disk for one file.

# A complete checkpoint line: elapsed and CPU seconds with six decimals and the two ports.
CHECKPOINT_LINE='^[0-9]+\.[0-9]{6} [0-9]+\.[0-9]{6} [0-9]+ [0-9]+$'

# full_disk_run FILE BYTES RUN_JOB_ARGUMENT... : run_job with the disk full for the wrapper's
# files whose names contain FILE once BYTES bytes have gone into them.
full_disk_run() {
    LD_PRELOAD=$ENOSPC_SHIM
    ENOSPC_FILE=$1
    ENOSPC_AFTER=$2
    export LD_PRELOAD ENOSPC_FILE ENOSPC_AFTER
    shift 2
    run_job "$@"
    unset LD_PRELOAD ENOSPC_FILE ENOSPC_AFTER
}

# wrapped_run SCRIPT RUN_JOB_ARGUMENT... : run_job with the wrapper started through the shell
# text SCRIPT, run in the slot just before vamorin replaces it ($VAMORIN_REAL names the program).
wrapped_run() {
    wrapper=$WORK/wrapper$RUN.sh
    printf '#!/bin/sh\n%s\nexec "$VAMORIN_REAL" "$@"\n' "$1" >"$wrapper"
    chmod +x "$wrapper"
    shift
    VAMORIN_REAL=$VAMORIN
    VAMORIN=$wrapper
    export VAMORIN_REAL
    run_job "$@"
    VAMORIN=$VAMORIN_REAL
}

expect_checkpoint_line() {
    line=$(cat "$SLOT/vbox_checkpoint.txt" 2>/dev/null)
    echo "$line" | grep -Eq "$CHECKPOINT_LINE" || fail "vbox_checkpoint.txt holds '$line'"
}

# ---- a full disk

# The checkpoint file takes two lines, then the disk is full: the last whole line stays. The
# quit leaves room for the third checkpoint, the first that fails, on a busy machine too.
scenario_disk_full_checkpoint() {
    basic_job "<minimum_checkpoint_interval>-600</minimum_checkpoint_interval>"
    long_guest
    full_disk_run vbox_checkpoint.txt 60 150 --set checkpoint_period=2 --scenario "at 40 quit"
    expect_temporary_exit
    expect_log "Checkpoint completed." \
        "Error: could not replace 'vbox_checkpoint.txt' through 'vbox_checkpoint.txt.tmp'"
    expect_checkpoint_line
    at_least "$(checkpoint_elapsed)" 1 || fail "the saved checkpoint went back to $(checkpoint_elapsed)"
    expect_no_file vbox_checkpoint.txt.tmp
}

# The log fills the disk: the job runs on and ends as it would.
scenario_disk_full_stderr() {
    basic_job
    short_guest 4
    full_disk_run stderr.txt 1500 90
    expect_finished_ok
    expect_checkpoint_line
    size=$(wc -c <"$SLOT/stderr.txt")
    [ "$size" -le 1500 ] || fail "stderr.txt grew to $size bytes on a full disk"
    expect_records '"fraction_done"'
    expect_nothing_registered
}

# trickle_up.xml cannot be written: nothing is announced, the periodic trickle reports the failure
# and the guest's trigger file stays for a later round.
scenario_disk_full_trickle() {
    basic_job "<enable_shared_directory/>" "<trickle_trigger_file>t1.xml</trickle_trigger_file>"
    guest_script "write t1.xml <a>1</a>" "compute 600 0.1"
    full_disk_run trickle_up.xml 0 90 --scenario "at 25 quit" -- --trickle 6
    expect_temporary_exit
    expect_log "Sending Trickle-Up Event failed (" "can't send trickle trigger file t1.xml"
    expect_file shared/t1.xml "<a>1</a>"
    ! grep -q '"kind":"trickle_up"' "$JSON" || fail "a trickle that was not written was announced"
}

# The temporary-exit marker cannot be written: the quit must not pass for a finished job, and the
# client, which reads the status as a failed job, finds no machine left behind.
scenario_disk_full_marker() {
    basic_job
    long_guest
    full_disk_run tavro_temporary_exit 0 90 --scenario "at 6 quit"
    status=$(exit_status)
    [ "$status" = 196 ] || fail "exit status $status although the marker could not be written"
    expect_no_file tavro_finish_called
    expect_log "tavro_temporary_exit" "The job ends as a failed one: removing its VM."
    expect_nothing_registered
}

# ---- the slot, the init data and the tool

# The slot turns read-only just before the wrapper starts (its own mount namespace): the job
# ends with an error status and leaves no machine behind.
scenario_unwritable_slot() {
    unshare_command=$(mount_namespace_command) || {
        echo "skipped: no mount namespace for a read-only slot"
        exit 77
    }
    basic_job
    short_guest
    # The slot is entered again through the read-only mount before the wrapper starts.
    wrapped_run "exec $unshare_command sh -c 'mount --bind \"\$PWD\" \"\$PWD\" && mount -o remount,bind,ro \"\$PWD\" && cd \"\$PWD\" && exec \"\$0\" \"\$@\"' \"\$VAMORIN_REAL\" \"\$@\"" \
        90 2>"$WORK/wrapper_stderr.txt"
    status=$(exit_status)
    [ "$status" != 0 ] && [ "$status" != null ] || fail "exit status $status in a read-only slot"
    # stderr.txt cannot be made: the wrapper's lines go to the standard error it was given.
    grep -q ' vamorin\| called tavro_finish\|lockfile' "$WORK/wrapper_stderr.txt" ||
        fail "the wrapper did not say why it ended: $(cat "$WORK/wrapper_stderr.txt")"
    expect_nothing_registered
    expect_file vm_image.vdi
}

# How to run a command in a new mount namespace, or nothing when there is none to be had.
mount_namespace_command() {
    for command in "unshare -m" "unshare -rm"; do
        if $command sh -c 'mount -t tmpfs none /mnt' 2>/dev/null; then
            echo "$command"
            return 0
        fi
    done
    return 1
}

# init_data.xml vanishes while the job runs and the client asks to re-read it: the volunteer's
# caps stay as they were.
scenario_init_data_missing() {
    basic_job
    long_guest
    (sleep 6 && rm -f "$SLOT/init_data.xml") &
    run_job 90 --set cpu_usage_limit=50 --scenario "at 9 control <reread_app_info/>; at 14 quit"
    wait
    expect_temporary_exit
    expect_log "Setting CPU throttle for VM. (50%)" "Can't open init data file"
    # The job stays attached to its client.
    expect_no_log "Setting CPU throttle for VM. (100%)" "running in standalone mode"
}

# A directory where init_data.xml should be: the job runs stand-alone and finishes.
scenario_init_data_directory() {
    basic_job
    short_guest
    wrapped_run "rm -f init_data.xml && mkdir init_data.xml" 90
    expect_finished_ok
    expect_log "Can't parse init data file - running in standalone mode"
    expect_nothing_registered
}

# A truncated init_data.xml: the job runs stand-alone and finishes.
scenario_init_data_truncated() {
    basic_job
    short_guest
    head -c 2000 "$E2E_DIR/../ipc/init_data_full.xml" >"$WORK/truncated_init_data.xml"
    run_job 90 --init-data-file "$WORK/truncated_init_data.xml"
    expect_finished_ok
    expect_log "Can't parse init data file - running in standalone mode"
    # What was read before the damage stands: the file's checkpoint period, not the 300 s default.
    expect_log "Checkpoint Interval is now 900 seconds."
    expect_nothing_registered
}

# A VBoxManage on the search path that cannot be executed: the hypervisor counts as unreachable.
scenario_vboxmanage_not_executable() {
    basic_job
    short_guest
    mkdir -p "$WORK/bin"
    cp "$SIM_BIN_DIR/VBoxManage" "$WORK/bin/VBoxManage"
    chmod a-x "$WORK/bin/VBoxManage"
    # The only VBoxManage on the search path: a lookup passes over files it cannot run.
    saved_path=$PATH
    PATH=$WORK/bin:$(echo "$PATH" | sed "s|$SIM_BIN_DIR:||")
    run_job 60
    PATH=$saved_path
    expect_exit 0
    expect_no_file tavro_finish_called
    sed -n 1p "$SLOT/tavro_temporary_exit" | grep -qx 86400 || fail "no temporary exit of a day"
    sed -n 2p "$SLOT/tavro_temporary_exit" | grep -q '^Communication with VM Hypervisor failed' ||
        fail "temporary exit for another reason: $(cat "$SLOT/tavro_temporary_exit")"
    expect_log "VBoxManage could not be run: Permission denied" \
        "Could not communicate with VM Hypervisor."
    expect_nothing_registered
}
