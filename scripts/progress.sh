# Progress of long stages, sourced by run.sh and test.sh (which set $progress_prefix): a stage's output goes to its log, and
# the terminal gets a line when it starts, one every $progress_every seconds while it runs (the
# build's percentage or the tests done so far, read from the log) and one with its time at the
# end, so a first run that installs and builds for many minutes is never silent for long.
progress_every=${ZUVO_PROGRESS_EVERY:-15}

# The last progress mark a log shows: "[ 45%]" of a build, "123/812 tests" of a test run, the
# package apt is at; empty when it shows none.
progress_of() {
    local log=$1 mark
    mark=$(grep -a -o -E '^\[ *[0-9]+%\]|^ *[0-9]+/[0-9]+ Test|^(Unpacking|Setting up) [^ ]+' "$log" 2>/dev/null | tail -n 1) || true
    case "$mark" in
    *Test) mark="${mark% Test} tests done" ;;
    esac
    echo "${mark#"${mark%%[! ]*}"}"
}

# Starts a command in the background and keeps its status in FILE when it ends: file, command...
# The shell forgets an ended child's status once a later child of its own gets the same pid,
# which a busy host's wrapped pids make likely during a long stage; its "wait" then fails.
start_kept() {
    local file=$1
    rm -f "$file"
    shift
    {
        local rc=0
        "$@" || rc=$?
        echo "$rc" >"$file"
    } &
}

# The status of a command started by start_kept, once it has ended: pid, file. Without the file
# (the command was killed), the shell's own record, or 127 when that is gone too.
kept_status() {
    local rc=0
    wait "$1" 2>/dev/null || rc=$?
    [ -s "$2" ] && rc=$(<"$2")
    return "$rc"
}

# Ends a stage on a signal: its group, then this shell with the signal's status: pid, kept
# file, status. (A failed kill or wait must not end a caller under "set -e" with another status.)
stage_stopped() {
    kill -TERM -- -"$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
    rm -f "$2"
    exit "$3"
}

# Runs a stage: name, log, command... Its status is the command's. A stage in the background
# ignores the terminal's SIGINT, so an interrupt, a hang-up or a SIGTERM of the caller ends it
# here, with every process it started (a group of its own); the caller's own traps hold again
# once it has ended.
with_progress() {
    local name=$1 log=$2 start=$SECONDS pid rc=0 next mark kept saved
    shift 2
    kept=$(mktemp)
    set -m
    start_kept "$kept" "$@" >>"$log" 2>&1 </dev/null
    pid=$!
    set +m
    saved=$(trap -p INT TERM HUP)
    trap 'stage_stopped "$pid" "$kept" 130' INT
    trap 'stage_stopped "$pid" "$kept" 143' TERM
    trap 'stage_stopped "$pid" "$kept" 129' HUP
    next=$((SECONDS + progress_every))
    # A kept status ends the wait: the pid may be another process's by now.
    while [ ! -s "$kept" ] && kill -0 "$pid" 2>/dev/null; do
        if [ "$SECONDS" -ge "$next" ]; then
            mark=$(progress_of "$log")
            echo "$progress_prefix: $name: $((SECONDS - start)) s${mark:+, $mark}"
            next=$((SECONDS + progress_every))
        fi
        sleep 0.2
    done
    kept_status "$pid" "$kept" || rc=$?
    rm -f "$kept"
    trap - INT TERM HUP
    eval "$saved"
    return $rc
}
