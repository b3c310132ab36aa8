# The end-to-end scenarios: each function is one CTest entry (see CMakeLists.txt) and runs the
# real vamorin in the fresh slot of lib.sh. Times are seconds of the client stand-in's clock.

# A guest that works for `1` seconds and then powers itself off.
short_guest() {
    guest_script "log guest starting" "compute ${1:-3} 0.2" "log guest done" "poweroff"
}
# A guest that keeps working far beyond the scenario.
long_guest() {
    guest_script "log guest starting" "compute 600 0.1"
}
basic_job() {
    job_file "<os_name>Linux26</os_name>" "<memory_size_mb>64</memory_size_mb>" "$@"
}

# ---- the sample job and the endings of the monitoring loop

scenario_sample_job() {
    cp -R "$EXAMPLES_DIR/slot/." "$SLOT/"
    secret=k3y-sample-5ecret
    run_job 120 --set "authenticator=$secret"
    expect_finished_ok
    expect_log "vamorin (7.5.26095): starting" "Create VM." "Successfully started VM." \
        "successfully copied 'input.txt' to the shared directory." "Guest Log: sample job done" \
        "Virtual machine exited."
    expect_records '"kind":"trickle_up"' '<variety>result_trickle.xml</variety>' \
        '"fraction_done":1'
    expect_log "Guest Log: sample job has its init data"
    ! grep -rqF -- "$secret" "$SLOT/shared" || fail "the guest wrote the authenticator into shared/"
    expect_no_file shared/result_trickle.xml
    expect_nothing_registered
}

scenario_abort() {
    basic_job
    long_guest
    run_job 90 --scenario "at 6 abort"
    expect_exit 194
    expect_no_file tavro_finish_called
    expect_no_file tavro_temporary_exit
    expect_log "called tavro_finish(194)" "Deregistering VM." "VM Execution Log:"
    expect_nothing_registered
    expect_no_file vm_image.vdi  # the media are deleted with the machine
}

scenario_quit() {
    basic_job
    long_guest
    run_job 90 --scenario "at 6 quit"
    expect_temporary_exit
    expect_log "Successfully powered off VM."
    expect_no_log "Deregistering VM."
    expect_registered
    registered_state | grep -q 'VMState="poweroff"' || fail "the machine was not powered off"
}

# The VMState of the one registered machine.
registered_state() {
    name=$(registered_vms | sed -n 's/^"\([^"]*\)".*/\1/p' | head -n 1)
    VBoxManage -q showvminfo "$name" --machinereadable 2>/dev/null
}

scenario_heartbeat_lost() {
    basic_job
    long_guest
    # Without the client's process id the runtime goes by the heartbeat alone.
    run_job 120 --set client_pid=0 --scenario "at 4 stop heartbeats"
    expect_temporary_exit
    expect_log "No heartbeat from client for 30 sec - exiting" "Successfully powered off VM."
    expect_registered
}

scenario_client_gone() {
    basic_job
    long_guest
    run_job 90 --scenario "at 5 exit"
    # The client stand-in is gone and cannot report; wait for the wrapper to end on its own.
    for _ in $(seq 1 120); do
        [ -e "$SLOT/tavro_temporary_exit" ] && [ ! -e "$SLOT/tavro_lockfile" ] && break
        sleep 1
    done
    expect_file tavro_temporary_exit "86400"
    expect_log "TAVRO client no longer exists - exiting"
    expect_registered
}

scenario_premature_shutdown() {
    basic_job "<job_duration>600</job_duration>"
    short_guest 2
    run_job 90
    expect_exit 194
    expect_log "VM Premature Shutdown Detected." "VM Execution Log:"
    expect_nothing_registered
}

scenario_guest_crash() {
    basic_job
    guest_script "compute 3 0.2" "crash"
    run_job 90
    expect_exit 194
    expect_log "VM Premature Shutdown Detected."
    expect_nothing_registered
}

# A guru meditation leaves the VM process holding its session: the machine must still go.
scenario_guest_guru_meditation() {
    basic_job
    guest_script "compute 3 0.2" "guru"
    run_job 90
    expect_exit 194
    expect_log "VM Premature Shutdown Detected." "Successfully powered off VM."
    expect_nothing_registered
}

