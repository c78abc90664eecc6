#!/bin/bash
# Set-up, build, and a run inside the test sandbox, against the stand-ins of sim/. Without
# arguments: the main job (tests/e2e/mainjob), the agent installed as a host service carrying a
# queued update and a signed baseline to the controller, a line per milestone, then the status
# and the stop; exit 0 when every milestone was reached, 1 otherwise, and at most
# $ZUVO_RUN_LIMIT seconds (default 600). "--variant NAME" runs one of its failure variants.
# Other arguments go to one run of the agent itself; the exit code is the agent's. One line per
# stage: the set-up's and the build's output go to a log, named when a stage fails.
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
if [ $# -eq 0 ] || [ "$1" = --variant ]; then
    job="$build/tests/zuvo-mainjob"
    [ -x "$agent" ] && [ -x "$job" ] || { echo "run: the agent or the main job is not built" >&2; exit 1; }
    echo "run: the main job${2:+, variant $2}"
    # The sandbox hands the time-out's SIGTERM on and leaves nothing behind.
    exec timeout --foreground "${ZUVO_RUN_LIMIT:-600}" \
        "$here/tests/sandbox/sandbox.sh" "$build" -- "$job" ${2:+"$2"}
fi
if [ ! -x "$agent" ]; then
    echo "run: the agent ($agent) is not built yet; the sandbox self-check runs in its place${*:+, without the arguments: $*}"
    exec "$here/tests/sandbox/sandbox.sh" "$build" --vexa -- "$here/tests/sandbox/selfcheck.sh"
fi
# The host's crypto library, which the agent loads at run time from /usr/lib64 (fresh in the
# sandbox) or /lib64.
crypto=
for d in /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu /usr/lib64 /usr/lib /lib; do
    for f in "$d"/libcrypto.so.3 "$d"/libcrypto.so.1.1; do
        [ -f "$f" ] && { crypto=$f; break 2; }
    done
done
[ -n "$crypto" ] || echo "run: no libcrypto found on this host; the agent will refuse to start" >&2
echo "run: zuvo $*"
# Inside: the crypto library linked where the agent looks, and the run-time data where an
# installed agent has it ("../data/" beside /opt/zuvo/bin).
exec "$here/tests/sandbox/sandbox.sh" "$build" --vexa -- /bin/bash -c '
    crypto=$1 build=$2
    shift 2
    mkdir -p /usr/lib64 /opt/zuvo/bin /opt/zuvo/data
    [ -n "$crypto" ] && ln -sf "$(readlink -f "$crypto")" "/usr/lib64/${crypto##*/}"
    cp "$build"/data/* /opt/zuvo/data/ 2>/dev/null
    exec "$@"
' run "$crypto" "$build" "$agent" "$@"
