# Shared by the host-side checks of the sandbox runner, the run command and the suite command
# (sourced): the processes a check started, found by a marker it put in their environment, which
# every process they start inherits, never by a name or an id from inside a world; and the
# check's own stop.

# A signal to the check ends the child it runs in the background ($pid, while set) first, and
# waits for it: a child started with job control, or timeout, runs in a process group of its
# own, which neither a terminal's Ctrl-C nor a stop of the check's group reaches.
pid=
check_stopped() {
    if [ -n "$pid" ]; then
        kill -TERM "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    fi
    exit "$1"
}
trap 'check_stopped 130' INT
trap 'check_stopped 143' TERM
trap 'check_stopped 129' HUP

# The pids of the processes that carry $1 in their environment.
marked() {
    grep -l -a -F -e "$1" /proc/[0-9]*/environ 2>/dev/null | cut -d/ -f3
}

# A process's command line, its arguments joined by blanks; empty once it is gone.
cmdline() {
    tr '\0' ' ' 2>/dev/null <"/proc/$1/cmdline"
}

# Waits up to 120 s, while the check's child $3 lives, for a process that carries marker $1 and
# runs the command line $2 (its arguments joined by blanks); false when none came.
appears() {
    local p n
    for ((n = 0; n < 1200; n++)); do
        for p in $(marked "$1"); do
            [ "$(cmdline "$p")" = "$2 " ] && return 0
        done
        kill -0 "$3" 2>/dev/null || return 1
        sleep 0.1
    done
    return 1
}

# Fails the check (its own fail) when a process carrying marker $2 still runs, naming each, and
# kills them: what the check was about, marker.
none_left() {
    local left p
    left=$(marked "$2" | tr '\n' ' ')
    [ -n "$left" ] || return 0
    fail "$1: still running: $(for p in $left; do cmdline "$p"; echo; done)"
    # shellcheck disable=SC2086 # pids, one a word
    kill -KILL $left 2>/dev/null
}

# Sends signal $3 to the check's child $2 alone, waits up to 30 s for it to end (then kills it)
# and fails the check unless it exited with 128 + the signal's number: what it is, pid, signal,
# a file of its output to show on a failure (optional), and "twice" (optional): the signal goes
# to the child's process group instead, and again a second later, while the child stops (a
# terminal's Ctrl-C pressed twice).
stopped_by() {
    local what=$1 child=$2 sig=$3 out=${4:-} twice=${5:-} rc want
    if [ "$twice" = twice ]; then
        kill -s "$sig" -- -"$child"
        sleep 1
        kill -s "$sig" -- -"$child" 2>/dev/null
    else
        kill -s "$sig" "$child"
    fi
    for _ in $(seq 1 300); do kill -0 "$child" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$child" 2>/dev/null; then
        fail "$what did not end within 30 s of SIG$sig"
        kill -KILL "$child"
    fi
    wait "$child"
    rc=$?
    # An ended child's pid may soon be another process's: the stop traps no longer name it.
    [ "$pid" != "$child" ] || pid=
    want=$((128 + $(kill -l "$sig")))
    [ "$rc" = "$want" ] || fail "$what gave $rc after SIG$sig, not $want${out:+: $(tail -n 20 "$out")}"
}
