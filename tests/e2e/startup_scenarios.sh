# End-to-end scenarios of the start and of a hypervisor service that hangs: state queries that
# fail right after a good start, a VM that dies while the start waits for it, commands of the
# start that hang, state queries that hang in the loop, endings whose power-off fails, a full disk
# while the machine is made, and the files a client leaves or puts in unusual forms. Sourced by
# run_scenario.sh after scenarios.sh, whose helpers they use (resource_scenarios.sh gives
# full_disk_run and wrapped_run).

# Bounds of a tenth or less: a query may take 1.8 s, a configuration step 3.6 s, a start 18 s.
HUNG_SCALE=0.03

# The number of lines of stderr.txt that hold TEXT.
log_count() {
    grep -cF -- "$1" "$SLOT/stderr.txt"
}

# Three state queries that fail right after the start say nothing of the machine: it is not the
# poweroff it had before the start, and the job runs to its end.
scenario_startup_polls_fail_after_start() {
    basic_job
    short_guest 3
    # The registration probe and the poll before the start pass; the next three fail.
    faults "3 after 2 | showvminfo * | error VBOX_E_OBJECT_NOT_FOUND the service lost track"
    run_job 90
    expect_finished_ok
    expect_log "Virtual machine exited."
    expect_no_log "VM Premature Shutdown Detected."
    expect_nothing_registered
}

# A VM that dies of host memory while the start waits: a temporary exit that keeps the machine
# and its disk, as in the loop.
scenario_startup_host_memory_during_wait() {
    basic_job
    guest_script "vmlog VERR_NO_MEMORY: out of host memory" "compute 600 0.1"
    faults "1 | startvm * | vm-crash 0.5"
    run_job 90
    expect_temporary_exit "VM Hypervisor was unable to allocate enough memory."
    expect_log "NOTE: VirtualBox has failed to allocate enough memory to continue."
    expect_no_log "VM Premature Shutdown Detected."
    expect_registered
    expect_file vm_image.vdi
}

# A start that hangs is a temporary exit of its own, told apart from a VM without a process id,
# and the disk stays.
scenario_startup_hung_start() {
    basic_job
    short_guest
    faults "1 | startvm * | hang"
    VAMORIN_VBM_TIMEOUT_SCALE=$HUNG_SCALE run_job 120
    expect_temporary_exit "VM Hypervisor did not answer in time; restarting later."
    expect_log "vbm_popen: no end after 18 seconds; its processes were killed" \
        "NOTE: A VirtualBox command did not finish within its time limit."
    expect_no_log "VM Trace Log:"
    expect_file vm_image.vdi
}

# A creation step that hangs behind a wedged service: the removal of the half-built machine
# stops at the first command that hangs again, so the job costs two bounds, not one per step.
scenario_startup_hung_creation() {
    basic_job
    short_guest
    faults "1 | modifyvm * --memory * | hang" "1 | snapshot * list | hang"
    VAMORIN_VBM_TIMEOUT_SCALE=$HUNG_SCALE run_job 120
    expect_temporary_exit "VM Hypervisor did not answer in time; restarting later."
    expect_log "Removing the partly created VM, so that the next run creates it afresh."
    [ "$(log_count 'vbm_popen: no end after')" -eq 2 ] ||
        fail "not two hung commands: $(grep 'no end after' "$SLOT/stderr.txt")"
    ! grep -q unregistervm "$SLOT/vbox_replay.txt" || fail "the removal went on after a hang"
    expect_file vm_image.vdi
    t=$(sed -n 's/.*"kind":"exit","t":\([0-9.]*\).*/\1/p' "$JSON")
    at_least 60 "$t" || fail "ended after $t s"
}

# A creation that fails for good removes the machine and its media once.
scenario_startup_creation_fails_for_good() {
    basic_job
    short_guest
    faults "* | storagectl * --add * | error VBOX_E_FILE_ERROR the controller cannot be added"
    run_job 90
    expect_exit $((0x80bb0004 & 0xff))
    expect_no_file tavro_temporary_exit
    [ "$(log_count 'Deregistering VM.')" -eq 1 ] || fail "not one removal series"
    expect_no_log "Removing the partly created VM" "Stale VirtualBox VM Log"
    expect_nothing_registered
}

