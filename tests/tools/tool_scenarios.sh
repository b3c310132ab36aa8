#!/bin/sh
# The admin tools run as their users run them: sh tool_scenarios.sh NAME
# From CMake: BIN_DIR (vamorin and the tools), SOURCE_DIR. Each scenario works in its own
# directory, removed afterwards unless a check failed.
set -u
NAME=$1
WORK=$(mktemp -d "${TMPDIR:-/tmp}/vamorin-tools-$NAME.XXXXXX") || exit 1
FAILED=0
OUT=$WORK/out
trap 'if [ "$FAILED" -ne 0 ]; then echo "kept $WORK"; else rm -rf "$WORK"; fi' EXIT
SKIP=77  # CTest's "skipped"

fail() {
    FAILED=1
    echo "FAIL ($NAME): $*"
    echo "---- output"
    cat "$OUT" 2>/dev/null
    exit 1
}

# run COMMAND...: runs it with its output in $OUT and its exit status in $STATUS.
run() {
    "$@" >"$OUT" 2>&1
    STATUS=$?
}
expect_status() { [ "$STATUS" = "$1" ] || fail "exit status $STATUS, expected $1"; }
expect_out() {
    for text in "$@"; do grep -qF -- "$text" "$OUT" || fail "the output lacks: $text"; done
}
expect_no_out() {
    for text in "$@"; do ! grep -qF -- "$text" "$OUT" || fail "the output has: $text"; done
}

# A job directory: job FILE_BODY GUEST_STEP...
JOB=$WORK/job
job() {
    mkdir -p "$JOB"
    printf '<vbox_job>\n%s</vbox_job>\n' "$1" >"$JOB/vbox_job.xml"
    shift
    {
        echo "guest-script 1"
        for step in "$@"; do echo "$step"; done
    } >"$JOB/vm_image.vdi"
}
BASIC='  <os_name>Linux26</os_name>
  <memory_size_mb>64</memory_size_mb>
'
trial() { run "$BIN_DIR/vamorin-trial" --work "$WORK/trial" "$@"; }

# ---- vamorin itself

scenario_help_and_version() {
    mkdir "$WORK/empty"
    cd "$WORK/empty" || fail "no directory"
    run "$BIN_DIR/vamorin" --help
    expect_status 0
    expect_out "Usage: vamorin [--trickle SECONDS]" "--register_only"
    run "$BIN_DIR/vamorin" --trickle 60 --version
    expect_status 0
    [ "$(cat "$OUT")" = "vamorin 7.5.26095" ] || fail "version line: $(cat "$OUT")"
    # Every program, the stand-ins too: the usage on -h and --help, one version line.
    for program in "$BIN_DIR/vamorin" "$BIN_DIR/vamorin-check" "$BIN_DIR/vamorin-explain" \
        "$BIN_DIR/vamorin-trial" "$SIM_BIN_DIR/VBoxManage" "$SIM_BIN_DIR/tavro_client" \
        "$SIM_BIN_DIR/../qemu/bin/VBoxManage"; do
        name=${program##*/}
        for option in -h --help; do
            run "$program" $option
            expect_status 0
            head -n 1 "$OUT" | grep -qi "^usage: $name " || fail "$name $option: no usage first"
        done
        run "$program" --version
        expect_status 0
        [ "$(wc -l <"$OUT")" -eq 1 ] || fail "$name --version: not one line"
        case $name in
        # The stand-in answers as the tool it plays: the VirtualBox version.
        VBoxManage) grep -qx '[0-9][0-9.]*r[0-9]*' "$OUT" || fail "VBoxManage --version: $(cat "$OUT")" ;;
        *) grep -q "^$name .*$VERSION\$" "$OUT" || fail "$name --version: $(cat "$OUT")" ;;
        esac
    done
    [ -z "$(ls -A "$WORK/empty")" ] || fail "left in the directory: $(ls -A "$WORK/empty")"
}

# ---- vamorin-check

