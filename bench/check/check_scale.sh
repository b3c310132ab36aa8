#!/bin/sh
# vamorin-check on hostile job files, as whole commands: each element repeated 16,000 and
# 300,000 times, as text and as --json, beside the floor of reading the same file (wc -l). The
# time per element stays the same from the small file to the large one when the checker is
# linear in the file. Prints the least of three runs.
#
#   sh bench/check/check_scale.sh VAMORIN_CHECK [BEFORE_VAMORIN_CHECK]
#
# With a second program (an older build) its times are printed beside; runs of it that pass
# 600 s are cut and shown as such.
set -eu
check=$1
before=${2:-}
work=$(mktemp -d "${TMPDIR:-/tmp}/vamorin-check-scale.XXXXXX")
trap 'rm -rf "$work"' EXIT

# make NAME COUNT ELEMENT: a job file with ELEMENT on COUNT lines.
make() {
    awk -v n="$2" -v e="$3" 'BEGIN {
        print "<vbox_job>"; print "<memory_size_mb>64</memory_size_mb>"
        for (i = 0; i < n; i++) print e
        print "</vbox_job>" }' >"$work/$1.xml"
}

# least SECONDS_LIMIT COMMAND...: the least wall time of three runs, in seconds ("cut" past
# the limit).
least() {
    limit=$1
    shift
    best=""
    for _ in 1 2 3; do
        start=$(date +%s.%N)
        status=0
        timeout "$limit" "$@" >/dev/null 2>&1 || status=$?
        end=$(date +%s.%N)
        [ "$status" -eq 124 ] && { echo cut; return; }
        best=$(awk -v a="$start" -v b="$end" -v best="$best" \
            'BEGIN { t = b - a; if (best == "" || t < best) best = t; printf "%.3f", best }')
    done
    echo "$best"
}

echo "load:$(uptime | sed 's/.*load average//')"
printf '%-44s %8s %8s %8s %12s %10s\n' element count "wc -l" check "check --json" \
    "us/element"
[ -n "$before" ] && printf '%-44s %8s %8s %8s\n' "" "" "" before
for kind in copy_to_shared os_name unknown; do
    case $kind in
    copy_to_shared) element="<copy_to_shared>input.txt</copy_to_shared>" ;;
    os_name) element="<os_name>Linux26</os_name>" ;;
    unknown) element="<colour>blue</colour>" ;;
    esac
    for count in 16000 300000; do
        make "$kind-$count" "$count" "$element"
        file=$work/$kind-$count.xml
        floor=$(least 600 wc -l "$file")
        text=$(least 600 "$check" "$file")
        json=$(least 600 "$check" --json "$file")
        per=$(awk -v t="$text" -v n="$count" 'BEGIN { printf "%.2f", t * 1e6 / n }')
        printf '%-44s %8s %8s %8s %12s %10s\n' "$element" "$count" "$floor" "$text" "$json" "$per"
        if [ -n "$before" ]; then
            # One run of the older program: it may take many minutes.
            start=$(date +%s.%N)
            status=0
            timeout 600 "$before" "$file" >/dev/null 2>&1 || status=$?
            old=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.3f", b - a }')
            [ "$status" -eq 124 ] && old=cut
            printf '%-44s %8s %8s %8s\n' "" "" "" "$old"
        fi
    done
done
