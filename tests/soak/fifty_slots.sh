#!/bin/sh
# Fifty slots at once: SOAK_SLOTS wrappers (default 50) in as many slots, all on one VirtualBox
# home, every third with port forwarding and every fourth with the remote desktop. Each guest
# sends one trickle naming its slot, logs a line naming it and powers off. All must finish, with
# distinct host ports, no file or message of one slot in another, and nothing left registered.
# Prints the wall time.
set -u
SCENARIO=fifty_slots
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/../e2e/lib.sh"
. "$HERE/soak_lib.sh"
COUNT=${SOAK_SLOTS:-50}
echo "fifty slots: $COUNT wrappers, work $WORK"

for i in $(seq 1 "$COUNT"); do
    SLOT=$WORK/slots/$i
    mkdir -p "$SLOT"
    set -- "<os_name>Linux26</os_name>" "<memory_size_mb>64</memory_size_mb>" \
        "<enable_shared_directory/>" "<trickle_trigger_file>result.xml</trickle_trigger_file>"
    [ $((i % 3)) -eq 0 ] && set -- "$@" "<enable_network/>" "<pf_guest_port>80</pf_guest_port>"
    [ $((i % 4)) -eq 0 ] && set -- "$@" "<enable_remotedesktop/>"
    job_file "$@"
    guest_script "log slot $i starting" "write result.xml <slot>$i</slot>" "compute 15 0.05" \
        "log slot $i done" "poweroff"
done

start=$(date +%s.%N)
for i in $(seq 1 "$COUNT"); do
    "$SIM_BIN_DIR/tavro_client" --slot "$WORK/slots/$i" --output "$WORK/client$i.json" \
        --timeout 400 --set "result_name=soak_wu_${i}_0" --set "wu_name=soak_wu_$i" \
        -- "$VAMORIN" >/dev/null 2>&1 &
done
wait
end=$(date +%s.%N)
wall=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.1f", b - a }')

ports=$WORK/ports.txt
: >"$ports"
for i in $(seq 1 "$COUNT"); do
    SLOT=$WORK/slots/$i
    JSON=$WORK/client$i.json
    expect_finished_ok
    expect_log "Guest Log: slot $i done"
    expect_records "<slot>$i</slot>"
    [ "$(grep -c '"kind":"trickle_up"' "$JSON")" -eq 1 ] || fail "slot $i: not one trickle"
    name=$(sed -n 's/.*Create VM. (\(tavro_[0-9a-f]*\),.*/\1/p' "$SLOT/stderr.txt")
    [ -n "$name" ] || fail "slot $i: no machine was created"
    echo "$name" >>"$WORK/names.txt"
    # Nothing of another slot: its guest's lines, its trickle, its machine's files.
    for j in $(seq 1 "$COUNT"); do
        [ "$j" -eq "$i" ] && continue
        ! grep -qF -e "Guest Log: slot $j " "$SLOT/stderr.txt" ||
            fail "slot $i holds the log of slot $j"
        ! grep -qF "<slot>$j</slot>" "$JSON" || fail "slot $i got the trickle of slot $j"
    done
    for dir in "$SLOT"/tavro_*; do
        [ -d "$dir" ] && [ "${dir##*/}" != "$name" ] && fail "slot $i holds the machine folder $dir"
    done
    if [ $((i % 3)) -eq 0 ]; then
        port=$(sed -n 's/.*<host_port>\([0-9]*\)<.*/\1/p' "$SLOT/vbox_port_forward.xml")
        [ -n "$port" ] || fail "slot $i: no port-forwarding descriptor"
        echo "$port forward $i" >>"$ports"
    fi
    if [ $((i % 4)) -eq 0 ]; then
        port=$(sed -n 's/.*<host_port>\([0-9]*\)<.*/\1/p' "$SLOT/vbox_remote_desktop.xml")
        [ -n "$port" ] || fail "slot $i: no remote-desktop descriptor"
        echo "$port desktop $i" >>"$ports"
    fi
done
# No slot's log names another slot's machine.
for i in $(seq 1 "$COUNT"); do
    SLOT=$WORK/slots/$i
    own=$(sed -n "${i}p" "$WORK/names.txt")
    others=$(grep -vxF "$own" "$WORK/names.txt")
    ! printf '%s\n' "$others" | grep -qF -f - "$SLOT/stderr.txt" ||
        fail "slot $i names another slot's machine"
done
SLOT=$WORK/slots/1
clashes=$(cut -d' ' -f1 "$ports" | sort | uniq -d)
[ -z "$clashes" ] || fail "host ports used twice: $(grep -E "^($(echo $clashes | tr ' ' '|')) " "$ports")"
[ -z "$(sort "$WORK/names.txt" | uniq -d)" ] || fail "two slots made the same machine"
expect_nothing_registered
live=$(home_vboxmanage_processes)
[ -z "$live" ] || fail "VM processes still alive: $live"

echo "slots: $COUNT, all finished with status 0; host ports: $(wc -l <"$ports") distinct"
echo "wall time: $wall s (load: $(cut -d' ' -f1-3 /proc/loadavg))"
echo "ok: fifty slots"
