#!/bin/bash
# Set-up, build, and one run of the agent inside the test sandbox, against the stand-ins of
# sim/. The arguments go to the agent; the exit code is the agent's. One line per stage: the
# set-up's and the build's output go to a log, named when a stage fails.
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build="$here/build"
mkdir -p "$build"
log="$build/run-build.log"
: >"$log"

stage() { # name, command...
    local name=$1
    shift
    if "$@" >>"$log" 2>&1; then
        echo "run: $name: done"
    else
        echo "run: $name: FAILED; the full log is $log" >&2
        grep -m 10 -E 'error|Error|ERROR' "$log" | sed 's/^/run:   /' >&2
        exit 1
    fi
}

stage setup "$here/scripts/setup.sh"
stage build "$here/scripts/build.sh" "$build"

agent="$build/service/zuvo"
if [ ! -x "$agent" ]; then
    echo "run: the agent ($agent) is not built yet; the sandbox self-check runs in its place${*:+, without the arguments: $*}"
    exec "$here/tests/sandbox/sandbox.sh" "$build" --vexa -- "$here/tests/sandbox/selfcheck.sh"
fi
echo "run: zuvo $*"
exec "$here/tests/sandbox/sandbox.sh" "$build" --vexa -- "$agent" "$@"
