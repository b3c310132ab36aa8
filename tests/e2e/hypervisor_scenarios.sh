# The hypervisor as VirtualBox 5 to 7 and the distributions' packages show it: each function is
# one CTest entry (see CMakeLists.txt), run with the helpers of lib.sh and scenarios.sh.

# The name of the one registered machine, once there is one (empty after 30 s without).
machine_name() {
    for _ in $(seq 1 150); do
        name=$(registered_vms | sed -n 's/^"\([^"]*\)".*/\1/p' | head -n 1)
        [ -n "$name" ] && echo "$name" && return 0
        sleep 0.2
    done
}

# The VMState of machine $1 (empty when it cannot be read).
machine_state() {
    VBoxManage -q showvminfo "$1" --machinereadable 2>/dev/null |
        sed -n 's/^VMState="\(.*\)"$/\1/p'
}

# A VM process that dies and leaves its saved state beside it (VirtualBox 7): a crash, not the
# guest's own end.
scenario_hv_aborted_saved_is_a_crash() {
    basic_job
    long_guest
    faults "1 | startvm * | vm-abort-saved 3"
    run_job 90
    expect_exit 194
    expect_log "VM state change detected. (old = 'running', new = 'aborted-saved')" \
        "VM Premature Shutdown Detected."
    expect_no_log "Virtual machine exited." "is not one this wrapper knows"
    expect_nothing_registered
}

# The wrapper's checkpoints snapshot a paused machine: the stand-in shows "onlinesnapshotting"
# meanwhile, as VirtualBox 5 and later do, and the job goes on to its end.
scenario_hv_checkpoint_online_snapshotting() {
    basic_job "<minimum_checkpoint_interval>-600</minimum_checkpoint_interval>" \
        "<job_duration>14</job_duration>"
    long_guest
    faults "1 | snapshot * take tavro_* | slow 5"
    seen=$WORK/states
    (
        name=$(machine_name)
        for _ in $(seq 1 200); do
            machine_state "$name"
            sleep 0.1
        done >"$seen"
    ) &
    watcher=$!
    run_job 120 --set checkpoint_period=3
    kill "$watcher" 2>/dev/null
    wait "$watcher" 2>/dev/null
    expect_finished_ok
    expect_log "Checkpoint completed."
    expect_no_log "VM Premature Shutdown Detected." "Virtual machine exited."
    grep -qx onlinesnapshotting "$seen" || fail "the checkpoint never showed onlinesnapshotting"
}

# A snapshot of the paused job taken by another tool (the volunteer's manager, say) while the
# wrapper polls: "onlinesnapshotting" is the paused machine, still up, not a stop.
scenario_hv_snapshot_of_paused_job() {
    basic_job "<job_duration>12</job_duration>"
    long_guest
    faults "1 | snapshot * take volunteer | slow 6"
    (
        name=$(machine_name)
        for _ in $(seq 1 300); do
            [ "$(machine_state "$name")" = paused ] && break
            sleep 0.1
        done
        VBoxManage -q snapshot "$name" take volunteer >/dev/null 2>&1
    ) &
    taker=$!
    run_job 120 --scenario "at 4 suspend; at 16 resume"
    wait "$taker" 2>/dev/null
    expect_finished_ok
    expect_log "new = 'onlinesnapshotting')" "(old = 'onlinesnapshotting', new = 'paused')"
    expect_no_log "VM Premature Shutdown Detected." "Virtual machine exited." \
        "is not one this wrapper knows"
}

# The host's memory as today's VirtualBox names it: a temporary exit for every code.
scenario_hv_start_host_memory_codes() {
    basic_job
    short_guest
    for code in VERR_NO_LOW_MEMORY VERR_GMM_HIT_GLOBAL_LIMIT; do
        rm -f "$SLOT/tavro_temporary_exit"
        faults "1 | startvm * | vm-fail $code"
        run_job 90
        expect_temporary_exit "VM Hypervisor was unable to allocate enough memory to start VM."
        expect_log "NOTE: VirtualBox has failed to allocate enough memory to start the configured"
        grep -qF "Power up failed (vrc=$code, rc=NS_ERROR_FAILURE (0X80004005))" "$SLOT/VBox.log" ||
            fail "the slot's VBox.log lacks the power-up failure with $code"
    done
}

# VT-x switched off in the firmware, as VirtualBox 5 and later say it.
scenario_hv_start_vtx_disabled_today() {
    start_failure_final "1 | startvm * | vm-fail VERR_VMX_MSR_ALL_VMX_DISABLED" $((256 - 148)) \
        "Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED"
}

# The distributions' start script warns before every command's output: the host is not healthy,
# and the version is still read from its own line.
scenario_hv_driver_and_group_warnings() {
    basic_job
    short_guest
    faults "* | * | no-vboxdrv"
    run_job 60
    expect_temporary_exit \
        "The character device /dev/vboxdrv does not exist: the VirtualBox kernel driver is not loaded."
    expect_log "Detected: VirtualBox 7.0.14r161095" \
        "WARNING: The character device /dev/vboxdrv does not exist."
    expect_no_log "Starting VM."

    rm -f "$SLOT/tavro_temporary_exit" "$SLOT/stderr.txt"
    faults "* | * | no-vboxusers"
    run_job 60
    expect_temporary_exit \
        "The user running the job is not a member of the 'vboxusers' group and cannot start VMs."
    expect_log "Detected: VirtualBox 7.0.14r161095"
    expect_no_log "Starting VM."
}

# A start whose VM process ended at once: the exit code "(0x1)" comes before the Details line,
# whose code is the result (NS_ERROR_FAILURE, 0x80004005: exit status 5).
scenario_hv_start_exit_code_before_details() {
    start_failure_final "1 | startvm * | no-vboxdrv" 5 "Error in start VM for VM: -2147467259"
    expect_log "has terminated unexpectedly during startup with exit code 1 (0x1)"
}
