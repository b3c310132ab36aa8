#!/bin/sh
# The wrapper's whole-process cost beside its floor: runs a long job (the sample job's settings,
# a guest that sleeps through the window and reports progress) under the client stand-in with the
# hypervisor stand-in, and beside the same VM the floor program (a 0.1 s timer thread and one
# /proc/<vm pid>/stat read per second). Prints, for both, own CPU per hour of job (children
# excluded), the children's CPU per hour (the VBoxManage runs) and the peak RSS (VmHWM), as
# min/median of the runs, and the wrapper's own CPU from its start to "Starting VM.".
#
#   sh bench/overhead/overhead.sh [options]      (or ./run overhead [options])
#   --minutes M    length of the job's window (default 5)
#   --runs R       runs (default 3); --parallel runs them at the same time
#   --procs N      N extra sleeping host processes while the jobs run
#   --log-mb M     VBox.log grown by M MiB right after the VM started
#   --prefs-mb P   P MiB of project preferences in init_data.xml (the client's shared memory is
#                  then the slot's mmap file, so that the init data can be written beforehand)
#   --static       the wrapper and the floor linked statically
#   --wrapper FILE measure this wrapper binary instead of the one built here (a before/after)
#   --no-build     use the builds as they are
#   --keep         keep the work directories
# Builds (Release) in build-overhead/ and, for --static, build-overhead-static/.
set -eu
# The whole script is one block, read before it runs: an edit while a measurement runs is safe.
{

root=$(cd "$(dirname "$0")/../.." && pwd)
minutes=5
runs=3
procs=0
log_mb=0
prefs_mb=
static=0
build=1
parallel=0
keep=0
wrapper=
while [ $# -gt 0 ]; do
    case $1 in
    --minutes) minutes=$2; shift ;;
    --runs) runs=$2; shift ;;
    --procs) procs=$2; shift ;;
    --log-mb) log_mb=$2; shift ;;
    --prefs-mb) prefs_mb=$2; shift ;;
    --static) static=1 ;;
    --wrapper) wrapper=$2; shift ;;
    --no-build) build=0 ;;
    --parallel) parallel=1 ;;
    --keep) keep=1 ;;
    *)
        sed -n '10,22p' "$0" | sed 's/^# \{0,1\}//' >&2
        exit 2
        ;;
    esac
    shift
done

dyn=$root/build-overhead
sta=$root/build-overhead-static
jobs=${OVERHEAD_BUILD_JOBS:-8}
if [ "$build" = 1 ]; then
    config="-DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DVAMORIN_TOOLS=ON"
    cmake -S "$root" -B "$dyn" $config >/dev/null
    cmake --build "$dyn" -j "$jobs" --target vamorin tavro_client VBoxManage overhead_floor \
        overhead_probe >/dev/null
    if [ "$static" = 1 ]; then
        cmake -S "$root" -B "$sta" $config -DVAMORIN_STATIC=ON >/dev/null
        cmake --build "$sta" -j "$jobs" --target vamorin overhead_floor >/dev/null
    fi
fi
sim=$dyn/sim/bin
probe=$dyn/bench/overhead/overhead_probe
if [ "$static" = 1 ]; then
    vamorin=$sta/bin/vamorin
    floor=$sta/bench/overhead/overhead_floor
else
    vamorin=$dyn/bin/vamorin
    floor=$dyn/bench/overhead/overhead_floor
fi
[ -n "$wrapper" ] && vamorin=$wrapper
for program in "$vamorin" "$floor" "$probe" "$sim/tavro_client" "$sim/VBoxManage"; do
    [ -x "$program" ] || { echo "overhead: $program is missing (drop --no-build)" >&2; exit 1; }
done

top=$(mktemp -d "${TMPDIR:-/tmp}/vamorin-overhead.XXXXXX")
sleepers=""
finish() {
    for pid in $sleepers; do kill "$pid" 2>/dev/null || true; done
    # VM processes of these runs that outlived their job (their ids are in the VM logs).
    for log in $(find "$top" -name 'VBox.log*' 2>/dev/null); do
        for pid in $(sed -n 's/.*Process ID: \([0-9][0-9]*\).*/\1/p' "$log"); do
            kill -9 "$pid" 2>/dev/null || true
        done
    done
    if [ "$keep" = 1 ]; then echo "kept $top"; else rm -rf "$top"; fi
}
trap finish EXIT
trap 'exit 130' INT TERM HUP

i=0
while [ "$i" -lt "$procs" ]; do
    sleep 86400 &
    sleepers="$sleepers $!"
    i=$((i + 1))
done

# The filler for --log-mb: log-like lines of 128 bytes with the VM's time stamp.
if [ "$log_mb" != 0 ]; then
    awk -v n="$((log_mb * 8192))" 'BEGIN {
        pad = sprintf("%95s", ""); gsub(/ /, "x", pad)
        for (i = 0; i < n; i++) printf "00:00:01.%06d filler line %08d %s\n", i % 1000000, i, pad
    }' >"$top/filler"
