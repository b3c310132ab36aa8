#!/bin/sh
# Runs the sample job of examples/slot from start to end: the real vamorin under the client
# stand-in (tavro_client), driving the hypervisor stand-in (VBoxManage) in a temporary slot with a
# temporary VirtualBox home. Prints the wrapper's log lines as they come and a summary at the end.
#   sh examples/demo.sh BUILD_DIR
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
case $build in /*) ;; *) build=$root/$build ;; esac
vamorin=$build/bin/vamorin
sim=$build/sim/bin
for program in "$vamorin" "$sim/tavro_client" "$sim/VBoxManage"; do
    if [ ! -x "$program" ]; then
        echo "demo: $program is missing; build first (cmake --build $build)" >&2
        exit 1
    fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/vamorin-demo.XXXXXX")
slot=$work/slot
mkdir -p "$slot" "$work/virtualbox"
cp -R "$root/examples/slot/." "$slot/"
# A VirtualBox home of its own, never the user's; the stand-in VBoxManage comes first on PATH.
VBOX_USER_HOME=$work/virtualbox
PATH=$sim:$PATH
export VBOX_USER_HOME PATH
records=$work/client.json

echo "vamorin demo: slot $slot"
echo "running the sample job (about 30 s) ..."
echo
"$sim/tavro_client" --slot "$slot" --output "$records" --timeout 180 \
    --set result_name=demo_job_0 --set user_name=demo --set checkpoint_period=60 \
    -- "$vamorin" >/dev/null 2>"$work/client.err" &
client=$!

# Follow stderr.txt while the job runs.
shown=0
show_new_lines() {
    [ -f "$slot/stderr.txt" ] || return 0
    total=$(wc -l <"$slot/stderr.txt")
    if [ "$total" -gt "$shown" ]; then
        sed -n "$((shown + 1)),${total}p" "$slot/stderr.txt"
        shown=$total
    fi
}
while kill -0 "$client" 2>/dev/null; do
    show_new_lines
    sleep 1
done
client_status=0
wait "$client" || client_status=$?
show_new_lines

# number FIELD RECORD_LINE: the numeric value of "FIELD":value in a JSON line.
number() {
    printf '%s\n' "$2" | sed -n "s/.*\"$1\":\([-0-9.eE+a-z]*\).*/\1/p"
}
exit_record=$(grep '"kind":"exit"' "$records" 2>/dev/null || true)
last_status=$(grep '"kind":"status"' "$records" 2>/dev/null | tail -n 1 || true)
status=$(number status "$exit_record")
run_time=$(number t "$exit_record")
cpu=$(number current_cpu_time "$last_status")
fraction=$(number fraction_done "$last_status")
trickles=$(grep -c '"kind":"trickle_up"' "$records" 2>/dev/null || true)
reports=$(grep -c '"kind":"status"' "$records" 2>/dev/null || true)

if [ -e "$slot/tavro_finish_called" ] && [ "$status" = 0 ]; then
    meaning="finished: the job is complete and its result can be reported"
elif [ -e "$slot/tavro_temporary_exit" ]; then
    meaning="exited temporarily: the client would run it again after $(head -n 1 "$slot/tavro_temporary_exit") s"
    reason=$(sed -n 2p "$slot/tavro_temporary_exit")
    [ -n "$reason" ] && meaning="$meaning ($reason)"
elif [ -z "$status" ]; then
    meaning="did not end normally (see $work/client.err)"
else
    meaning="failed: the job ends with an error status"
fi

echo
echo "==================== summary ===================="
echo "ended:            exit status ${status:-none}, $meaning"
echo "elapsed:          ${run_time:-?} s from start to exit (client stand-in exit $client_status)"
echo "CPU time:         ${cpu:-?} s, as last reported to the client"
echo "progress:         ${fraction:-?} (fraction done, last of ${reports:-0} status reports)"
echo "trickle-ups:      ${trickles:-0} announced"
if [ -f "$slot/trickle_up.xml" ]; then
    sed 's/^/                    /' "$slot/trickle_up.xml"
    echo
fi
printf 'marker files:    '
for marker in tavro_finish_called tavro_temporary_exit; do
    if [ -e "$slot/$marker" ]; then printf ' %s (present)' "$marker"; else printf ' %s (absent)' "$marker"; fi
done
echo
if [ -f "$slot/shared/output.txt" ]; then
    echo "guest output:     $(cat "$slot/shared/output.txt")"
fi
vms=$(VBoxManage -q list vms 2>/dev/null || true)
echo "left registered:  ${vms:-nothing}"
echo "slot:             $slot"
echo "stderr.txt:       $slot/stderr.txt"
echo "client records:   $records"
[ "$status" = 0 ] && [ -e "$slot/tavro_finish_called" ]