scenario_duration_reached() {
    basic_job "<job_duration>6</job_duration>" "<enable_vask_dataformat/>"
    long_guest
    run_job 90
    expect_finished_ok
    expect_file output "Work Unit completed!"
    expect_records '"fraction_done":1'
    expect_nothing_registered
}

scenario_duration_reached_without_output() {
    basic_job "<job_duration>5</job_duration>"
    long_guest
    run_job 90
    expect_finished_ok
    expect_no_file output
    expect_nothing_registered
}

scenario_host_out_of_memory() {
    basic_job
    guest_script "compute 3 0.2" "vmlog VERR_NO_MEMORY: out of host memory" "crash"
    run_job 90
    expect_temporary_exit "VM Hypervisor was unable to allocate enough memory."
    expect_log "NOTE: VirtualBox has failed to allocate enough memory to continue."
}

scenario_guest_out_of_memory() {
    basic_job
    guest_script "compute 3 0.2" "vmlog EXIT_OUT_OF_MEMORY" "compute 600 0.1"
    run_job 90
    expect_exit 205
    expect_log "ERROR: VM reports there is not enough memory to finish the task."
}

scenario_pause_session_lock() {
    basic_job
    long_guest
    faults "* | controlvm * pause | session-lock"
    run_job 150 --scenario "at 5 suspend"
    expect_temporary_exit "VM job unmanageable, restarting later."
    expect_log "ERROR: VM task failed to pause, rescheduling task for a later time."
}

scenario_resume_session_lock() {
    basic_job
    long_guest
    faults "* | controlvm * resume | session-lock"
    run_job 150 --scenario "at 5 suspend; at 8 resume"
    expect_temporary_exit "VM job unmanageable, restarting later."
    expect_log "ERROR: VM task failed to resume, rescheduling task for a later time."
}

scenario_snapshot_fails() {
    basic_job "<minimum_checkpoint_interval>-600</minimum_checkpoint_interval>"
    long_guest
    faults "* | snapshot * take * | error VBOX_E_FILE_ERROR snapshot storage failed"
    run_job 120 --set checkpoint_period=3
    expect_temporary_exit "VM job unmanageable, restarting later."
    expect_log "ERROR: Checkpoint maintenance failed, rescheduling task for a later time."
}

scenario_completion_trigger() {
    basic_job "<enable_shared_directory/>" \
        "<completion_trigger_file>done.txt</completion_trigger_file>"
    guest_script "compute 3 0.2" "write done.txt finished" "compute 600 0.1"
    run_job 150
    expect_finished_ok
    expect_nothing_registered
    # The end comes at the first 10th iteration more than 60 s after the trigger appeared.
    t=$(exit_status >/dev/null; sed -n 's/.*"kind":"exit","t":\([0-9.]*\).*/\1/p' "$JSON")
    at_least "$t" 63 || fail "ended after $t s, before the trigger's 60 s were up"
}

# ---- the start sequence

scenario_missing_job_file() {
    short_guest
    run_job 60
    expect_exit $((256 - 108))
    expect_log "can't open job file vbox_job.xml" "can't parse job file: -108"
    expect_nothing_registered
}

scenario_malformed_job_file() {
    printf '<vbox_job>\n  <os_name>Linux26</os_name>\n' >"$SLOT/vbox_job.xml"
    short_guest
    run_job 60
    expect_exit $((256 - 112))
    expect_log "can't parse job file: -112"
    expect_nothing_registered
}

# Nothing runs until the volunteer installs the hypervisor: they are told so.
scenario_no_hypervisor() {
    basic_job
    short_guest
    PATH=$(echo "$PATH" | sed "s|$SIM_BIN_DIR:||")
    run_job 60
    expect_temporary_exit "VirtualBox is not installed or could not be found; please install it." \
        notice
    expect_log "vbm_popen: VBoxManage could not be run: No such file or directory" \
        "Could not detect VM Hypervisor. Rescheduling execution for a later date."
    expect_no_log "Could not communicate with VM Hypervisor."
}

