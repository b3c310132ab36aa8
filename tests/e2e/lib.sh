# Helpers of the end-to-end scenarios: a fresh work directory per scenario holding the slot, the
# VirtualBox home and HOME, runs of the client stand-in around the real vamorin, and checks that
# print the slot's stderr.txt when they fail. POSIX sh; sourced by scenarios.sh.
#
# From CMake: VAMORIN (the program), SIM_BIN_DIR (VBoxManage and tavro_client), EXAMPLES_DIR.

WORK=$(mktemp -d "${TMPDIR:-/tmp}/vamorin-e2e-$SCENARIO.XXXXXX") || exit 1
SLOT=$WORK/slot
VBOX_USER_HOME=$WORK/vbox
HOME=$WORK/home
PATH=$SIM_BIN_DIR:$PATH
export VBOX_USER_HOME HOME PATH
mkdir -p "$SLOT" "$VBOX_USER_HOME" "$HOME"
RUN=0          # number of client runs so far
JSON=          # the JSON lines of the last run
FAILED=0

# Ends the VM processes this scenario started (their ids are in the VM logs), then removes the
# work directory, or keeps it and says where when a check failed.
cleanup() {
    for log in $(find "$WORK" -name 'VBox.log*' 2>/dev/null); do
        for pid in $(sed -n 's/.*Process ID: \([0-9][0-9]*\).*/\1/p' "$log"); do
            kill -9 "$pid" 2>/dev/null
        done
    done
    if [ "$FAILED" -ne 0 ]; then
        echo "kept $WORK"
    else
        rm -rf "$WORK"
    fi
}
trap cleanup EXIT

fail() {
    FAILED=1
    echo "FAIL ($SCENARIO): $*"
    echo "---- $SLOT/stderr.txt"
    cat "$SLOT/stderr.txt" 2>/dev/null
    echo "---- client records of run $RUN"
    cat "$JSON" 2>/dev/null
    exit 1
}

# job_file ELEMENT... : writes vbox_job.xml; each argument is one element's XML text.
job_file() {
    {
        echo "<vbox_job>"
        for element in "$@"; do echo "  $element"; done
        echo "</vbox_job>"
    } >"$SLOT/vbox_job.xml"
}

# guest_script [FILE] STEP... : writes the stand-in disk image vm_image.vdi (or FILE when the
# first argument ends in .vdi) with one step per argument.
guest_script() {
    image=vm_image.vdi
    case "$1" in *.vdi) image=$1; shift ;; esac
    {
        echo "guest-script 1"
        for step in "$@"; do echo "$step"; done
    } >"$SLOT/$image"
}

# faults RULE... : the stand-in's fault-injection rules.
faults() {
    for rule in "$@"; do echo "$rule"; done >"$VBOX_USER_HOME/faults.txt"
}

# run_job TIMEOUT [CLIENT_OPTION...] [-- VAMORIN_ARG...] : one run of the job under the client
# stand-in; the records go to $JSON.
run_job() {
    timeout=$1
    shift
    RUN=$((RUN + 1))
    JSON=$WORK/client$RUN.json
    client_args=""
    while [ $# -gt 0 ] && [ "$1" != "--" ]; do
        client_args="$client_args $(quote "$1")"
        shift
    done
    [ "${1:-}" = "--" ] && shift
    eval "\"$SIM_BIN_DIR/tavro_client\" --slot \"$SLOT\" --output \"$JSON\" --timeout $timeout \
        $client_args -- \"$VAMORIN\" \"\$@\"" || true
}

# The argument as one single-quoted shell word.
quote() {
    printf "'%s'" "$(printf '%s' "$1" | sed "s/'/'\\\\''/g")"
}

# The exit status the client saw in the last run ("null" when a signal ended it).
exit_status() {
    sed -n 's/.*"kind":"exit".*"status":\([-0-9a-z]*\).*/\1/p' "$JSON"
}

expect_exit() {
    got=$(exit_status)
    [ "$got" = "$1" ] || fail "exit status $got, expected $1"
}

# expect_log TEXT... : each text occurs in stderr.txt.
expect_log() {
    for text in "$@"; do
        grep -qF -- "$text" "$SLOT/stderr.txt" || fail "stderr.txt lacks: $text"
    done
}
expect_no_log() {
    for text in "$@"; do
        ! grep -qF -- "$text" "$SLOT/stderr.txt" || fail "stderr.txt has: $text"
    done
}

# expect_records TEXT... : each text occurs in the client's records of the last run.
expect_records() {
    for text in "$@"; do
        grep -qF -- "$text" "$JSON" || fail "client records lack: $text"
    done
}

expect_file() {
    [ -e "$SLOT/$1" ] || fail "no $1 in the slot"
    if [ $# -gt 1 ]; then
        content=$(cat "$SLOT/$1")
        [ "$content" = "$2" ] || fail "$1 holds '$content', expected '$2'"
    fi
}
expect_no_file() {
    [ ! -e "$SLOT/$1" ] || fail "$1 should not be in the slot"
}

# The temporary-exit marker: the delay line and, when given, the reason and notice lines.
expect_temporary_exit() {
    expect_exit 0
    expect_no_file tavro_finish_called
    want=$(printf '86400')
    [ $# -gt 0 ] && want=$(printf '86400\n%s' "$1")
    [ $# -gt 1 ] && want=$(printf '%s\nnotice' "$want")
    expect_file tavro_temporary_exit "$want"
}

expect_finished_ok() {
    expect_exit 0
    expect_file tavro_finish_called ""
    expect_no_file tavro_temporary_exit
}

# The machines VirtualBox has registered.
registered_vms() {
    VBoxManage -q list vms 2>/dev/null
}
expect_registered() {
    registered_vms | grep -q . || fail "no machine is registered"
}
expect_nothing_registered() {
    vms=$(registered_vms)
    [ -z "$vms" ] || fail "still registered: $vms"
}

# Seconds elapsed and CPU seconds recorded in vbox_checkpoint.txt.
checkpoint_elapsed() { cut -d' ' -f1 "$SLOT/vbox_checkpoint.txt"; }
checkpoint_cpu() { cut -d' ' -f2 "$SLOT/vbox_checkpoint.txt"; }

# at_least A B: true when the decimal A >= B.
at_least() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a + 0 >= b + 0) }'; }
