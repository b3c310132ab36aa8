# How soon the wrapper reacts to what happens to its VM outside its own commands: a pause or a
# resume from another tool, a killed VM process, a power-off from outside. The loop asks the
# hypervisor for the state only after a sign (or every 30 s), so each scenario acts a few seconds
# after the last query and checks that the wrapper's reaction, its first command after the
# change as the VBoxManage stand-in recorded it in runs.txt, came within 2 s. Both times are of
# the one wall clock, to the microsecond; the scenario's own time is taken before it acts.

# These helpers share one shell with every other *_scenarios.sh: their names are their own.

# The wrapper's process id, from the prefix of its first log line.
wrapper_pid() {
    sed -n 's/^[0-9-]* [0-9:]* (\([0-9]*\)):.*/\1/p' "$SLOT/stderr.txt" 2>/dev/null | head -n 1
}
# The running machine's name and the VM process's id.
registered_machine() {
    registered_vms | sed -n 's/^"\([^"]*\)".*/\1/p' | head -n 1
}
vm_process_id() {
    sed -n 's/.*Process ID: \([0-9][0-9]*\).*/\1/p' "$SLOT/VBox.log" 2>/dev/null | head -n 1
}
wall_clock() { date +%s.%N; }

# wait_until_true COMMAND...: runs COMMAND every 0.1 s until it succeeds, for at most 60 s.
wait_until_true() {
    i=0
    while ! "$@" >/dev/null 2>&1; do
        i=$((i + 1))
        [ "$i" -lt 600 ] || return 1
        sleep 0.1
    done
}
vm_started() { grep -qF "Successfully started VM." "$SLOT/stderr.txt"; }
# wrapper_ran WORDS: the wrapper has run a command containing WORDS.
wrapper_ran() {
    pid=$(wrapper_pid)
    [ -n "$pid" ] && awk -v pid="$pid" -v words="$1" '$3 == pid && index($0, words) { found = 1 }
        END { exit !found }' "$VBOX_USER_HOME/runs.txt"
}

# reaction SINCE [WORDS]: seconds from SINCE to the start of the wrapper's first command after it
# that contains WORDS (any command but a state query when WORDS is empty); empty when none.
# Runs of the scenario's own, from another process, do not count.
reaction() {
    awk -v pid="$(wrapper_pid)" -v since="$1" -v words="${2:-}" '
        $3 == pid && $1 >= since && (words == "" ? $6 != "showvminfo" : index($0, words)) {
            printf "%.3f\n", $1 - since; exit }' "$VBOX_USER_HOME/runs.txt"
}
# expect_reaction SINCE WHAT [WORDS]
expect_reaction() {
    took=$(reaction "$1" "${3:-}")
    [ -n "$took" ] || fail "no reaction to $2"
    echo "reaction to $2: $took s"
    at_least 2 "$took" || fail "the reaction to $2 took $took s, more than 2 s"
}

# The VM paused from outside while the client wants it running: the wrapper resumes it.
scenario_reaction_paused_from_outside() {
    basic_job
    long_guest
    (
        wait_until_true vm_started && sleep 4 &&
            wall_clock >"$WORK/changed" && VBoxManage -q controlvm "$(registered_machine)" pause
    ) >/dev/null 2>&1 &
    run_job 90 --scenario "at 20 quit"
    wait
    [ -s "$WORK/changed" ] || fail "the VM was never paused from outside"
    expect_temporary_exit
    expect_log "VM state change detected. (old = 'running', new = 'paused')"
    expect_reaction "$(cat "$WORK/changed")" "a pause from outside" " resume"
}

# The VM resumed from outside while the client has the job suspended: the wrapper pauses it again.
scenario_reaction_resumed_from_outside() {
    basic_job
    long_guest
    (
        wait_until_true wrapper_ran " pause" && sleep 4 &&
            wall_clock >"$WORK/changed" && VBoxManage -q controlvm "$(registered_machine)" resume
    ) >/dev/null 2>&1 &
    run_job 90 --scenario "at 8 suspend; at 25 quit"
    wait
    [ -s "$WORK/changed" ] || fail "the VM was never resumed from outside"
    expect_temporary_exit
    expect_log "VM state change detected. (old = 'paused', new = 'running')"
    expect_reaction "$(cat "$WORK/changed")" "a resume from outside" " pause"
}

# The VM process killed: a crash, noticed by the process's end.
scenario_reaction_vm_killed() {
    basic_job
    long_guest
    (
        wait_until_true vm_started && sleep 4 &&
            wall_clock >"$WORK/changed" && kill -9 "$(vm_process_id)"
    ) >/dev/null 2>&1 &
    run_job 90
    wait
    [ -s "$WORK/changed" ] || fail "the VM process was never killed"
    expect_exit 194
    expect_log "virtualbox/vboxheadless is no longer running." "VM Premature Shutdown Detected."
    expect_reaction "$(cat "$WORK/changed")" "a killed VM process"
    expect_nothing_registered
}

# The VM powered off from outside: it stopped, as if the guest had shut down.
scenario_reaction_powered_off_from_outside() {
    basic_job
    long_guest
    (
        wait_until_true vm_started && sleep 4 &&
            wall_clock >"$WORK/changed" && VBoxManage -q controlvm "$(registered_machine)" poweroff
    ) >/dev/null 2>&1 &
    run_job 90
    wait
    [ -s "$WORK/changed" ] || fail "the VM was never powered off from outside"
    expect_finished_ok
    expect_log "Virtual machine exited."
    expect_reaction "$(cat "$WORK/changed")" "a power-off from outside"
    expect_nothing_registered
}
