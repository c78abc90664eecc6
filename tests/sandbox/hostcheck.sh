#!/bin/bash
# Checks of the sandbox runner as the host sees it, run by CTest outside any sandbox.
#   hostcheck.sh BUILD_DIR writes        writes inside stay inside; the build tree's reach the host
#   hostcheck.sh BUILD_DIR timeout       a time-out leaves no temporary directory nor process
#   hostcheck.sh BUILD_DIR signal SIG    so does SIG sent to the runner alone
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

leftovers() {
    local left
    left=$(ls -A "$TMPDIR")
    [ -z "$left" ] || fail "left on the host: $left"
    if [ -s "$mark/pid" ] && kill -0 "$(cat "$mark/pid")" 2>/dev/null; then
        fail "the command inside still runs (pid $(cat "$mark/pid"))"
        kill -KILL "$(cat "$mark/pid")"
    fi
}

# Started by the runner inside: records its pid, then waits far past every bound of the check.
sleeper=(/bin/sh -c 'echo $$ >"$0/pid.tmp" && mv "$0/pid.tmp" "$0/pid" && exec sleep 20' "$mark")

waitstarted() {
    for _ in $(seq 1 1000); do [ -s "$mark/pid" ] && return 0; sleep 0.01; done
    fail "the command inside did not start"
    return 1
}

case "$what" in
writes)
    probe=zuvo-probe.$$
    paths=(/etc/$probe /var/log/$probe /var/log/korm/$probe /mnt/$probe /usr/local/zuvo/$probe
        /var/tmp/$probe /tmp/$probe /root/$probe /usr/bin/$probe /opt/$probe)
    "$sandbox" "$build" -- /bin/sh -c 'mkdir -p /var/log/korm && touch "$@" && ls "$@" >/dev/null &&
        touch "$0/inside"' "$mark" "${paths[@]}" || fail "the writes inside failed"
    for p in "${paths[@]}"; do
        [ ! -e "$p" ] || { fail "$p reached the host"; rm -f "$p"; }
    done
    [ -e "$mark/inside" ] || fail "a write to the build tree did not reach the host"
    leftovers
    ;;
timeout)
    timeout 3 "$sandbox" "$build" --vexa -- "${sleeper[@]}"
    rc=$?
    [ "$rc" = 124 ] || fail "timeout gave $rc, not 124"
    leftovers
    ;;
signal)
    sig=$3
    # Job control: a background job of a script would otherwise ignore SIGINT.
    set -m
    "$sandbox" "$build" --vexa -- "${sleeper[@]}" &
    pid=$!
    set +m
    if waitstarted; then
        kill -s "$sig" "$pid"
        for _ in $(seq 1 1500); do kill -0 "$pid" 2>/dev/null || break; sleep 0.01; done
        if kill -0 "$pid" 2>/dev/null; then
            fail "the runner did not end after SIG$sig"
            kill -KILL "$pid"
        fi
    fi
    wait "$pid"
    rc=$?
    want=$((128 + $(kill -l "$sig")))
    [ "$rc" = "$want" ] || fail "the runner gave $rc after SIG$sig, not $want"
    leftovers
    ;;
*)
    echo "usage: hostcheck.sh BUILD_DIR writes|timeout|signal SIG" >&2
    exit 2
    ;;
esac
[ "$failed" = 0 ] && echo "hostcheck: $what: passed"
exit "$failed"
