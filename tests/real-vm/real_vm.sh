#!/bin/sh
# The sample job end to end on a real virtual machine: the unchanged vamorin under the client
# stand-in, driving the VBoxManage front end over QEMU, with the test guest built from Debian's
# packages (sim/qemu/guest). One job, three runs of the wrapper:
#   1. created from the VDI; the guest reads the floppy, mounts the share, counts, writes its
#      progress and a trickle trigger; a checkpoint is taken; then the wrapper is killed
#      (SIGKILL) while the VM runs on;
#   2. the restarted wrapper powers the orphaned VM off and restores the checkpoint: the guest's
#      count goes on from the snapshot; the client suspends and resumes the job; a checkpoint;
#      the client quits (a temporary exit);
#   3. the wrapper restores the last checkpoint again and the guest counts to its end and powers
#      off: the job finishes, its trickle reached the client, nothing is left registered.
# Under TCG emulation the whole takes about two and a half minutes.
#   sh tests/real-vm/real_vm.sh BUILD_DIR [WORK_DIR]
set -u
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:?usage: real_vm.sh BUILD_DIR [WORK_DIR]}
case $build in /*) ;; *) build=$root/$build ;; esac
work=${2:-}
[ -n "$work" ] || work=$(mktemp -d "${TMPDIR:-/tmp}/vamorin-real-vm.XXXXXX")
mkdir -p "$work"
work=$(cd "$work" && pwd)

for program in "$build/bin/vamorin" "$build/sim/bin/tavro_client" "$build/sim/qemu/bin/VBoxManage"; do
    [ -x "$program" ] || {
        echo "real-vm: $program is missing; build first" >&2
        exit 64
    }
done

passed=0
failed=0
check() { # check TEXT COMMAND...: one named check
    text=$1
    shift
    if "$@"; then
        passed=$((passed + 1))
        echo "real-vm: ok: $text"
    else
        failed=$((failed + 1))
        echo "real-vm: FAILED: $text"
    fi
}

started=$(date +%s)
echo "real-vm: work directory $work"
echo "real-vm: load:$(uptime | sed 's/.*load average//')"
sh "$root/sim/qemu/guest/build-guest.sh" "$build/real-vm" || exit 1

slot=$work/slot
home=$work/virtualbox
rm -rf "$slot" "$home"
mkdir -p "$slot" "$home"
cp "$root/examples/slot/input.txt" "$slot/"
cp "$build/real-vm/vm_image.vdi" "$slot/vm_image.vdi"
# The sample job, its checkpoints as often as the client asks (the job's own floor would put
# the first one up to ten minutes away).
sed 's|</vbox_job>|  <minimum_checkpoint_interval>-600</minimum_checkpoint_interval>\n</vbox_job>|' \
    "$root/examples/slot/vbox_job.xml" >"$slot/vbox_job.xml"
VBOX_USER_HOME=$home
PATH=$build/sim/qemu/bin:$PATH
# Emulation, whatever the host: a /dev/kvm that opens may still not run a guest.
VAMORIN_QEMU_ACCEL=tcg
export VBOX_USER_HOME PATH VAMORIN_QEMU_ACCEL

# Every VM process this test started ends with it, whatever happens.
stop_vms() {
    for log in $(find "$work" -name 'VBox.log*' 2>/dev/null); do
        for pid in $(sed -n 's/.*Process ID: \([0-9][0-9]*\).*/\1/p' "$log"); do
            kill -9 "$pid" 2>/dev/null
        done
    done
}
trap 'stop_vms' EXIT
trap 'stop_vms; exit 130' INT TERM

# run N TIMEOUT SCENARIO: one run of the wrapper under the client stand-in.
run() {
    echo "real-vm: run $1: $3"
    rm -f "$slot/tavro_temporary_exit"
    t0=$(date +%s)
    "$build/sim/bin/tavro_client" --slot "$slot" --output "$work/client$1.json" --timeout "$2" \
        --set checkpoint_period=15 ${3:+--scenario "$3"} -- "$build/bin/vamorin" \
        >/dev/null 2>"$work/client$1.err"
    echo "real-vm: run $1 took $(($(date +%s) - t0)) s"
    # The VM logs of the machine so far, kept before the next run rotates them.
    mkdir -p "$work/logs$1"
    cp "$slot"/tavro_*/Logs/VBox.log* "$work/logs$1/" 2>/dev/null
}