scenario_check_command() {
    run "$BIN_DIR/vamorin-check" "$SOURCE_DIR/examples/slot/vbox_job.xml"
    expect_status 0
    [ ! -s "$OUT" ] || fail "output for a clean job"
    job '  <os_name>Linux26</os_name>
  <enable_network></enable_network>
'
    run "$BIN_DIR/vamorin-check" "$JOB/vbox_job.xml"
    expect_status 1
    expect_out "$JOB/vbox_job.xml:1: memory_size_mb: no memory_size_mb" \
        "$JOB/vbox_job.xml:3: enable_network: written in a form the wrapper's reader refuses"
    run "$BIN_DIR/vamorin-check" --json "$JOB/vbox_job.xml"
    expect_status 1
    expect_out '"status":1' '{"line":3,"element":"enable_network","kind":"refused-form",'
    run "$BIN_DIR/vamorin-check" "$WORK/none.xml"
    expect_status 2
    run "$BIN_DIR/vamorin-check"
    expect_status 64
}

# The documents' examples, run: the complete job file of job-file.md is clean, and the lines
# that tools.md shows are the checker's own, word for word.
scenario_docs_examples() {
    mkdir -p "$JOB"
    sed -n '/^## A complete example/,/^```$/p' "$SOURCE_DIR/docs/job-file.md" |
        sed -n '/^<vbox_job>/,/^<\/vbox_job>/p' >"$JOB/vbox_job.xml"
    grep -q '</vbox_job>' "$JOB/vbox_job.xml" || fail "no example in job-file.md"
    echo "guest-script 1" >"$JOB/vm_image.vdi"
    echo 42 >"$JOB/input.txt"
    run "$BIN_DIR/vamorin-check" "$JOB/vbox_job.xml"
    expect_status 0
    [ ! -s "$OUT" ] || fail "findings in the example of job-file.md"

    cd "$WORK" || fail "no directory"
    job "$BASIC"'  <enable_network></enable_network>
  <enable_networkin/>
'
    run "$BIN_DIR/vamorin-check" job/vbox_job.xml
    expect_status 1
    sed -n '/One line per finding:/,/^It finds:/p' "$SOURCE_DIR/docs/tools.md" |
        grep '^job/vbox_job.xml:' >"$WORK/documented"
    [ -s "$WORK/documented" ] || fail "no example lines in tools.md"
    diff "$WORK/documented" "$OUT" >"$WORK/diff" ||
        { cat "$WORK/diff" >>"$OUT"; fail "tools.md shows other lines"; }
}

# ---- vamorin-explain, and its page in a real browser

scenario_explain_command() {
    logs=$SOURCE_DIR/tests/tools/logs
    run "$BIN_DIR/vamorin-explain" "$logs/bad_disk_controller.stderr.txt"
    expect_status 0
    expect_out "Run 1: pid" "result code: 0x80BB0001 VBOX_E_OBJECT_NOT_FOUND" "real cause:  line"
    run "$BIN_DIR/vamorin-explain" --brief --html "$WORK/page.html" \
        --records "$logs/sample_job.client.json" "$logs/sample_job.stderr.txt"
    expect_status 0
    expect_out "ending:      finished: guest powered off, tavro_finish(0), exit status 0" \
        "read more:   $SOURCE_DIR/docs/endings.md#the-guest-powered-off"
    expect_no_out "Run 1:"
    grep -q '<svg id="plot-cpu"' "$WORK/page.html" || fail "no page"
    run "$BIN_DIR/vamorin-explain" "$WORK/missing.txt"
    expect_status 2
    # Installed beside its documents, it points at them.
    mkdir -p "$WORK/usr/bin" "$WORK/usr/share/doc/vamorin-tools"
    cp "$BIN_DIR/vamorin-explain" "$WORK/usr/bin/"
    cp "$SOURCE_DIR/docs/endings.md" "$WORK/usr/share/doc/vamorin-tools/"
    run "$WORK/usr/bin/vamorin-explain" --brief "$logs/sample_job.stderr.txt"
    expect_out "read more:   $WORK/usr/share/doc/vamorin-tools/endings.md#the-guest-powered-off"
    # A NUL byte hides nothing after it, and a line of 100 MB is shown cut.
    { head -n 40 "$logs/sample_job.stderr.txt"; printf '2026-12-22 09:44:20 (30109): Guest Log: a\000b\n'
        tail -n +41 "$logs/sample_job.stderr.txt"; } >"$WORK/nul.txt"
    run "$BIN_DIR/vamorin-explain" "$WORK/nul.txt"
    expect_status 0
    expect_out "finish: called tavro_finish(0)" "ending:      finished: guest powered off"
    { head -n 38 "$logs/guest_crash.stderr.txt"; printf '2026-12-22 09:44:06 (29875): VM Premature Shutdown Detected. '
        head -c 104857600 /dev/zero | tr '\000' x; echo; } >"$WORK/huge.txt"
    run "$BIN_DIR/vamorin-explain" --html "$WORK/huge.html" "$WORK/huge.txt"
    expect_status 0
    expect_out "cause:       line 39: VM Premature Shutdown Detected. xxx" "... (104857632 bytes)"
    [ "$(wc -c <"$OUT")" -lt 20000 ] || fail "the report is $(wc -c <"$OUT") bytes"
    [ "$(wc -c <"$WORK/huge.html")" -lt 100000 ] || fail "the page is $(wc -c <"$WORK/huge.html") bytes"
}

