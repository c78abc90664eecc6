#!/bin/bash
# Checks of the sandbox runner as the host sees it, run by CTest outside any sandbox.
#   hostcheck.sh BUILD_DIR writes        writes inside stay inside; the build tree's reach the host
#   hostcheck.sh BUILD_DIR timeout       a time-out leaves no temporary directory nor process
#   hostcheck.sh BUILD_DIR signal SIG    so does SIG sent to the runner alone
#   hostcheck.sh BUILD_DIR setup         SIGINT, SIGTERM or SIGHUP sent to the runner alone while
#                                        it sets up its world ends it before the command starts
#   hostcheck.sh BUILD_DIR end           so does the command's own end
#   hostcheck.sh BUILD_DIR mainjob SIG|timeout
#                                        the main job's world (the agent's service, an on-demand
#                                        command, the stand-ins) ended by SIG or a time-out
#   hostcheck.sh BUILD_DIR interrupted SIG
#                                        so does SIG sent to this check alone while it runs the
#                                        main job's world under its time-out
# A process left behind is found by a marker in its environment, never by an id from inside.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
sandbox="$here/sandbox.sh"
build=$(cd "$1" && pwd)
what=$2
[ "$(id -u)" = 0 ] || { echo "hostcheck: needs root" >&2; exit 77; }

# The runner's temporary directories go to a folder of this check alone; markers from inside
# go through the build tree, the one host tree the sandbox writes to.
export TMPDIR
TMPDIR=$(mktemp -d /tmp/zuvo-hostcheck.XXXXXX)
mark=$(mktemp -d "$build/hostcheck.XXXXXX")
trap 'rm -rf "$TMPDIR" "$mark"' EXIT
failed=0
fail() { echo "hostcheck: FAILED: $*"; failed=1; }
. "$here/checksupport.sh"

# The world's processes as the host sees them: every process that carries the check's marker
# in its environment (the runner hands it to the world, and every process there inherits it),
# never one found by an id from inside, nor by a namespace's number, which the kernel gives to
# a new namespace once the world's is gone. A world that shares the host's PID or mount
# namespace is reported.
marker="ZUVO_HOSTCHECK_MARK=$mark"
inworld() {
    local ns id
    for ns in pid mnt; do
        id=$(sed -n "s/^$ns //p" "$mark/ns" 2>/dev/null)
        [ -n "$id" ] && [ "$id" = "$(readlink "/proc/$$/ns/$ns")" ] && echo "shared $ns"
    done
    marked "$marker"
}

leftovers() {
    local left pids ns
    left=$(ls -A "$TMPDIR")
    [ -z "$left" ] || fail "left on the host: $left"
    inworld >"$mark/left"
    pids=$(grep -E '^[0-9]+$' "$mark/left" | tr '\n' ' ')
    for ns in $(sed -n 's/^shared //p' "$mark/left"); do
        fail "the world shares the host's $ns namespace"
    done
    if [ -n "$pids" ]; then
        fail "processes of the world still run: $(for p in $pids; do cmdline "$p"; echo; done)"
        kill -KILL $pids 2>/dev/null
    fi
}

# Run inside: records the world's namespaces and leaves a daemon behind that ignores SIGTERM,
# in a session of its own.
leaver='for ns in pid mnt; do echo "$ns $(readlink /proc/self/ns/$ns)"; done >"$0/ns" &&
    setsid /bin/sh -c "trap \"\" TERM HUP INT; exec sleep 30" </dev/null >/dev/null 2>&1 &'
# Then records its pid and waits far past every bound of the check.
sleeper=(/bin/sh -c "$leaver"'
    echo $$ >"$0/pid.tmp" && mv "$0/pid.tmp" "$0/pid" && exec sleep 20' "$mark")

# The main job up to its service's start, then an on-demand command beside it; records its pid
# once both run. The world then lasts past every bound of the check, also when the main job
# ends early: only the signal or the time-out ends it.
mainjob=(/bin/sh -c 'for ns in pid mnt; do echo "$ns $(readlink /proc/self/ns/$ns)"; done >"$0/ns"
    "$1" >"$0/out" 2>&1 &
    for _ in $(seq 1 1200); do grep -q "queued: service started" "$0/out" && break; sleep 0.1; done
    /opt/zuvo/bin/zuvo -status >/dev/null 2>&1 &
    grep -q "queued: service started" "$0/out" && echo $$ >"$0/pid.tmp" && mv "$0/pid.tmp" "$0/pid"
    wait
    exec sleep 600' "$mark" "$build/tests/zuvo-mainjob")

# Checks that the world runs the agent's service and the controller's stand-in.
worldruns() {
    local cmds
    cmds=$(for p in $(inworld | grep -E '^[0-9]+$'); do cmdline "$p"; echo; done)
    grep -q '^/opt/zuvo/bin/zuvo /svc' <<<"$cmds" || fail "no service in the world: $cmds"
    grep -q 'zuvo-vexad' <<<"$cmds" || fail "no controller stand-in in the world: $cmds"
}

waitstarted() {
    local n=${1:-1000}
    for _ in $(seq 1 "$n"); do [ -s "$mark/pid" ] && return 0; sleep 0.01; done
    fail "the command inside did not start"
    return 1
}

case "$what" in
writes)
    probe=zuvo-probe.$$
    paths=(/etc/$probe /var/log/$probe /var/log/korm/$probe /mnt/$probe /usr/local/zuvo/$probe
        /var/tmp/$probe /tmp/$probe /root/$probe /usr/bin/$probe /opt/$probe)
    env "$marker" "$sandbox" "$build" -- /bin/sh -c 'mkdir -p /var/log/korm && touch "$@" && ls "$@" >/dev/null &&
        touch "$0/inside"' "$mark" "${paths[@]}" || fail "the writes inside failed"
    for p in "${paths[@]}"; do
        [ ! -e "$p" ] || { fail "$p reached the host"; rm -f "$p"; }
    done
    [ -e "$mark/inside" ] || fail "a write to the build tree did not reach the host"
    leftovers
    ;;
timeout)
    env "$marker" timeout 3 "$sandbox" "$build" --vexa -- "${sleeper[@]}"
    rc=$?
    [ "$rc" = 124 ] || fail "timeout gave $rc, not 124"
    leftovers
    ;;
