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

# The distributions' warning that the driver's device is missing, before every command.
scenario_no_vboxdrv() {
    basic_job
    short_guest
    faults "* | * | no-vboxdrv"
    run_job 60
    expect_temporary_exit \
        "The character device /dev/vboxdrv does not exist: the VirtualBox kernel driver is not loaded."
}

# The start script's warning that the user is not in the "vboxusers" group, before every command.
scenario_not_in_vboxusers() {
    basic_job
    short_guest
    faults "* | * | no-vboxusers"
    run_job 60
    expect_temporary_exit \
        "The user running the job is not a member of the 'vboxusers' group and cannot start VMs."
}

# The hypervisor's service cannot be reached on a Linux host, at every command.
scenario_service_down() {
    basic_job
    short_guest
    faults "* | * | service-down"
    run_job 120
}

# Today's codes of hardware virtualisation in the VM log: off in the firmware (Intel), missing
# and held by another hypervisor (AMD).
scenario_start_vmx_disabled() {
    start_failure_final "1 | startvm * | vm-fail VERR_VMX_MSR_ALL_VMX_DISABLED" $((256 - 148)) \
        "Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED"
}
scenario_start_svm_missing() {
    start_failure_final "1 | startvm * | vm-fail VERR_SVM_NO_SVM" 5 \
        "NOTE: VirtualBox has reported an improperly configured virtual machine."
}
scenario_start_svm_in_use() {
    start_failure_temporary "1 | startvm * | vm-fail VERR_SVM_IN_USE" \
        "Forign VM Hypervisor locked hardware acceleration features." \
        "NOTE: VirtualBox hypervisor reports that another hypervisor has locked"
}

# The host's memory as today's hypervisor names it, at the start.
scenario_start_gmm_limit() {
    start_failure_temporary "1 | startvm * | vm-fail VERR_GMM_HIT_GLOBAL_LIMIT" \
        "VM Hypervisor was unable to allocate enough memory to start VM." \
        "NOTE: VirtualBox has failed to allocate enough memory to start the configured"
}