# A tool that runs but fails its version check with a result code; a missing tool is
# scenario_no_hypervisor.
scenario_hypervisor_not_detected() {
    basic_job
    short_guest
    faults "* | --version | error NS_ERROR_FAILURE"
    run_job 60
    expect_temporary_exit "Detection of VM Hypervisor failed."
    expect_log "Error in version check for VM: -2147467259" \
        "Could not detect VM Hypervisor. Rescheduling execution for a later date."
    expect_no_log "Could not communicate with VM Hypervisor."
}

scenario_bad_health() {
    basic_job
    short_guest
    faults "* | list hostinfo | hostinfo-warning"
    run_job 60
    expect_temporary_exit "Please update/recompile VirtualBox kernel drivers."
    expect_log "WARNING: The vboxdrv kernel module is not loaded."
}

scenario_incompatible_version() {
    basic_job
    short_guest
    faults "* | --version | version 4.3.0r91027"
    run_job 60
    expect_temporary_exit "Incompatible version of VirtualBox detected; please upgrade." notice
    expect_log "Detected: VirtualBox 4.3.0r91027"
}

scenario_sandbox_with_window() {
    basic_job
    short_guest
    run_job 60 --set using_sandbox=1 --set vbox_window=1
    expect_temporary_exit "Incompatible configuration detected."
    expect_log "Detected: Sandbox Configuration Enabled" "Invalid configuration detected."
    expect_no_log "Detected: Minimum checkpoint interval"
}

scenario_time_used_up() {
    basic_job "<job_duration>3600</job_duration>"
    short_guest
    echo "3601.000000 100.000000 0 0" >"$SLOT/vbox_checkpoint.txt"
    run_job 60
    expect_exit 197
    expect_no_file tavro_finish_called
    expect_no_file tavro_temporary_exit
    expect_no_log "called tavro_finish" "Create VM."
    ! grep -q createvm "$SLOT/vbox_replay.txt" || fail "the VM was touched"
}

scenario_register_only() {
    basic_job
    short_guest
    run_job 60 -- --register_only
    expect_exit $((256 - 108))
    expect_log "Create VM." "Deregistering VM." "VM Trace Log:"
    # The machine never ran: it has no VM log to miss.
    expect_no_log "Starting VM." "Stale VirtualBox VM Log"
    expect_nothing_registered
    expect_no_file vm_image.vdi  # deleted with the machine, as the man page warns
}

# start_failure FAULT REASON-OR-STATUS LOG : one row of the start-failure table.
start_failure_temporary() {
    basic_job
    short_guest
    faults "$1"
    run_job 90
    expect_temporary_exit "$2"
    expect_log "$3"
}
start_failure_final() {
    basic_job
    short_guest
    faults "$1"
    run_job 90
    expect_exit "$2"
    expect_no_file tavro_temporary_exit
    expect_log "$3"
    expect_nothing_registered
}
scenario_start_acceleration_disabled() {
    start_failure_final "1 | startvm * | vm-fail VERR_SVM_DISABLED" $((256 - 148)) \
        "More information can be found here: https://en.wikipedia.org/wiki/X86_virtualization"
}
scenario_start_acceleration_unsupported() {
    start_failure_final "1 | startvm * | vm-fail VERR_VMX_NO_VMX" 5 \
        "NOTE: VirtualBox has reported an improperly configured virtual machine."
}
scenario_start_acceleration_in_use() {
    start_failure_temporary "1 | startvm * | vm-fail VERR_VMX_IN_VMX_ROOT_MODE" \
        "Forign VM Hypervisor locked hardware acceleration features." \
        "NOTE: VirtualBox hypervisor reports that another hypervisor has locked"
}
scenario_start_host_memory() {
    start_failure_temporary "1 | startvm * | vm-fail VERR_EM_NO_MEMORY" \
        "VM Hypervisor was unable to allocate enough memory to start VM." \
        "NOTE: VirtualBox has failed to allocate enough memory to start the configured"
}
scenario_start_session_lock() {
    start_failure_temporary "* | startvm * | session-lock" \
        "VM environment needed to be cleaned up." "NOTE: VM session lock error encountered."
}
scenario_start_other_error() {
    # VBOX_E_VM_ERROR is 0x80bb0003: the exit status keeps its low byte.
    start_failure_final "* | startvm * | error VBOX_E_VM_ERROR the machine could not start" \
        3 "VM Trace Log:"
}
scenario_start_64bit_without_acceleration() {
    job_file "<os_name>Linux26_64</os_name>" "<memory_size_mb>64</memory_size_mb>"
    short_guest
    run_job 60 --set "p_features=fpu sse2 hypervisor"
    expect_temporary_exit "Please upgrade TAVRO to the latest version."
    expect_log "VM type requires acceleration but the current configuration cannot support it."
}

