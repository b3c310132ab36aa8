#!/bin/sh
# Captures the stderr.txt (and the client's records) that end-to-end scenarios leave, as inputs
# for the explainer's tests: sh capture_logs.sh BUILD_DIR OUT_DIR SCENARIO...
# Each scenario of tests/e2e/scenarios.sh runs in its own work directory, all at once.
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
        . "$e2e/lib.sh"
        . "$e2e/scenarios.sh"
        . "$here/extra_scenarios.sh"
        # Copied on the way out, also when a check of the scenario failed.
        trap 'cp "$SLOT/stderr.txt" "$out/$scenario.stderr.txt"; cp "$JSON" "$out/$scenario.client.json"; cleanup' EXIT
        "scenario_$scenario" >"$WORK/scenario.out" 2>&1
    ) || echo "scenario $scenario failed" &
done
wait
