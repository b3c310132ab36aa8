#!/bin/sh
# Captures the stderr.txt (and the client's records) that end-to-end scenarios leave, as inputs
# for the explainer's tests: sh capture_logs.sh BUILD_DIR OUT_DIR SCENARIO...
# Each scenario of tests/e2e/*scenarios.sh (and of extra_scenarios.sh here) runs in its own work
# directory, all at once. A scenario that runs the job more than once leaves the file of all its
# runs, as a client's slot would hold it.
set -u
build=$(cd "$1" && pwd)
out=$(mkdir -p "$2" && cd "$2" && pwd)
shift 2
here=$(cd "$(dirname "$0")" && pwd)
e2e=$here/../e2e
for scenario in "$@"; do
    (
        SCENARIO=$scenario
        VAMORIN=$build/bin/vamorin
        SIM_BIN_DIR=$build/sim/bin
        EXAMPLES_DIR=$here/../../examples
        ENOSPC_SHIM=$build/tests/e2e/enospc_shim.so
        . "$e2e/lib.sh"
        . "$e2e/scenarios.sh"
        for extra in "$e2e"/*_scenarios.sh; do . "$extra"; done
        . "$here/extra_scenarios.sh"
        # Copied on the way out, also when a check of the scenario failed.
        trap 'cp "$SLOT/stderr.txt" "$out/$scenario.stderr.txt"; cp "$JSON" "$out/$scenario.client.json"; cleanup' EXIT
        "scenario_$scenario" >"$WORK/scenario.out" 2>&1
    ) || echo "scenario $scenario failed" &
done
wait
