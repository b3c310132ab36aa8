#!/bin/sh
# The kill soak: one job on the stand-ins, SIGKILLed at random moments and restarted,
# SOAK_CYCLES times (default 100); in some cycles the VBoxManage stand-in is killed in the middle
# of a snapshot, in others the VM process left behind by the killed wrapper is killed too. After
# every kill vbox_checkpoint.txt holds one complete line and the accounted elapsed time has not
# gone back. Then the job is aborted: no machine stays registered and no VM process lives. Last, a
# fresh job whose VM process is killed while the wrapper watches it ends as a premature shutdown.
# SOAK_SEED fixes the random moments. Prints the counts at the end.
set -u
SCENARIO=kill_soak
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/../e2e/lib.sh"
. "$HERE/../e2e/scenarios.sh"
. "$HERE/soak_lib.sh"
CYCLES=${SOAK_CYCLES:-100}
SOAK_SEED=${SOAK_SEED:-$$}
echo "kill soak: $CYCLES cycles, seed $SOAK_SEED, work $WORK"

wrapper_kills=0
vboxmanage_kills=0
vm_kills=0
timely_endings=0

# Kills, in the background, the first VBoxManage invocation of the run writing $1 whose command
# line holds "snapshot"; leaves a mark in $WORK/vboxmanage_killed when it did.
kill_snapshot_command() {
    (
        for _ in $(seq 1 200); do
            app=$(app_pid_of_run "$1")
            if [ -n "$app" ]; then
                for pid in $(descendants "$app"); do
                    if [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = VBoxManage ] &&
                        tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline" | grep -q 'snapshot .* take'; then
                        kill -9 "$pid" && echo "$pid" >>"$WORK/vboxmanage_killed"
                        exit 0
                    fi
                done
            fi
            sleep 0.1
        done
    ) &
}

basic_job "<minimum_checkpoint_interval>-600</minimum_checkpoint_interval>"
long_guest
previous=0
for cycle in $(seq 1 "$CYCLES"); do
    kill_at=$(random_between 5 14 "$cycle")
    rm -f "$VBOX_USER_HOME/faults.txt" "$WORK/vboxmanage_killed"
    if [ $((cycle % 5)) -eq 0 ]; then
        # The snapshot command waits 4 s before it works, and dies in the wait.
        faults "1 | snapshot * take * | delay 4"
        kill_at=$(random_between 9 15 "$cycle")
        kill_snapshot_command "$WORK/client$((RUN + 1)).json"
    fi
    run_job 60 --set checkpoint_period=2 --scenario "at $kill_at kill SIGKILL"
    wait
    [ -s "$WORK/vboxmanage_killed" ] && vboxmanage_kills=$((vboxmanage_kills + 1))
    status=$(exit_status)
    if [ "$status" = null ]; then
        wrapper_kills=$((wrapper_kills + 1))
    elif [ -e "$SLOT/tavro_temporary_exit" ]; then
        # A defined ending of its own before the kill (a command that failed in the kill's wake).
        timely_endings=$((timely_endings + 1))
    else
        fail "cycle $cycle: the job ended with status $status instead of being killed"
    fi
    [ -f "$SLOT/vbox_checkpoint.txt" ] || fail "cycle $cycle: no checkpoint file"
    line=$(cat "$SLOT/vbox_checkpoint.txt")
    echo "$line" | grep -Eq '^[0-9]+\.[0-9]{6} [0-9]+\.[0-9]{6} [0-9]+ [0-9]+$' ||
        fail "cycle $cycle (killed at $kill_at s): checkpoint file holds '$line'"
    elapsed=$(checkpoint_elapsed)
    at_least "$elapsed" "$previous" ||
        fail "cycle $cycle: accounted elapsed time went back from $previous to $elapsed"
    previous=$elapsed
    if [ $((cycle % 7)) -eq 3 ]; then
        vm=$(vm_pid_of_slot "$SLOT")
        if [ -n "$vm" ] && kill -9 "$vm" 2>/dev/null; then
            vm_kills=$((vm_kills + 1))
        fi
    fi
    rm -f "$SLOT/tavro_lockfile" "$SLOT/tavro_temporary_exit"
done

run_job 90 --set checkpoint_period=2 --scenario "at 8 abort"
expect_exit 194
expect_nothing_registered
sleep 2
live=$(home_vboxmanage_processes)
[ -z "$live" ] || fail "VM processes still alive after the abort: $live"
final_elapsed=$previous

# A VM process killed while the wrapper watches it.
SLOT=$WORK/slot_vm
mkdir -p "$SLOT"
basic_job
long_guest
(
    for _ in $(seq 1 100); do
        vm=$(vm_pid_of_slot "$SLOT")
        [ -n "$vm" ] && sleep 3 && kill -9 "$vm" && exit 0
        sleep 0.1
    done
) &
run_job 60
wait
expect_exit 194
expect_log "VM Premature Shutdown Detected."
expect_nothing_registered
live=$(home_vboxmanage_processes)
[ -z "$live" ] || fail "VM processes still alive: $live"

echo "cycles: $CYCLES; wrapper SIGKILLs: $wrapper_kills; own endings before the kill: $timely_endings"
echo "VBoxManage killed mid-snapshot: $vboxmanage_kills; orphaned VM processes killed: $vm_kills"
echo "unreadable checkpoint files: 0; elapsed time regressions: 0; accounted elapsed at the end: $final_elapsed s"
echo "after the abort: registered machines 0, live VM processes 0; VM killed under a running wrapper: exit 194"
echo "ok: kill soak"
