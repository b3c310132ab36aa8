# Scenarios of the admin tools' tests beside those of tests/e2e/scenarios.sh (sourced after it):
# job files written the way a first own job goes wrong.

# A disk controller type the hypervisor tool does not know: the controller command fails without
# a result code, and the next command, the disk attachment, fails for the missing controller.
scenario_bad_disk_controller() {
    basic_job "<vm_disk_controller_type>nvme</vm_disk_controller_type>"
    short_guest
    run_job 90
    expect_exit 1
    expect_log "Error in storage attach (fixed disk) for VM: -2135228415"
    expect_nothing_registered
}

# No memory_size_mb: the memory command fails at once.
scenario_missing_memory() {
    job_file "<os_name>Linux26</os_name>"
    short_guest
    run_job 90
    expect_log "Error in modifymem for VM"
    expect_nothing_registered
}

# A quit whose temporary-exit marker cannot be written (a directory stands in its place).
scenario_marker_unwritable() {
    basic_job
    long_guest
    mkdir "$SLOT/tavro_temporary_exit"
    run_job 90 --scenario "at 6 quit"
    expect_exit 196
    expect_log "Error: could not write 'tavro_temporary_exit'"
}

# A guest in guru meditation whose power-off hangs at the ending: the machine is left as it is and
# the job comes back later. The bounds are shortened to a twentieth.
scenario_hung_power_off() {
    basic_job
    guest_script "compute 3 0.2" "guru"
    faults "* | controlvm * poweroff | hang"
    VAMORIN_VBM_TIMEOUT_SCALE=0.05 run_job 120
    expect_temporary_exit "VM job unmanageable, restarting later."
    expect_log "vbm_popen: no end after"
}
