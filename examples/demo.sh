#!/bin/sh
# Runs the sample job of examples/slot from start to end with the trial runner: the real vamorin
# under the client stand-in, driving the VBoxManage stand-in, in a temporary slot with a
# temporary VirtualBox home. Prints the wrapper's log lines as they come and a summary at the end.
#   sh examples/demo.sh BUILD_DIR
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
case $build in /*) ;; *) build=$root/$build ;; esac
if [ ! -x "$build/bin/vamorin-trial" ]; then
    echo "demo: $build/bin/vamorin-trial is missing; build first (cmake --build $build)" >&2
    exit 1
fi
exec "$build/bin/vamorin-trial" "$root/examples/slot"