signal)
    sig=$3
    # Job control: a background job of a script would otherwise ignore SIGINT.
    set -m
    env "$marker" "$sandbox" "$build" --vexa -- "${sleeper[@]}" &
    pid=$!
    set +m
    waitstarted
    stopped_by "the runner" "$pid" "$sig"
    leftovers
    ;;
setup)
    # SIGINT, SIGTERM or SIGHUP to the runner alone while the world's first process (the first
    # of a PID namespace, which drops a signal it has no handler for) is held in its set-up;
    # then it is let go. The command never starts.
    for sig in INT TERM HUP; do
        rm -f "$mark/ran"
        set -m
        env "$marker" "$sandbox" "$build" -- /bin/sh -c 'touch "$0/ran"; exec sleep 20' "$mark" &
        pid=$!
        set +m
        init=
        for _ in $(seq 1 3000); do
            for u in $(cat "/proc/$pid/task/$pid/children" 2>/dev/null); do
                [ "$(cat "/proc/$u/comm" 2>/dev/null)" = unshare ] || continue
                for i in $(cat "/proc/$u/task/$u/children" 2>/dev/null); do
                    [[ $(cmdline "$i") == *" --inner "* ]] || continue
                    kill -STOP "$i"
                    # Still in its set-up (it ends by exec'ing the world's shell)?
                    [[ $(cmdline "$i") == *" --inner "* ]] && init=$i && break 3
                    kill -CONT "$i"
                done
            done
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.01
        done
        if [ -n "$init" ]; then
            (sleep 0.5 && kill -CONT "$init") &
            stopped_by "SIG$sig during the set-up: the runner" "$pid" "$sig"
            wait
            [ ! -e "$mark/ran" ] || fail "the command ran after SIG$sig came during the set-up"
        else
            fail "SIG$sig: the world's set-up was not seen"
            kill -TERM "$pid"
            wait "$pid"
        fi
        pid=
        leftovers
    done
    ;;
mainjob)
    [ -x "$build/tests/zuvo-mainjob" ] && [ -x "$build/service/zuvo" ] ||
        { echo "hostcheck: the main job or the agent is not built" >&2; exit 77; }
    if [ "$3" = timeout ]; then
        # The limit falls after the service's start (about 10 s in, under 60 s on a busy host).
        env "$marker" timeout 90 "$sandbox" "$build" -- "${mainjob[@]}" &
    else
        set -m
        env "$marker" "$sandbox" "$build" -- "${mainjob[@]}" &
        set +m
    fi
    pid=$!
    if waitstarted 9000; then
        worldruns
        [ "$3" = timeout ] || kill -s "$3" "$pid"
    else
        fail "the main job did not start its service: $(tail -n 20 "$mark/out")"
        kill -TERM "$pid"
    fi
    wait "$pid"
    rc=$?
    pid=
    want=124
    [ "$3" = timeout ] || want=$((128 + $(kill -l "$3")))
    [ "$rc" = "$want" ] || fail "the runner gave $rc, not $want"
    leftovers
    ;;
interrupted)
    # This check itself stopped by SIG while the main job's world runs under its own time-out:
    # the world ends with the check. Its processes carry a marker of this check's own beside
    # the inner check's.
    sig=$3
    marker="ZUVO_HOSTCHECK_OUTER=$mark"
    set -m
    env "$marker" "$0" "$build" mainjob timeout >"$mark/inner" 2>&1 &
    pid=$!
    set +m
    appears "$marker" "/opt/zuvo/bin/zuvo /svc" "$pid" ||
        fail "the world's service did not start: $(tail -n 20 "$mark/inner")"
    stopped_by "the check" "$pid" "$sig" "$mark/inner"
    leftovers
    ;;
end)
    env "$marker" "$sandbox" "$build" --vexa -- /bin/sh -c "$leaver true" "$mark" ||
        fail "the command inside failed"
    leftovers
    ;;
*)
    echo "usage: hostcheck.sh BUILD_DIR writes|timeout|signal SIG|setup|end|mainjob SIG|timeout|interrupted SIG" >&2
    exit 2
    ;;
esac
[ "$failed" = 0 ] && echo "hostcheck: $what: passed"
exit "$failed"
