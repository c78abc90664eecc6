#!/bin/bash
# Set-up, build, and a run inside the test sandbox, against the stand-ins of sim/ (see usage()).
# One line per stage, with its time, and a progress line every few seconds while a stage runs;
# the set-up's and the build's output go to a log, named when a stage fails.
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
# Another build tree or kept world by the environment (the run command's own tests use both).
build=${ZUVO_RUN_BUILD:-$here/build}
world=${ZUVO_RUN_WORLD:-$build/run-world}
job="$build/tests/zuvo-mainjob"
agent="$build/service/zuvo"
limit=${ZUVO_RUN_LIMIT:-600}
progress_prefix=run
. "$here/scripts/progress.sh"

usage() {
    cat <<EOF
usage: scripts/run.sh                   the main job: the agent installed as a host service
                                        carries a queued update and a signed baseline to the
                                        controller, a line per milestone; exit 0 when every
                                        milestone was reached
       scripts/run.sh --variant NAME    one of its failure variants (also --variant=NAME):
                                        badsignature, failinginstall, killed
       scripts/run.sh AGENT-ARGUMENTS   one run of the agent (-status, -set MODE=AutoDeploy,
                                        -stage, ...) in the main job's world: installed as a
                                        host service, registered, Mode "ondemand"; its service
                                        runs for the length of the run; the exit code is the
                                        agent's. The world is kept in build/run-world, so a
                                        SET shows in the next STATUS
       scripts/run.sh --bare AGENT-ARGUMENTS
                                        the same in a bare world: the agent and its data
                                        only, the controller's default pages, nothing kept
       scripts/run.sh --reset           removes the kept world
       scripts/run.sh --help            this text
Every run is limited to ZUVO_RUN_LIMIT seconds (now $limit); nothing it starts outlives it.
EOF
}

# The run command's own arguments, checked before anything is built or made.
what=oneoff variant=
case "${1:-}" in
"") what=mainjob ;;
--help)
    usage
    exit 0
    ;;
--variant | --variant=*)
    variant=${1#--variant}
    variant=${variant#=}
    [ "$1" = --variant ] && variant=${2:-}
    if [ -z "$variant" ]; then
        echo "run: --variant needs a name: badsignature, failinginstall or killed" >&2
        exit 2
    fi
    what=mainjob
    ;;
--reset)
    rm -rf --one-file-system "$world"
    echo "run: the kept world ($world) is gone; the next one-off run makes a new one"
    exit 0
    ;;
--bare)
    what=bare
    shift
    ;;
--*)
    echo "run: unknown option $1 (scripts/run.sh --help)" >&2
    exit 2
    ;;
esac

mkdir -p "$build"
log="$build/run-build.log"
: >"$log"

stage() { # name, command...
    local name=$1 start=$SECONDS
    shift
    if with_progress "$name" "$log" "$@"; then
        echo "run: $name: done in $((SECONDS - start)) s"
    else
        echo "run: $name: FAILED after $((SECONDS - start)) s; the full log is $log" >&2
        grep -a -m 10 -E 'error|Error|ERROR' "$log" | sed 's/^/run:   /' >&2
        exit 1
    fi
}

# Builds what the run needs: the configuration is made once (the build itself makes it again
# when a CMake file changes), and only the main job and what it depends on (the agent and the
# stand-ins among them) are brought up to date: one goal, so that the build's percentage counts
# the whole of it (make counts each goal apart, from 0 % again). When no file of the tree
# changed since the last build that passed, not even the build tool is asked (its checks alone
# take seconds).
stamp="$build/run-build.stamp"
build() {
    : >"$stamp.new"
    if [ -f "$build/CMakeCache.txt" ]; then
        cmake --build "$build" -j"$(nproc)" --target zuvo-mainjob -- --no-print-directory
    else
        "$here/scripts/build.sh" "$build" --target zuvo-mainjob
    fi || return
    mv "$stamp.new" "$stamp"
}
unchanged() {
    [ -f "$stamp" ] && [ -x "$agent" ] && [ -x "$job" ] &&
        [ -z "$(find "$here" -mindepth 1 \( -path "$here/build*" -o -path "$here/.git" \) -prune -o \
            -newer "$stamp" -print -quit)" ]
}

stage setup "$here/scripts/setup.sh"
if unchanged; then
    echo "run: build: up to date (no file changed since the last build)"
else
    stage build build
fi
[ -x "$agent" ] && [ -x "$job" ] || { echo "run: the agent or the main job is not built" >&2; exit 1; }

