# Helpers of the soak tests, on top of the end-to-end helpers of tests/e2e/lib.sh (sourced first).

# A number in [LOW, HIGH) drawn from the soak's seed and a per-draw salt: random_between LOW HIGH SALT
random_between() {
    awk -v low="$1" -v high="$2" -v seed="$SOAK_SEED$3" \
        'BEGIN { srand(seed); printf "%.2f\n", low + rand() * (high - low) }'
}

# The ids of the processes started under this soak's VirtualBox home whose program is the
# VBoxManage stand-in (an invocation or a VM process).
home_vboxmanage_processes() {
    for dir in /proc/[0-9]*; do
        pid=${dir#/proc/}
        [ "$(cat "$dir/comm" 2>/dev/null)" = VBoxManage ] || continue
        tr '\0' '\n' 2>/dev/null <"$dir/environ" | grep -qxF "VBOX_USER_HOME=$VBOX_USER_HOME" &&
            echo "$pid"
    done
}

# The descendants of process $1, from the parent ids in /proc/*/stat.
descendants() {
    cat /proc/[0-9]*/stat 2>/dev/null | awk -v root="$1" '
        {
            line = $0
            sub(/^[0-9]+ \(.*\) /, "", line)
            split(line, field, " ")
            parent[$1] = field[2]
        }
        END {
            found[root] = 1
            do {
                more = 0
                for (p in parent) {
                    if (!(p in found) && (parent[p] in found)) { found[p] = 1; more = 1 }
                }
            } while (more)
            for (p in found) if (p != root) print p
        }'
}

# The application's process id from the start record of the client run writing $1.
app_pid_of_run() {
    sed -n 's/.*"kind":"start".*"app_pid":\([0-9]*\).*/\1/p' "$1" 2>/dev/null
}

# The id of the VM process named in the newest VM log of the slot's machine, or nothing.
vm_pid_of_slot() {
    log=$(ls -t "$1"/tavro_*/Logs/VBox.log 2>/dev/null | head -n 1)
    [ -n "$log" ] && sed -n 's/.*Process ID: \([0-9][0-9]*\).*/\1/p' "$log" | tail -n 1
}
