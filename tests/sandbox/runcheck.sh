#!/bin/bash
# Checks of the run command (scripts/run.sh) as an operator meets it, run by CTest outside any
# sandbox, on the build tree of the test run and a kept world of the check's own.
#   runcheck.sh BUILD_DIR arguments   its own usage, and refused arguments before any work
#   runcheck.sh BUILD_DIR oneoff      a SET of a one-off run shows in the next STATUS; the
#                                     password of a SET is masked; --reset removes the world
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
run="$here/../../scripts/run.sh"
export ZUVO_RUN_BUILD
ZUVO_RUN_BUILD=$(cd "$1" && pwd)
what=$2
[ "$(id -u)" = 0 ] || { echo "runcheck: needs root" >&2; exit 77; }
mark=$(mktemp -d "$ZUVO_RUN_BUILD/runcheck.XXXXXX")
export ZUVO_RUN_WORLD=$mark/world
trap 'rm -rf --one-file-system "$mark"' EXIT
failed=0
fail() { echo "runcheck: FAILED: $*"; failed=1; }

# Runs the run command: expected exit code, then its arguments; its output in $mark/out.
expect() {
    local want=$1 rc
    shift
    "$run" "$@" >"$mark/out" 2>&1 </dev/null
    rc=$?
    [ "$rc" = "$want" ] || fail "run.sh $* gave $rc, not $want: $(tail -n 20 "$mark/out")"
}
holds() { grep -qF -- "$1" "$mark/out" || fail "no \"$1\" in: $(tail -n 20 "$mark/out")"; }

case "$what" in
arguments)
    expect 0 --help
    holds "usage: scripts/run.sh"
    holds "--reset"
    expect 2 --variant
    holds "run: --variant needs a name"
    expect 2 --variant=
    holds "run: --variant needs a name"
    expect 2 --frobnicate
    holds "run: unknown option --frobnicate"
    # Nothing was set up or built for them.
    grep -q "^run: setup" "$mark/out" && fail "run.sh --frobnicate set up: $(cat "$mark/out")"
    expect 2 --variant nosuchvariant
    holds "run: no variant nosuchvariant; the variants:"
    holds "failinginstall"
    ;;
oneoff)
    expect 0 -set VEXAUSERNAME=zuvo VEXAPASSWORD=zuvo-pass
    holds "run: zuvo -set VEXAUSERNAME=zuvo VEXAPASSWORD=<********>"
    grep -q "zuvo-pass" "$mark/out" && fail "the password shows: $(grep zuvo-pass "$mark/out")"
    expect 0 -set MODE=AutoDeploy
    expect 0 -status
    holds "AutoDeploy"
    grep -q "ZUVO service is not running" "$mark/out" && fail "the service did not run"
    [ -d "$ZUVO_RUN_WORLD/opt/zuvo" ] || fail "no kept world in $ZUVO_RUN_WORLD"
    expect 0 --reset
    [ ! -e "$ZUVO_RUN_WORLD" ] || fail "--reset left $ZUVO_RUN_WORLD"
    ;;
*)
    echo "usage: runcheck.sh BUILD_DIR arguments|oneoff" >&2
    exit 2
    ;;
esac
[ "$failed" = 0 ] && echo "runcheck: $what: passed"
exit "$failed"