# ---- vamorin-explain --summary over a result store's export: a directory and archives

scenario_summary_command() {
    logs=$SOURCE_DIR/tests/tools/logs
    mkdir -p "$WORK/store/a" "$WORK/pack"
    for s in quit guest_crash premature_shutdown missing_memory; do cp "$logs/$s.stderr.txt" "$WORK/store/a/$s.txt"; done
    for s in quit guest_crash; do cp "$logs/$s.stderr.txt" "$WORK/pack/$s.stderr.txt"; done
    tar -czf "$WORK/store/export.tar.gz" -C "$WORK/pack" .
    run "$BIN_DIR/vamorin-explain" --summary --jobs 3 --html "$WORK/summary.html" "$WORK/store"
    expect_status 0
    expect_out "6 logs (" "in 3 groups" "     3   50.0%  error: premature shutdown" \
        "     2   33.3%  temporary exit: quit" "     1   16.7%  error: start failure" \
        "result code: 0x80070057 E_INVALIDARG" "$WORK/store/export.tar.gz:./guest_crash.stderr.txt"
    grep -q '<rect class="bar e-error" data-count="3"' "$WORK/summary.html" || fail "no bar"
    run "$BIN_DIR/vamorin-explain" --summary --json "$WORK/store"
    expect_status 0
    expect_out '{"logs":6,' '"ending":"temporary exit","cause":"quit","count":2,"share":0.3333,'
    if command -v python3 >/dev/null; then
        python3 -c 'import json,sys; json.load(sys.stdin)' <"$OUT" || fail "not JSON"
    fi
    run "$BIN_DIR/vamorin-explain" --summary "$WORK/nothing"
    expect_status 2
    expect_out "unreadable: $WORK/nothing: does not exist"
    run "$BIN_DIR/vamorin-explain" --summary --brief "$WORK/store"
    expect_status 64
    run "$BIN_DIR/vamorin-explain" "$logs/quit.stderr.txt" "$logs/abort.stderr.txt"
    expect_status 64
}