scenario_start_environment_unclean() {
    # The registration probe times out: the stand-in prints ERR_TIMEOUT's code.
    start_failure_temporary "1 | showvminfo * | text probe timed out (0xffffff4a)" \
        "VM environment needed to be cleaned up." \
        "This is a temporary problem and so this job will be rescheduled for another time."
}

scenario_start_vm_still_running() {
    basic_job
    long_guest
    run_job 60 --scenario "at 6 kill SIGKILL"
    rm -f "$SLOT/tavro_lockfile"
    # The VM of the killed wrapper still runs and will not power off.
    faults "* | controlvm * poweroff | error VBOX_E_INVALID_VM_STATE the machine is stuck"
    run_job 90
    expect_temporary_exit "VM environment needed to be cleaned up."
    expect_log "NOTE: VM was already running."
    registered_state | grep -q 'VMState="running"' || fail "the running VM was touched"
    rm -f "$VBOX_USER_HOME/faults.txt"
}

scenario_start_restore_service_gone() {
    two_part_job
    run_job 90 --set checkpoint_period=3 --scenario "at 18 quit"
    expect_temporary_exit
    rm -f "$SLOT/tavro_temporary_exit"
    faults "1 | snapshot * restorecurrent | rpc-gone"
    run_job 90 --set checkpoint_period=3
    expect_exit $((256 - 148))
    expect_log "VboxSvc crashed while attempting to restore the current snapshot."
    # Not cleaned up: the machine and its snapshot stay for whoever looks into it.
    expect_registered
}

# ---- restarts

# A guest in two halves with a log line in each, checkpointed every 3 s.
two_part_job() {
    basic_job "<minimum_checkpoint_interval>-600</minimum_checkpoint_interval>" "$@"
    guest_script "log part one" "compute 10 0.2" "log part two" "compute 10 0.2" \
        "log guest done" "poweroff"
}

scenario_restart_from_checkpoint() {
    two_part_job
    run_job 90 --set checkpoint_period=3 --scenario "at 18 quit"
    expect_temporary_exit
    expect_log "Checkpoint completed." "Guest Log: part two"
    first_elapsed=$(checkpoint_elapsed)
    first_cpu=$(checkpoint_cpu)
    at_least "$first_elapsed" 6 || fail "first run checkpointed only $first_elapsed s"
    rm -f "$SLOT/tavro_temporary_exit"
    run_job 90 --set checkpoint_period=3
    expect_finished_ok
    # The second run's lines.
    whole=$(awk '/vamorin \(7\.5\.26095\): starting/ { n++ } n == 2' "$SLOT/stderr.txt")
    printf '%s\n' "$whole" | grep -qF "Restore from previously saved snapshot." ||
        fail "the second run did not restore the snapshot"
    printf '%s\n' "$whole" | grep -qF "Create VM." && fail "the second run created the VM again"
    # The slot's copy of the VM log is that of the second VM process.
    grep -qF "Guest Log: guest done" "$SLOT/VBox.log" || fail "the guest did not finish"
    grep -qF "Guest Log: part one" "$SLOT/VBox.log" &&
        fail "the guest started over instead of resuming"
    at_least "$(checkpoint_elapsed)" "$(awk -v a="$first_elapsed" 'BEGIN { print a + 1 }')" ||
        fail "elapsed time $(checkpoint_elapsed) did not go on from $first_elapsed"
    # CPU time and elapsed time go on from the first run.
    cpu=$(sed -n 's/.*"kind":"status".*"current_cpu_time":\([0-9.e+-]*\).*/\1/p' "$JSON" | head -n 1)
    at_least "$cpu" "$first_cpu" || fail "CPU time $cpu restarted below $first_cpu"
    expect_nothing_registered
}