# The disk fills up while the machine is made: a temporary exit like the other resource faults,
# the half-built machine removed and the disk kept. Once the floppy image (the line names the
# error), once a settings file of the hypervisor.
scenario_startup_disk_full_floppy() {
    basic_job "<enable_floppyio/>"
    short_guest
    full_disk_run vm_floppy 0 90
    expect_temporary_exit "Not enough disk space to create the VM; restarting later."
    expect_log "Creating virtual floppy image failed." \
        "Error Message 'Error while writing the floppy I/O file: No space left on device'" \
        "NOTE: The disk that holds the job's slot is full." \
        "Removing the partly created VM, so that the next run creates it afresh."
    expect_nothing_registered
    expect_file vm_image.vdi
}
scenario_startup_disk_full_settings() {
    basic_job
    short_guest
    faults "* | modifyvm * --boot1 * | disk-full"
    run_job 90
    expect_temporary_exit "Not enough disk space to create the VM; restarting later."
    expect_log "(VERR_DISK_FULL)" "NOTE: The disk that holds the job's slot is full."
    expect_nothing_registered
    expect_file vm_image.vdi
}

# State queries that hang in the loop: after three in a row the job comes back later, and each
# costs its bound, not the job's life.
scenario_ending_hung_state_queries() {
    basic_job
    long_guest
    # The queries of the start pass; from the loop on they hang.
    faults "* after 8 | showvminfo * | hang"
    VAMORIN_VBM_TIMEOUT_SCALE=$HUNG_SCALE run_job 120
    expect_temporary_exit "VM job unmanageable, restarting later."
    expect_log "ERROR: VM state queries hung 3 times in a row, rescheduling task for a later time."
    expect_registered
    expect_file vm_image.vdi
    rm -f "$VBOX_USER_HOME/faults.txt"
}

# A VM in guru meditation that will not power off still holds its session and its disk: the job
# comes back later instead of finishing beside it.
scenario_ending_guru_power_off_fails() {
    basic_job
    guest_script "compute 3 0.2" "guru"
    faults "* | controlvm * poweroff | error VBOX_E_INVALID_VM_STATE the machine is stuck"
    run_job 90
    expect_temporary_exit "VM job unmanageable, restarting later."
    expect_log "VM did not power off when requested."
    expect_no_log "Deregistering VM." "VM Premature Shutdown Detected."
    expect_registered
    expect_file vm_image.vdi
    rm -f "$VBOX_USER_HOME/faults.txt"
}

# An abort that arrives while a snapshot hangs ends as an abort: 194, machine and media removed.
scenario_ending_abort_during_hung_snapshot() {
    basic_job "<minimum_checkpoint_interval>-600</minimum_checkpoint_interval>"
    long_guest
    faults "1 | snapshot * take * | hang"
    VAMORIN_VBM_TIMEOUT_SCALE=$HUNG_SCALE run_job 120 --set checkpoint_period=2 \
        --scenario "at 6 abort"
    expect_exit 194
    expect_log "ERROR: Checkpoint maintenance failed, rescheduling task for a later time. (-182)" \
        "Deregistering VM."
    expect_no_file tavro_temporary_exit
    expect_nothing_registered
    expect_no_file vm_image.vdi
}

# A directory sync that fails after the rename leaves the new trickle in place: it counts as
# written, is announced, and the next one follows.
scenario_disk_dir_sync_fails() {
    basic_job "<enable_shared_directory/>" "<trickle_trigger_file>t1.xml</trickle_trigger_file>" \
        "<trickle_trigger_file>t2.xml</trickle_trigger_file>"
    guest_script "write t1.xml <a>1</a>" "write t2.xml <b>2</b>" "compute 600 0.1"
    LD_PRELOAD=$ENOSPC_SHIM
    ENOSPC_FAIL_DIR_SYNC=1
    export LD_PRELOAD ENOSPC_FAIL_DIR_SYNC
    run_job 90 --scenario "at 25 quit"
    unset LD_PRELOAD ENOSPC_FAIL_DIR_SYNC
    expect_temporary_exit
    expect_log "Warning: 'trickle_up.xml' is written, but its folder could not be flushed to disk" \
        "Trickle-up sent: variety 't1.xml', 8 bytes" "Trickle-up sent: variety 't2.xml', 8 bytes"
    expect_records '"variety":"t1.xml","message":"<a>1</a>"' '"variety":"t2.xml","message":"<b>2</b>"'
}

