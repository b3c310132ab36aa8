# End-to-end scenarios of the files the guest writes and the values the job gives: whatever the
# guest leaves in shared/ and whatever a job file or command line holds, the loop goes on, takes
# the client's requests, reads nothing outside its folder and loses no trickle-up. Sourced after
# scenarios.sh, whose helpers (basic_job, long_guest, short_guest) it uses.

# The line number of the first client record that holds TEXT (0 when none does).
record_line() {
    grep -nF -- "$1" "$JSON" | head -n 1 | cut -d: -f1 | grep . || echo 0
}

scenario_guest_trickles_none_lost() {
    basic_job "<enable_shared_directory/>" "<trickle_trigger_file>t1.xml</trickle_trigger_file>" \
        "<trickle_trigger_file>t2.xml</trickle_trigger_file>"
    guest_script "write t1.xml <a>1</a>" "write t2.xml <b>2</b>" "compute 600 0.1"
    run_job 90 --scenario "at 30 quit" -- --trickle 5
    expect_temporary_exit
    first=$(record_line '"variety":"t1.xml","message":"<a>1</a>"')
    second=$(record_line '"variety":"t2.xml","message":"<b>2</b>"')
    [ "$first" -gt 0 ] || fail "the first trigger's message never reached the client"
    [ "$second" -gt 0 ] || fail "the second trigger's message never reached the client"
    [ "$first" -lt "$second" ] || fail "the triggers reached the client out of list order"
    expect_records '"variety":"cpu_time","message":"<cpu_time>'
    expect_no_file shared/t1.xml
    expect_no_file shared/t2.xml
    ! grep -F '"kind":"trickle_up"' "$JSON" | grep -qF '"malformed"' ||
        fail "a trickle-up reached the client malformed"
}

scenario_guest_command_line_notes() {
    basic_job
    short_guest
    run_job 60 -- --nthreads 1e10 --vmimage 99999999999 --trickle
    expect_finished_ok
    expect_log "Option --nthreads 1e10 is outside 0..64; using 64." \
        "Option --vmimage 99999999999 is outside the range of an int; ignored." \
        "Option --trickle needs a value; ignored." "Setting CPU Count for VM. (64)"
}

scenario_guest_job_string_too_long() {
    # Past the scanner's own room for a value (256 KiB) as well as the bound.
    long=$(head -c 300000 /dev/zero | tr '\0' 'L')
    basic_job "<vm_disk_controller_model>$long</vm_disk_controller_model>"
    short_guest
    run_job 60
    expect_exit $((256 - 118))
    expect_log "parse_job_file(): value of vm_disk_controller_model is longer than 65536 bytes; job file refused" \
        "can't parse job file: -118"
    expect_nothing_registered
    [ "$(wc -c <"$SLOT/stderr.txt")" -lt 65536 ] || fail "the long value reached the log"
}

# A progress file that holds no number (the guest is rewriting it) keeps the last fraction done:
# after 0.5 the client is never told less.
scenario_guest_progress_without_a_number() {
    basic_job "<enable_shared_directory/>" \
        "<fraction_done_filename>shared/progress.txt</fraction_done_filename>"
    guest_script "write progress.txt 0.5\n" "sleep 3" "write progress.txt rewriting\n" \
        "log progress text written" "sleep 5" "write progress.txt \n" "sleep 3" "poweroff"
    run_job 120
    expect_finished_ok
    expect_log "Guest Log: progress text written"
    expect_records '"fraction_done":0.5'
    sed -n 's/.*"kind":"status".*"fraction_done":\([-0-9.e+]*\).*/\1/p' "$JSON" |
        awk '$1 + 0 == 0.5 { seen = 1 } seen && $1 + 0 < 0.5 { exit 1 }' ||
        fail "the fraction done fell back after 0.5"
}

scenario_guest_fifo_files() {
    basic_job "<enable_shared_directory/>" "<trickle_trigger_file>t.xml</trickle_trigger_file>" \
        "<fraction_done_filename>shared/progress.txt</fraction_done_filename>"
    long_guest
    mkdir -p "$SLOT/shared"
    mkfifo "$SLOT/shared/t.xml" "$SLOT/shared/progress.txt"
    run_job 90 --scenario "at 15 quit"
    expect_temporary_exit
    expect_log "trickle trigger file t.xml is not a regular file; removed unread" \
        "progress file shared/progress.txt is not a regular file; not read"
    [ "$(grep -c 'progress file shared/progress.txt' "$SLOT/stderr.txt")" -eq 1 ] ||
        fail "the progress file was reported more than once"
}

scenario_guest_names_leave_their_folder() {
    secret=k3y-e2e-5ecret
    echo "volunteer's own file" >"$WORK/private.txt"
    basic_job "<enable_shared_directory/>" \
        "<trickle_trigger_file>../init_data.xml</trickle_trigger_file>" \
        "<trickle_trigger_file>sub/init_data.xml</trickle_trigger_file>" \
        "<copy_to_shared>../private.txt</copy_to_shared>" \
        "<copy_to_shared>$WORK/private.txt</copy_to_shared>" \
        "<fraction_done_filename>../progress.txt</fraction_done_filename>"
    echo 0.5 >"$WORK/progress.txt"
    long_guest
    mkdir -p "$SLOT/shared"
    ln -s .. "$SLOT/shared/sub"
    run_job 90 --set "authenticator=$secret" --scenario "at 15 quit"
    expect_temporary_exit
    expect_file init_data.xml
    ! grep -qF -- "$secret" "$JSON" || fail "the authenticator reached the client as a trickle"
    expect_no_file shared/private.txt
    ! grep -qF '"fraction_done":0.5' "$JSON" || fail "a progress file outside the slot was read"
    expect_log "trickle trigger file ../init_data.xml leads outside the shared directory; not read" \
        "trickle trigger file sub/init_data.xml leads outside the shared directory; not read" \
        "refused to copy '../private.txt' to the shared directory: the name leads outside the slot." \
        "refused to copy '$WORK/private.txt' to the shared directory: the name leads outside the slot." \
        "progress file ../progress.txt leads outside the slot; not read"
}

scenario_guest_odd_triggers() {
    basic_job "<enable_shared_directory/>" "<trickle_trigger_file>big.xml</trickle_trigger_file>" \
        "<trickle_trigger_file>gone.xml</trickle_trigger_file>" \
        "<trickle_trigger_file>ok.xml</trickle_trigger_file>"
    guest_script "write ok.xml <ok/>" "compute 600 0.1"
    mkdir -p "$SLOT/shared"
    truncate -s 10G "$SLOT/shared/big.xml"
    ln -s nowhere "$SLOT/shared/gone.xml"
    run_job 90 --scenario "at 25 quit"
    expect_temporary_exit
    expect_no_file shared/big.xml
    [ ! -L "$SLOT/shared/gone.xml" ] || fail "the dangling link was not removed"
    expect_records '"variety":"ok.xml","message":"<ok/>"'
    [ "$(grep -c 'trickle trigger file gone.xml is a link to nothing; removed unread' \
        "$SLOT/stderr.txt")" -eq 1 ] || fail "the dangling link was not reported exactly once"
    expect_log "trickle trigger file big.xml is larger than a trickle-up message may be (65536 bytes); removed unread"
    ! grep -qF '"variety":"big.xml"' "$JSON" || fail "the oversized trigger reached the client"
}