scenario_restart_after_sigkill() {
    two_part_job
    # Killed after the first CPU-time sample (10th iteration) and a checkpoint after it.
    run_job 90 --set checkpoint_period=2 --scenario "at 17 kill SIGKILL"
    [ "$(exit_status)" = null ] || fail "the wrapper was not killed"
    line=$(cat "$SLOT/vbox_checkpoint.txt")
    echo "$line" | grep -Eq '^[0-9]+\.[0-9]{6} [0-9]+\.[0-9]{6} [0-9]+ [0-9]+$' ||
        fail "checkpoint file after SIGKILL holds '$line'"
    rm -f "$SLOT/tavro_lockfile"
    run_job 90 --set checkpoint_period=2
    expect_finished_ok
    expect_log "Restore from previously saved snapshot."
}

# Kills the wrapper at random moments while it checkpoints every second; the checkpoint file is
# always whole.
scenario_sigkill_never_truncates_checkpoint() {
    basic_job "<minimum_checkpoint_interval>-600</minimum_checkpoint_interval>"
    long_guest
    for kill_at in $(awk 'BEGIN { srand(); for (i = 0; i < 4; i++) printf "%.2f ", 6 + rand() * 6 }'); do
        run_job 60 --set checkpoint_period=1 --scenario "at $kill_at kill SIGKILL"
        [ -f "$SLOT/vbox_checkpoint.txt" ] || fail "no checkpoint file after kill at $kill_at"
        line=$(cat "$SLOT/vbox_checkpoint.txt")
        echo "$line" | grep -Eq '^[0-9]+\.[0-9]{6} [0-9]+\.[0-9]{6} [0-9]+ [0-9]+$' ||
            fail "checkpoint file after kill at $kill_at holds '$line'"
        rm -f "$SLOT/tavro_lockfile"
    done
}

# ---- the client's requests while the job runs

scenario_suspend_resume() {
    basic_job "<job_duration>12</job_duration>"
    long_guest
    run_job 120 --scenario "at 5 suspend; at 15 resume"
    expect_finished_ok
    expect_log "VM state change detected. (old = 'running', new = 'paused')"
    # 12 s of job time plus 10 s suspended: the job cannot have ended before 20 s.
    t=$(sed -n 's/.*"kind":"exit","t":\([0-9.]*\).*/\1/p' "$JSON")
    at_least "$t" 20 || fail "ended after $t s although 10 s were suspended"
}

scenario_preferences_and_network() {
    basic_job "<enable_network/>"
    guest_script "compute 600 0.1"
    run_job 90 --scenario \
        "at 5 reread cpu_usage_limit=50 max_bytes_sec_down=20480 max_bytes_sec_up=8192; at 8 network suspend; at 11 network resume; at 14 quit"
    expect_temporary_exit
    expect_log "Preference change detected" "Setting CPU throttle for VM. (50%)" \
        "Setting network throttle for VM. (8KB)" "Disabling network access for VM." \
        "Enabling network access for VM."
}

scenario_trickles() {
    basic_job "<enable_shared_directory/>" "<trickle_trigger_file>t1.xml</trickle_trigger_file>" \
        "<trickle_trigger_file>t2.xml</trickle_trigger_file>"
    guest_script "write t1.xml <a>1</a>" "write t2.xml <b>2</b>" "compute 600 0.1"
    run_job 90 --scenario "at 25 quit" -- --trickle 6
    expect_temporary_exit
    expect_log "Feature: Enabling trickle-ups (Interval: 6.000000)" "Status Report: Trickle-Up Event."
    expect_records '<variety>cpu_time</variety>' '<cpu_time>6.000000</cpu_time>'
    expect_no_file shared/t1.xml
    expect_no_file shared/t2.xml
    # Each trigger file goes out as its own trickle-up.
    expect_records '<variety>t1.xml</variety>\n<a>1</a>' '<variety>t2.xml</variety>\n<b>2</b>'
    # Each trickle sent leaves its line: an admin's evidence that a result went out.
    expect_log "Trickle-up sent: variety 't1.xml', 8 bytes" "Trickle-up sent: variety 't2.xml', 8 bytes" \
        "Trickle-up sent: variety 'cpu_time', 29 bytes"
}