# The arguments joined as the agent shows them: a VEXAPASSWORD value (to the end of its argument)
# and a URI's user info masked.
masked() {
    local a up out=()
    for a in "$@"; do
        up=${a^^}
        if [[ $up == *VEXAPASSWORD=* ]]; then
            up=${up%%VEXAPASSWORD=*}
            a="${a:0:$((${#up} + 13))}<********>"
        fi
        if [[ $a =~ ^(.*[A-Za-z][A-Za-z0-9+.-]*://)[^/?#]*@(.*)$ ]]; then
            a="${BASH_REMATCH[1]}<********>${BASH_REMATCH[2]}"
        fi
        out+=("$a")
    done
    echo "${out[*]}"
}

# The agent's arguments reach the world through the environment, which only root can read: on
# the command lines of the wrappers between (timeout, the sandbox, unshare, the world's shell,
# the driver) any local user would read a password given here.
hand_over() {
    local i=0 a
    export ZUVO_ONEOFF_ARGC=$#
    for a in "$@"; do
        i=$((i + 1))
        export "ZUVO_ONEOFF_ARG_$i=$a"
    done
}

# Runs the sandbox under the limit; a run the limit ended says so. A signal to this script alone
# (SIGTERM, a hang-up, SIGINT) goes to timeout, which passes it to the sandbox, which ends its
# world: the run exits only once nothing it started runs. The sandbox runs in the background so
# that the trap runs at once (a foreground child holds a trap back until it ends); its stdin
# stays the caller's.
limited() {
    local pid rc stopped='' woken
    timeout --foreground "$limit" "$here/tests/sandbox/sandbox.sh" "$@" <&0 &
    pid=$!
    trap 'stopped=130 woken=1; kill -INT "$pid" 2>/dev/null' INT
    trap 'stopped=143 woken=1; kill -TERM "$pid" 2>/dev/null' TERM
    trap 'stopped=129 woken=1; kill -HUP "$pid" 2>/dev/null' HUP
    # A wait a trap cut short is taken up again: the run still ends its world.
    while :; do
        woken=
        wait "$pid"
        rc=$?
        [ -n "$woken" ] || break
    done
    trap - INT TERM HUP
    [ -n "$stopped" ] && return "$stopped"
    [ $rc = 124 ] && echo "run: stopped: the run took longer than its limit of $limit s (ZUVO_RUN_LIMIT); nothing it started runs on" >&2
    return $rc
}

case $what in
mainjob)
    # The driver's usage ends with its variants, one a line, the name first (its --help exits
    # 2, which under pipefail fails a pipe it heads: the list is taken first).
    variants=$("$job" --help 2>&1 | sed -n '/^the variants:/,$p' | tail -n +2)
    if [ -n "$variant" ] && ! awk -v v="$variant" '$1 == v { found = 1 } END { exit !found }' <<<"$variants"; then
        echo "run: no variant $variant; the variants:" >&2
        echo "$variants" >&2
        exit 2
    fi
    echo "run: the main job${variant:+, variant $variant}"
    limited "$build" -- "$job" ${variant:+"$variant"}
    exit $?
    ;;
oneoff)
    # The arguments as the agent masks them: a password given here is never shown.
    echo "run: zuvo $(masked "$@")"
    hand_over "$@"
    limited "$build" --keep "$world" -- "$job" --oneoff
    exit $?
    ;;
esac

# A bare world: the agent and its data where an installed agent has them, the controller's
# stand-in with its default pages, the host's crypto library where the agent loads it.
crypto=
for d in /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu /usr/lib64 /usr/lib /lib; do
    for f in "$d"/libcrypto.so.3 "$d"/libcrypto.so.1.1; do
        [ -f "$f" ] && { crypto=$f; break 2; }
    done
done
[ -n "$crypto" ] || echo "run: no libcrypto found on this host; the agent will refuse to start" >&2
echo "run: zuvo $(masked "$@") (a bare world)"
hand_over "$@"
limited "$build" --vexa -- /bin/bash -c '
    crypto=$1 build=$2
    args=()
    for ((i = 1; i <= ZUVO_ONEOFF_ARGC; i++)); do
        name=ZUVO_ONEOFF_ARG_$i
        args+=("${!name}")
        unset "$name"
    done
    unset ZUVO_ONEOFF_ARGC
    mkdir -p /usr/lib64
    [ -n "$crypto" ] && ln -sf "$(readlink -f "$crypto")" "/usr/lib64/${crypto##*/}"
    cmake --install "$build" --prefix /opt/zuvo >/dev/null || exit 1
    exec /opt/zuvo/bin/zuvo "${args[@]}"
' run "$crypto" "$build"
