#!/bin/sh
# Runs one end-to-end scenario of scenarios.sh: sh run_scenario.sh NAME
set -u
SCENARIO=$1
E2E_DIR=$(cd "$(dirname "$0")" && pwd)
. "$E2E_DIR/lib.sh"
. "$E2E_DIR/scenarios.sh"
for extra in "$E2E_DIR"/*_scenarios.sh; do . "$extra"; done
"scenario_$SCENARIO"
echo "ok: $SCENARIO"