scenario_descriptors() {
    basic_job "<enable_network/>" "<pf_guest_port>80</pf_guest_port>" "<enable_remotedesktop/>"
    long_guest
    run_job 90 --scenario "at 8 quit"
    expect_temporary_exit
    expect_file vbox_port_forward.xml
    expect_file vbox_remote_desktop.xml
    port=$(sed -n 's/.*<host_port>\([0-9]*\)<.*/\1/p' "$SLOT/vbox_port_forward.xml")
    rd=$(sed -n 's/.*<host_port>\([0-9]*\)<.*/\1/p' "$SLOT/vbox_remote_desktop.xml")
    expect_records "\"web_graphics_url\":\"http://localhost:$port\"" \
        "\"remote_desktop_addr\":\"localhost:$rd\""
    [ "$(cut -d' ' -f3,4 "$SLOT/vbox_checkpoint.txt")" = "$port $rd" ] ||
        fail "the checkpoint file does not keep the ports $port $rd"
}

scenario_floppy_vask_format() {
    basic_job "<enable_floppyio/>" "<enable_vask_dataformat/>" "<enable_shared_directory/>"
    guest_script "floppy-read floppy.txt" "poweroff"
    run_job 90 --set user_name=ada --set userid=12 --set hostid=34 \
        --set user_total_credit=1.5 --set authenticator=k3y-e2e-5ecret
    expect_finished_ok
    expect_file shared/floppy.txt "$(printf 'TAVRO_USERNAME=ada\nTAVRO_AUTHENTICATOR=k3y-e2e-5ecret\nTAVRO_USERID=12\nTAVRO_HOSTID=34\nTAVRO_USER_TOTAL_CREDIT=1.5\nTAVRO_HOST_TOTAL_CREDIT=0')"
}

scenario_standalone() {
    basic_job
    short_guest
    run_job 90 --no-init-data
    expect_finished_ok
    expect_log "Detected: Headless Mode Disabled" "Create VM. (tavro_standalone"
    grep -q 'startvm "tavro_standalone"$' "$SLOT/vbox_replay.txt" ||
        fail "the stand-alone VM was started headless"
}

# ---- hostile values

scenario_shell_metacharacters() {
    # The marker's path is written three times into a result_name of at most 255 bytes: it lives
    # in a short folder of its own, whatever the length of TMPDIR.
    marker_dir=$(mktemp -d /tmp/vmi.XXXXXX) || fail "no folder for the marker"
    trap 'rm -rf "$marker_dir"; cleanup' EXIT
    marker=$marker_dir/m
    value="x\"; touch $marker; \$(touch $marker) \`touch $marker\` '"
    # In the machine's description (from the init data): stored literally.
    basic_job
    long_guest
    run_job 60 --set "result_name=$value" --scenario "at 6 quit"
    expect_temporary_exit
    name=$(registered_vms | sed -n 's/^"\([^"]*\)".*/\1/p' | head -n 1)
    VBoxManage -q showvminfo "$name" --machinereadable | grep -qF -- "$value" ||
        fail "the description did not reach VBoxManage literally"
    # In a job value: the stand-in refuses the controller model and names it literally.
    SLOT=$WORK/slot2
    mkdir -p "$SLOT"
    basic_job "<vm_disk_controller_model>PIIX4$value</vm_disk_controller_model>"
    short_guest
    run_job 60
    grep -qF -- "argument 'PIIX4$value'" "$SLOT/vbox_trace.txt" ||
        fail "the controller model did not reach VBoxManage literally"
    [ ! -e "$marker" ] || fail "a value ran a command"
}

scenario_authenticator_stays_secret() {
    secret=k3y-e2e-5ecret-value
    basic_job "<enable_floppyio/>" "<enable_vask_dataformat/>"
    guest_script "floppy-read" "compute 3 0.2" "poweroff"
    run_job 90 --set "authenticator=$secret"
    expect_finished_ok
    found=$(grep -rlF -- "$secret" "$SLOT" "$VBOX_USER_HOME" 2>/dev/null |
        grep -v -e '/init_data.xml$' -e '\.img$' || true)
    [ -z "$found" ] || fail "the authenticator appears in: $found"
}