# A client that reads the announcement but leaves trickle_up.xml: the next trickle replaces it
# after the bound, with a line; at the next start the message it read is not announced again.
scenario_guest_trickle_left_by_client() {
    basic_job "<enable_shared_directory/>" "<trickle_trigger_file>t1.xml</trickle_trigger_file>" \
        "<trickle_trigger_file>t2.xml</trickle_trigger_file>"
    guest_script "write t1.xml <a>1</a>" "write t2.xml <b>2</b>" "compute 600 0.1"
    run_job 120 --leave-trickle-files --scenario "at 60 quit"
    expect_temporary_exit
    # 30 s at least: the triggers are looked at every 10 s.
    expect_log "The previous trickle_up.xml was still in place" \
        "s after the client read its announcement; replacing it"
    expect_records '"variety":"t1.xml","message":"<a>1</a>"' '"variety":"t2.xml","message":"<b>2</b>"'
    expect_no_file shared/t2.xml
    rm -f "$SLOT/tavro_temporary_exit"
    run_job 60 --leave-trickle-files --scenario "at 8 quit"
    expect_temporary_exit
    second=$(awk '/vamorin \(7\.5\.26095\): starting/ { n++ } n == 2' "$SLOT/stderr.txt")
    ! printf '%s\n' "$second" | grep -qF "Announcing the trickle_up.xml left by an earlier run" ||
        fail "the message the client read was announced again"
    ! grep -q '"kind":"trickle_up"' "$JSON" || fail "the second run announced a trickle"
}

# FIFOs where the job file or the init data should be are refused with a line, never opened
# blocking; a port out of range is refused by the reader.
scenario_startup_odd_files() {
    short_guest
    mkfifo "$SLOT/vbox_job.xml"
    run_job 30
    expect_exit $((256 - 108))
    expect_log "is not a regular file; job file refused" "can't parse job file: -108"
    rm -f "$SLOT/vbox_job.xml"

    basic_job "<enable_network/>" "<pf_guest_port>80</pf_guest_port>" \
        "<pf_host_port>65616</pf_host_port>"
    run_job 30
    expect_exit $((256 - 112))
    expect_log "parse_job_file(): pf_host_port 65616 is not a port (0 to 65535); job file refused"

    basic_job
    wrapped_run "rm -f init_data.xml && mkfifo init_data.xml" 90
    expect_finished_ok
    expect_log "Init data file is not a regular file" \
        "Can't parse init data file - running in standalone mode"
    expect_nothing_registered
}

# copy_to_shared copies from the slot, which is the client's: a link there (the client links its
# inputs from the project directory, by absolute path) is followed; a name that leaves the slot is
# refused, with its line also when its target exists.
scenario_guest_copy_to_shared_links() {
    mkdir -p "$WORK/project" "$SLOT/outside"
    echo "project input" >"$WORK/project/input.dat"
    ln -s "$WORK/project/input.dat" "$SLOT/input.dat"
    echo "there" >"$SLOT/outside/x"
    basic_job "<enable_shared_directory/>" "<copy_to_shared>input.dat</copy_to_shared>" \
        "<copy_to_shared>shared/../../slot/outside/x</copy_to_shared>"
    short_guest
    run_job 90
    expect_finished_ok
    expect_file shared/input.dat "project input"
    expect_log "successfully copied 'input.dat' to the shared directory." \
        "refused to copy 'shared/../../slot/outside/x' to the shared directory: the name leads outside the slot."
}