fi

seconds=$((minutes * 60))
# guest_script FILE: the long job's guest, with the sample job's floppy read and progress file.
guest_script() {
    {
        echo "guest-script 1"
        echo "log overhead job starting"
        echo "floppy-read"
        step=1
        while [ "$step" -le 10 ]; do
            echo "sleep $((seconds / 10))"
            echo "write progress.txt 0.$step\\n" | sed 's/0\.10/1/'
            step=$((step + 1))
        done
        echo "write output.txt done\\n"
        echo "poweroff"
    } >"$1"
}

# init_data FILE: init_data.xml with P MiB of project preferences, laid out by the client
# stand-in itself (a run of `true`), the client's process id being this script's.
init_data() {
    t=$top/template
    mkdir -p "$t"
    "$sim/tavro_client" --slot "$t/slot" --output "$t/client.json" --shm mmap \
        --set "client_pid=$$" \
        --set "project_preferences=$(printf '<project_preferences>\n@PREFS@\n</project_preferences>')" \
        -- true >/dev/null 2>&1
    awk -v n="$((prefs_mb * 8192))" '
        $0 == "@PREFS@" {
            pad = sprintf("%100s", ""); gsub(/ /, "p", pad)
            for (i = 0; i < n; i++) printf "<item_%08d>%s</item_%08d>\n", i, substr(pad, 1, 97), i
            next
        }
        { print }' "$t/slot/init_data.xml" >"$1"
}
if [ -n "$prefs_mb" ]; then
    init_data "$top/init_data.xml"
fi

# one_run N: a job under the client stand-in with the probe around the wrapper, and the floor
# beside its VM. Leaves wrapper.txt, floor.txt and ok (when the job finished) in run N's folder.
one_run() {
    run=$1
    w=$top/run$run
    slot=$w/slot
    mkdir -p "$slot" "$w/vbox" "$w/home"
    cp "$root/examples/slot/vbox_job.xml" "$root/examples/slot/input.txt" "$slot/"
    guest_script "$slot/vm_image.vdi"
    set -- --slot "$slot" --output "$w/client.json" --timeout $((seconds + 600))
    if [ -n "$prefs_mb" ]; then
        set -- "$@" --shm mmap --init-data-file "$top/init_data.xml"
    fi
    VBOX_USER_HOME=$w/vbox HOME=$w/home PATH=$sim:$PATH \
        "$sim/tavro_client" "$@" -- "$probe" --out "$w/wrapper.txt" --slot "$slot" -- \
        "$vamorin" >/dev/null 2>"$w/client.err" &
    client=$!
    vm=""
    while [ -z "$vm" ] && kill -0 "$client" 2>/dev/null; do
        sleep 0.2
        log=$(find "$slot" -name VBox.log 2>/dev/null | head -n 1)
        [ -n "$log" ] && vm=$(sed -n 's/.*Process ID: \([0-9][0-9]*\).*/\1/p' "$log" | head -n 1)
    done
    if [ -n "$vm" ]; then
        "$floor" --pid "$vm" --out "$w/floor.txt" &
        floor_pid=$!
        # The log grows once the wrapper has taken the VM's process id from its head.
        if [ "$log_mb" != 0 ]; then
            while ! grep -q "Successfully started VM" "$slot/stderr.txt" 2>/dev/null &&
                kill -0 "$client" 2>/dev/null; do
                sleep 0.2
            done
            cat "$top/filler" >>"$log"
        fi
    fi
    wait "$client" || true
    [ -n "$vm" ] && wait "$floor_pid"
    if grep -q '"kind":"exit".*"status":0' "$w/client.json" 2>/dev/null &&
        [ -e "$slot/tavro_finish_called" ]; then
        # The slot's copy of the VM log: the machine's own folder is gone with the machine.
        du -k "$slot/VBox.log" | cut -f1 >"$w/log_kb"
        touch "$w/ok"
    else
        echo "overhead: run $run did not finish (see $slot/stderr.txt; --keep keeps it)" >&2
    fi
}

uptime_before=$(uptime)
n=1
run_pids=""
while [ "$n" -le "$runs" ]; do
    if [ "$parallel" = 1 ]; then
        one_run "$n" &
        run_pids="$run_pids $!"
    else
        one_run "$n"
    fi
    n=$((n + 1))
done
# The runs only: the sleeping host processes are children too.
for pid in $run_pids; do wait "$pid" || true; done

