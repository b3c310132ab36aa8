#!/bin/sh
# Runs the fuzz targets of a fuzz build (see CMakeLists.txt) and prints one line of figures each:
#   sh tests/fuzz/fuzz.sh BUILD_DIR SECONDS [NAME...]
# Each target starts from its working corpus (BUILD_DIR/fuzz-corpus/NAME, kept between runs and
# seeded with the test fixtures), its seeds and the inputs that once crashed it, with its
# dictionary. SECONDS 0 runs every one of those inputs once without fuzzing. FUZZ_PARALLEL=N runs
# N targets at a time (default 1). Exits 1 when a target crashed, hung or broke a check; its
# report and the saved input are under BUILD_DIR/fuzz-logs/.
set -u
BUILD=$(cd "$1" && pwd)
SECONDS_EACH=$2
shift 2
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
ALL="job_file job_check init_data xml_scanner parse_helpers channel_messages vbox_outputs vm_log
     checkpoint_file progress_file"
NAMES=${*:-$ALL}
PARALLEL=${FUZZ_PARALLEL:-1}
LOGS=$BUILD/fuzz-logs
mkdir -p "$LOGS"

# The test fixtures that also seed a target. The full init data fixture is there in parts, each
# under the length bound (seeds/init_data/), which the scanner shares.
fixtures() {
    case $1 in
    job_file | job_check) echo "$ROOT/examples/slot/vbox_job.xml" ;;
    xml_scanner) echo "$HERE"/seeds/init_data/*.xml ;;
    esac
}

# Inputs longer than the fixtures only slow the search down; the VM log's tail needs 8 KB and more.
# A reader's cost follows the input's length, and every record of the init data fits in 4 KB.
max_len() {
    case $1 in
    vm_log) echo 20000 ;;
    *) echo 4096 ;;
    esac
}

# run_one NAME: one target; its result goes to LOGS/NAME.result.
run_one() {
    name=$1
    bin=$BUILD/fuzz/fuzz_$name
    corpus=$BUILD/fuzz-corpus/$name
    log=$LOGS/$name.log
    mkdir -p "$corpus"
    for f in $(fixtures "$name"); do cp "$f" "$corpus/"; done
    dirs="$corpus $HERE/seeds/$name"
    [ -d "$HERE/regressions/$name" ] && dirs="$dirs $HERE/regressions/$name"
    dict=""
    [ -f "$HERE/dict/$name.dict" ] && dict="-dict=$HERE/dict/$name.dict"
    if [ "$SECONDS_EACH" = 0 ]; then
        time_option="-runs=0"
    else
        time_option="-max_total_time=$SECONDS_EACH"
    fi
    # Standard error is closed for the readers (their log lines would swamp the run); the
    # fuzzer's and the sanitizers' reports still reach the log.
    # shellcheck disable=SC2086
    "$bin" $time_option -timeout=10 -rss_limit_mb=2048 -max_len="$(max_len "$name")" \
        -close_fd_mask=2 -print_final_stats=1 -artifact_prefix="$LOGS/$name-" $dict $dirs \
        </dev/null >"$log" 2>&1
    rc=$?
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2)
    ft=$(grep -o 'ft: [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2)
    units=$(grep -o 'corp: [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2)
    verdict=ok
    [ "$rc" -ne 0 ] && verdict="FAILED (exit $rc, see $log)"
    printf '%-17s %12s %9s %6s %7s %7s  %s\n' "$name" "${execs:--}" "${rate:--}" "${cov:--}" \
        "${ft:--}" "${units:--}" "$verdict" >"$LOGS/$name.result"
}

for name in $NAMES; do
    [ -x "$BUILD/fuzz/fuzz_$name" ] || {
        echo "no fuzz target $name in $BUILD/fuzz (build the target fuzz_targets)" >&2
        exit 2
    }
    rm -f "$LOGS/$name.result"
done

running=0
for name in $NAMES; do
    run_one "$name" &
    running=$((running + 1))
    if [ "$running" -ge "$PARALLEL" ]; then
        wait
        running=0
    fi
done
wait

printf '%-17s %12s %9s %6s %7s %7s  %s\n' target executions exec/s cov ft corpus result
failed=0
for name in $NAMES; do
    cat "$LOGS/$name.result"
    if grep -q FAILED "$LOGS/$name.result"; then
        failed=1
        echo "---- $name"
        grep -E -A30 'check failed: |ERROR: |SUMMARY: |==[0-9]+==' "$LOGS/$name.log" | head -60
    fi
done
exit $failed