# The counts the guest wrote, as numbers, one a line.
counts() { sed -n 's/^count \([0-9][0-9]*\)$/\1/p' "$slot/shared/count.log" 2>/dev/null; }
# True when the first count after the marker line is below the last one before it, and above 1:
# the guest went back to a snapshot's count, not to a fresh boot.
goes_back_after() {
    awk -v marker="$1" '
        $0 == marker { after = 1; next }
        /^count / { n = $2 + 0; if (after && !judged) { back = seen && n < last && n > 1; judged = 1 }
                    last = n; seen = 1 }
        END { exit back ? 0 : 1 }' "$slot/shared/count.log"
}
log_has() { grep -q -- "$2" "$1" 2>/dev/null; }
# The count lines of the VM log written while the machine was suspended for longer than 5 s
# (a checkpoint suspends it for less): none may be there.
counts_while_suspended() {
    awk '
        function secs(stamp) { split(stamp, p, ":"); return p[1] * 3600 + p[2] * 60 + p[3] }
        /to .SUSPENDED./ { since = secs($1); inside = 1; n = 0; next }
        /from .SUSPENDED. to/ { if (inside && secs($1) - since > 5) { long++; bad += n } inside = 0; next }
        inside && /Guest Log: count/ { n++ }
        END { if (!long) { print "none"; exit } print bad + 0 }' "$1"
}

# ---- run 1: created from the VDI, a checkpoint, then the wrapper is killed.
run 1 150 "at 40 kill SIGKILL"
check "run 1 created the VM from the VDI" log_has "$slot/stderr.txt" "Adding virtual disk drive to VM. (vm_image.vdi)"
check "run 1 took a checkpoint" log_has "$slot/stderr.txt" "Checkpoint completed."
check "the guest read the floppy" log_has "$slot/stderr.txt" "Guest Log: floppy message of"
check "the guest mounted the share and read the job's input" \
    log_has "$slot/stderr.txt" "Guest Log: input: input data for the sample job"
check "the guest's progress reached the client" \
    sh -c "grep '\"kind\":\"status\"' '$work/client1.json' | grep -q '\"fraction_done\":0\.[0-9]*[1-9]'"
check "the VM outlived the killed wrapper" sh -c "VBoxManage -q list runningvms | grep -q tavro_"
echo "--- run 2" >>"$slot/shared/count.log"

# ---- run 2: the orphaned VM is powered off and the checkpoint restored; suspend, resume, quit.
run 2 150 "at 20 suspend; at 32 resume; at 50 quit"
check "run 2 restored the checkpoint" log_has "$slot/stderr.txt" "Restore completed."
check "the restored guest counts on from the snapshot" goes_back_after "--- run 2"
check "the guest booted only once (one count 1)" test "$(counts | grep -c '^1$')" -eq 1
check "the restored VM loaded its saved state" log_has "$work/logs2/VBox.log" "Restored the saved state in"
suspended=$(counts_while_suspended "$work/logs2/VBox.log")
check "the client's suspension paused the guest (counts written meanwhile: $suspended)" \
    test "$suspended" != none -a "$suspended" -le 1 2>/dev/null
check "the quit was a temporary exit" test -e "$slot/tavro_temporary_exit"
echo "--- run 3" >>"$slot/shared/count.log"

# ---- run 3: restored once more, the guest counts to its end and powers off.
run 3 240 ""
check "run 3 restored the checkpoint" log_has "$slot/VBox.log" "Restored the saved state in"
check "the guest went on from its count" sh -c "sed -n '/^--- run 3\$/,\$p' '$slot/shared/count.log' | sed -n 2p | grep -qv '^count 1\$'"
check "the guest counted to its end" test "$(counts | tail -n 1)" = 90
check "the job finished" test -e "$slot/tavro_finish_called"
check "the wrapper ended with status 0" grep -q '"kind":"exit".*"status":0' "$work/client3.json"
check "the guest's output is in the share" log_has "$slot/shared/output.txt" "sample result: 42"
check "the trickle reached the client" sh -c "cat '$work'/client*.json | grep -q '\"kind\":\"trickle_up\".*result_trickle.xml'"
check "the power-off was seen as the guest's own" log_has "$slot/stderr.txt" "Virtual machine exited."
check "nothing is left registered" test -z "$(VBoxManage -q list vms)"
check "no VM process is left" sh -c "! VBoxManage -q list runningvms | grep -q ."

echo "real-vm: $(counts | wc -l) counts over three runs; checkpoints: $(grep -c 'Checkpoint completed.' "$slot/stderr.txt")"
echo "real-vm: took $(($(date +%s) - started)) s in all"
echo "real-vm: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