scenario_explain_page_in_browser() {
    browser=$(command -v chromium || command -v chromium-browser || true)
    if [ -z "$browser" ]; then
        echo "skipped: no chromium"
        exit $SKIP
    fi
    logs=$SOURCE_DIR/tests/tools/logs
    "$BIN_DIR/vamorin-explain" --html "$WORK/page.html" --records "$logs/sample_job.client.json" \
        "$logs/sample_job.stderr.txt" >/dev/null || fail "no page"
    sandbox=""
    [ "$(id -u)" -eq 0 ] && sandbox=--no-sandbox
    set -- --headless --disable-gpu --no-first-run --disable-background-networking \
        --disable-component-update --disable-sync --user-data-dir="$WORK/profile" $sandbox \
        --window-size=1024,1400
    timeout 120 "$browser" "$@" --dump-dom "file://$WORK/page.html" >"$WORK/dom.html" 2>"$OUT" ||
        fail "the browser could not load the page"
    timeout 120 "$browser" "$@" --screenshot="$WORK/page.png" "file://$WORK/page.html" \
        >>"$OUT" 2>&1 || fail "the browser could not take a screenshot"
    # The rendered document holds the timeline with its lanes, their time axes and their
    # markers, both plots with their lines, and the link to the document.
    for text in '<svg id="timeline"' 'class="seg s-running"' 'class="marker m-trickle"' \
        'class="marker m-preferences"' '<g class="axis">' '>10 s</text>' \
        '<svg id="plot-cpu"' '<svg id="plot-progress"' '<polyline class="series"' \
        'id="diagnosis"' '<span class="cause c-finished">' \
        "<a class=\"doc\" href=\"file://$SOURCE_DIR/docs/endings.md#the-guest-powered-off\">"; do
        grep -qF "$text" "$WORK/dom.html" || fail "the rendered page lacks $text"
    done
    [ "$(grep -o '<polyline class="series"' "$WORK/dom.html" | wc -l)" -eq 2 ] ||
        fail "not two plotted lines"
    # A PNG of the window's size, and not a blank one: a white 1024x1400 page compresses to a
    # few kilobytes, the page with its text and drawings to far more.
    [ -f "$WORK/page.png" ] || fail "no screenshot"
    header=$(od -An -tx1 -N24 "$WORK/page.png" | tr -d ' \n')
    [ "${header%"${header#????????????????}"}" = 89504e470d0a1a0a ] || fail "not a PNG"
    [ "$(printf '%d' "0x$(echo "$header" | cut -c33-40)")" -eq 1024 ] || fail "width"
    [ "$(wc -c <"$WORK/page.png")" -gt 40000 ] || fail "the screenshot looks blank"
    # The summary's page: a bar per group, each group's example explained.
    "$BIN_DIR/vamorin-explain" --summary --html "$WORK/summary.html" "$logs" >/dev/null ||
        fail "no summary page"
    timeout 120 "$browser" "$@" --dump-dom "file://$WORK/summary.html" >"$WORK/summary-dom.html" \
        2>"$OUT" || fail "the browser could not load the summary page"
    groups=$(grep -o '<section class="group"' "$WORK/summary-dom.html" | wc -l)
    [ "$groups" -gt 30 ] || fail "$groups groups on the summary page"
    [ "$(grep -o '<rect class="bar ' "$WORK/summary-dom.html" | wc -l)" -eq "$groups" ] ||
        fail "not a bar per group"
    [ "$(grep -o '<dl class="diagnosis" id="diagnosis-' "$WORK/summary-dom.html" | wc -l)" -eq "$groups" ] ||
        fail "not an example per group"
}

scenario_man_page() {
    if ! command -v man >/dev/null; then
        echo "skipped: no man"
        exit $SKIP
    fi
    MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings -l "$SOURCE_DIR/docs/vamorin.1" >"$OUT" 2>"$WORK/warnings"
    STATUS=$?
    expect_status 0
    [ ! -s "$WORK/warnings" ] || { cat "$WORK/warnings" >>"$OUT"; fail "warnings"; }
    # Justified text: lines joined and blanks squeezed before looking for words.
    tr '\n' ' ' <"$OUT" | tr -s ' ' >"$WORK/squeezed" && mv "$WORK/squeezed" "$OUT"
    expect_out "NAME" "vamorin - run one virtual machine as one job" "SYNOPSIS" "OPTIONS" "--register_only" "FILES" \
        "vbox_job.xml" "ENVIRONMENT" "VBOX_USER_HOME" "EXIT STATUS" "194" "SEE ALSO" \
        "vm_image.vdi is deleted"
    # The tools' pages: no warnings, their sections, and each names its options as the program's
    # own usage does.
    for page in vamorin-check vamorin-explain vamorin-trial; do
        MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings -l "$SOURCE_DIR/docs/$page.1" >"$WORK/page" \
            2>"$WORK/warnings"
        STATUS=$?
        tr '\n' ' ' <"$WORK/page" | tr -s ' ' >"$OUT"
        expect_status 0
        [ ! -s "$WORK/warnings" ] || { cat "$WORK/warnings" >>"$OUT"; fail "$page: warnings"; }
        expect_out "NAME" "$page - " "SYNOPSIS" "OPTIONS" "EXIT STATUS" "SEE ALSO" "--version"
        "$BIN_DIR/$page" --help | grep -o -- '--[a-z][a-z-]*' | sort -u >"$WORK/options"
        while read -r option; do
            grep -qF -- "$option" "$OUT" || fail "$page: the man page lacks $option"
        done <"$WORK/options"
    done
}

# ---- vamorin-trial: the sample and one job of each ending

scenario_trial_sample() {
    trial --quiet "$SOURCE_DIR/examples/slot"
    expect_status 0
    expect_out "ended:            finished: the job is complete" \
        "trickle-ups:      1 received by the client" \
        "result_trickle.xml: <result><partial>42</partial></result>" \
        "marker files:     tavro_finish_called (present) tavro_temporary_exit (absent)" \
        "guest output:     sample result: 42" "left registered:  nothing" \
        "endings.md#the-guest-powered-off" "trial:   10 s elapsed, CPU"
    expect_no_out "null" "Guest Log:"
    # The client stand-in reports a current client version: no upgrade advice that only the
    # stand-in would cause.
    ! grep -q "Upgrading to TAVRO" "$WORK/trial/slot/stderr.txt" || fail "upgrade advice in the log"
}

scenario_trial_timeout() {
    job "$BASIC" "log guest starting" "compute 600 0.1"
    trial --timeout 6 "$JOB"
    expect_status 3
    expect_out "ended:            killed on time-out: the job did not end within 6 s" \
        "Guest Log: guest starting"
    expect_no_out "null" "exit status"
}

scenario_trial_error() {
    job '  <os_name>Linux26</os_name>
' "poweroff"
    trial --quiet "$JOB"
    expect_status 1
    expect_out "ended:            error: exit status 87, start failure: 0x80070057 E_INVALIDARG" \
        "result code: 0x80070057 E_INVALIDARG" "left registered:  nothing"
}

scenario_trial_temporary() {
    job "$BASIC" "compute 600 0.1"
    trial --quiet --quit 6 "$JOB"
    expect_status 2
    expect_out "ended:            temporary exit: the client would run it again after 86400 s" \
        "the client's scenario: at 6 quit" "tavro_temporary_exit (present)"
}

scenario_trial_fault() {
    job "$BASIC" "compute 3 0.2" "poweroff"
    trial --quiet --fault '1 | startvm * | vm-fail VERR_VMX_IN_VMX_ROOT_MODE' "$JOB"
    expect_status 2
    expect_out 'temporary exit (reason: "Forign VM Hypervisor locked hardware acceleration features.")' \
        "docs/endings.md#acceleration-held-by-another-hypervisor"
}

scenario_trial_restart() {
    job "$BASIC" "log part one" "compute 10 0.2" "log part two" "compute 4 0.2" "poweroff"
    trial --quiet --quit-and-restart 5 --html "$JOB"
    expect_status 0
    expect_out "vamorin-trial: temporary exit; running the job again" \
        "runs:             2 (restarted after a temporary exit)" "ended:            finished" \
        "page:             $WORK/trial/explain.html"
    [ "$(grep -c 'vamorin (7.5.26095): starting' "$WORK/trial/slot/stderr.txt")" -eq 2 ] ||
        fail "not two runs in stderr.txt"
}

scenario_trial_usage() {
    run "$BIN_DIR/vamorin-trial"
    expect_status 64
    run "$BIN_DIR/vamorin-trial" "$WORK/nothing"
    expect_status 64
    expect_out "has no vbox_job.xml"
    run "$BIN_DIR/vamorin-trial" --frobnicate "$SOURCE_DIR/examples/slot"
    expect_status 64
}

"scenario_$NAME"
echo "ok: $NAME"