# value FILE KEY
value() { sed -n "s/^$2 //p" "$1"; }
# The per-run figures as "own_per_h child_per_h hwm_mib startup_ms steady_per_h", one line per
# finished run. The floor's whole run is steady.
figures() {
    n=1
    while [ "$n" -le "$runs" ]; do
        w=$top/run$n
        if [ -e "$w/ok" ]; then
            f=$w/$1.txt
            awk -v own="$(value "$f" own_cpu)" -v child="$(value "$f" child_cpu)" \
                -v wall="$(value "$f" wall)" -v hwm="$(value "$f" hwm_kb)" \
                -v start="$(value "$f" startup_cpu)" -v scpu="$(value "$f" steady_cpu)" \
                -v swall="$(value "$f" steady_wall)" 'BEGIN {
                    if (scpu == "") { scpu = own; swall = wall }
                    steady = (swall > 0 && scpu >= 0) ? scpu * 3600 / swall : -1
                    printf("%.3f %.3f %.3f %.2f %.3f\n", own * 3600 / wall, child * 3600 / wall,
                        hwm / 1024, start == "" ? -1 : start * 1000, steady) }'
        fi
        n=$((n + 1))
    done
}
figures wrapper >"$top/wrapper.fig"
figures floor >"$top/floor.fig"
done_runs=$(wc -l <"$top/wrapper.fig")
[ "$done_runs" -gt 0 ] || { echo "overhead: no run finished" >&2; exit 1; }

# stat FILE COLUMN: "min median" of one column.
stat() {
    cut -d' ' -f"$2" "$1" | sort -g | awk '{ v[NR] = $1 } END {
        m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
        printf "%s %s", v[1], m }'
}
row() {
    w=$(stat "$top/wrapper.fig" "$2")
    f=$(stat "$top/floor.fig" "$2")
    echo "$w $f" | awk -v label="$1" '{
        ratio = $4 > 0 ? sprintf("%.2f", $2 / $4) : "-"
        printf "%-28s %10s %10s %10s %10s %7s\n", label, $1, $2, $3, $4, ratio }'
}
label=dynamic
[ "$static" = 1 ] && label=static
log_kb=$(cat "$top"/run*/log_kb 2>/dev/null | sort -n | tail -n 1)
echo "vamorin overhead: $done_runs of $runs runs of $minutes min, $label, procs +$procs," \
    "VBox.log ${log_kb:-?} KiB, prefs ${prefs_mb:-0} MiB"
echo "load before: ${uptime_before#*load}; after: $(uptime | sed 's/.*load//')"
printf "%-28s %10s %10s %10s %10s %7s\n" "" "ours min" "ours med" "floor min" "floor med" "ratio"
row "own CPU s/h (no children)" 1
row "  of it while the VM runs" 5
row "children CPU s/h" 2
row "peak RSS MiB" 3
w=$(stat "$top/wrapper.fig" 4)
printf "%-28s %10s %10s\n" "own CPU to start, ms" $w

# The hypervisor runs, from the stand-in's record of them (runs.txt in each run's VirtualBox
# home): per hour while the VM runs, by command, and the runs of the start and the clean-up.
# The floor runs none; the loop's figure before these were counted was one showvminfo a second.
n=1
while [ "$n" -le "$runs" ]; do
    w=$top/run$n
    if [ -e "$w/ok" ] && [ -e "$w/vbox/runs.txt" ]; then
        # The probe sees the stop line up to 0.1 s late: the window ends at the clean-up's
        # first command, if that comes first.
        awk -v from="$(value "$w/wrapper.txt" steady_from)" \
            -v to="$(value "$w/wrapper.txt" steady_to)" '
            { start[NR] = $1; verb_of[NR] = $6 }
            $1 > from && $1 <= to && $6 ~ /^(storagectl|storageattach|unregistervm|closemedium)$/ &&
                $1 < to { to = $1 }
            END {
                for (i = 1; i <= NR; i++) {
                    if (start[i] >= from && start[i] < to) { all++; verb[verb_of[i]]++ }
                    else outside++
                }
                hours = (to - from) / 3600
                if (hours <= 0) exit
                printf "all %.1f\n", all / hours
                for (v in verb) printf "%s %.1f\n", v, verb[v] / hours
                printf "start+end %d\n", outside
            }' "$w/vbox/runs.txt" >"$w/runs.fig"
    fi
    n=$((n + 1))
done
keys=$(cat "$top"/run*/runs.fig 2>/dev/null | cut -d' ' -f1 | sort -u | grep -v -e '^all$' -e '^start+end$')
printf "%-28s %10s %10s\n" "VBoxManage runs per hour" "ours min" "ours med"
for key in all $keys start+end; do
    for f in "$top"/run*/runs.fig; do
        [ -e "$f" ] || continue
        v=$(sed -n "s/^$key //p" "$f")
        echo "${v:-0}"
    done | sort -g | awk -v key="$key" '{ v[NR] = $1 } END {
        if (NR == 0) exit
        m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
        label = key == "all" ? "  while the VM runs" : key == "start+end" ? "  to start and end (runs)" : "    " key
        printf "%-28s %10s %10s\n", label, v[1], m }'
done
exit
}
