# End-to-end scenarios of the endings that must keep the job: requests that arrive during a
# checkpoint, a temporary exit whose marker cannot be written, a VM that dies at boot, a machine
# whose creation fails half-way, hypervisor commands that hang, and the network set-up. Sourced
# by run_scenario.sh after scenarios.sh, whose helpers they use.

# A job whose first checkpoint is due at once, with a snapshot that takes 8 s.
slow_snapshot_job() {
    basic_job "<minimum_checkpoint_interval>-600</minimum_checkpoint_interval>"
    long_guest
    faults "1 | snapshot * take * | delay 8"
}

scenario_ending_quit_during_snapshot() {
    slow_snapshot_job
    run_job 120 --set checkpoint_period=2 --scenario "at 5 quit"
    expect_temporary_exit
    # The checkpoint is finished first, then the quit powers the VM off.
    expect_log "Checkpoint completed." "Successfully powered off VM."
    expect_no_log "Deregistering VM."
    expect_file vbox_checkpoint.txt
    expect_registered
    registered_state | grep -q 'VMState="poweroff"' || fail "the machine was not powered off"
}

scenario_ending_abort_during_snapshot() {
    slow_snapshot_job
    run_job 120 --set checkpoint_period=2 --scenario "at 5 abort"
    expect_exit 194
    expect_log "Checkpoint completed." "Deregistering VM." "VM Execution Log:"
    expect_nothing_registered
    expect_no_file vm_image.vdi
    [ -z "$(VBoxManage -q list runningvms 2>/dev/null)" ] || fail "a VM is still running"
}

# A quit whose marker cannot be written: the job must not be reported complete; the client reads
# the status as a failed job and will not run it again, so no machine stays registered.
scenario_ending_marker_unwritable() {
    basic_job
    long_guest
    mkdir "$SLOT/tavro_temporary_exit"
    run_job 90 --scenario "at 6 quit"
    status=$(exit_status)
    [ "$status" = 196 ] || fail "exit status $status, expected 196"
    expect_no_file tavro_finish_called
    expect_no_log "Virtual machine exited."
    expect_log "The job ends as a failed one: removing its VM." "Deregistering VM."
    expect_nothing_registered
}

# A VM process that dies right after its start is a premature shutdown within seconds, not a
# 300 s wait for it to come online.
scenario_ending_crash_at_boot() {
    basic_job
    long_guest
    faults "1 | startvm * | vm-crash 0.5"
    run_job 120
    expect_exit 194
    expect_log "VM Premature Shutdown Detected." "VM Execution Log:"
    expect_no_log "VM failed to enter an online state"
    expect_nothing_registered
    lines=$(grep -c "virtualbox/vboxheadless is no longer running." "$SLOT/stderr.txt")
    [ "$lines" -le 1 ] || fail "the process loss was reported $lines times"
    # It did not wait out the 300 s for the machine to come online: the run's 120 s bound would
    # have killed it (no exit status of its own), and the log would say so.
}

# A creation that fails after the machine was registered leaves nothing registered and keeps the
# disk image, so the next run creates the machine afresh and runs it.
scenario_ending_half_built_machine() {
    job_file "<os_name>Ubuntu_64</os_name>" "<memory_size_mb>64</memory_size_mb>"
    short_guest
    run_job 60
    expect_temporary_exit "Please upgrade TAVRO to the latest version."
    expect_log "Removing the partly created VM, so that the next run creates it afresh."
    expect_nothing_registered
    expect_file vm_image.vdi
    rm -f "$SLOT/tavro_temporary_exit"
    basic_job
    run_job 90
    expect_finished_ok
    expect_log "Virtual machine exited."
}

# The network card is attached to the bandwidth group that the throttle adjusts.
scenario_ending_bandwidth_group_attached() {
    basic_job "<enable_network/>"
    long_guest
    run_job 90 --set max_bytes_sec_down=20480 --scenario "at 6 quit"
    expect_temporary_exit
    expect_log "Setting network throttle for VM. (20KB)"
    grep -qF -- '--nicbandwidthgroup1 "tavro_' "$SLOT/vbox_trace.txt" ||
        fail "no attach command in the trace"
    registered_state | grep -q '^nicbandwidthgroup1="tavro_[0-9a-f]*_net"' ||
        fail "the network card has no bandwidth group: $(registered_state | grep nicbandwidth)"
}

# A port the job asks for that is taken on loopback is kept, with a warning.
scenario_ending_busy_forwarding_port() {
    port_file=$WORK/port
    perl -MIO::Socket::INET -e '
        my $s = IO::Socket::INET->new(LocalAddr => "127.0.0.1", LocalPort => 0, Listen => 1)
            or die "no socket: $!";
        open(my $f, ">", $ARGV[0]) or die; print $f $s->sockport, "\n"; close $f;
        sleep 120;' "$port_file" &
    holder=$!
    for _ in $(seq 1 300); do [ -s "$port_file" ] && break; sleep 0.2; done
    port=$(cat "$port_file")
    [ -n "$port" ] || fail "no busy port"
    basic_job "<enable_network/>" "<pf_guest_port>80</pf_guest_port>" \
        "<pf_host_port>$port</pf_host_port>"
    long_guest
    run_job 90 --scenario "at 6 quit"
    kill "$holder" 2>/dev/null
    expect_temporary_exit
    expect_log "WARNING: Forwarding port $port cannot be bound on 127.0.0.1"
    grep -q "<host_port>$port<" "$SLOT/vbox_port_forward.xml" || fail "the port was not kept"
}

# Hypervisor commands that hang end the job as unmanageable. The bounds are shortened to a tenth.
scenario_ending_hung_snapshot() {
    basic_job "<minimum_checkpoint_interval>-600</minimum_checkpoint_interval>"
    long_guest
    faults "1 | snapshot * take * | hang"
    VAMORIN_VBM_TIMEOUT_SCALE=0.05 run_job 120 --set checkpoint_period=2
    expect_temporary_exit "VM job unmanageable, restarting later."
    expect_log "ERROR: Checkpoint maintenance failed, rescheduling task for a later time. (-182)"
    expect_registered
    expect_file vm_image.vdi
}

scenario_ending_hung_pause() {
    basic_job
    long_guest
    faults "1 | controlvm * pause | hang"
    VAMORIN_VBM_TIMEOUT_SCALE=0.05 run_job 120 --scenario "at 5 suspend"
    expect_temporary_exit "VM job unmanageable, restarting later."
    expect_log "ERROR: VM task failed to pause, rescheduling task for a later time."
    expect_registered
}
