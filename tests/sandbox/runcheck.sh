#!/bin/bash
# Checks of the run command (scripts/run.sh) as an operator meets it, run by CTest outside any
# sandbox, on the build tree of the test run and a kept world of the check's own.
#   runcheck.sh BUILD_DIR arguments   its own usage, refused arguments before any work, and
#                                     every variant the main job has taken
#   runcheck.sh BUILD_DIR build       the first run of a new tree builds only the run's
#                                     target; a new directory at the top is no change
#   runcheck.sh BUILD_DIR oneoff      a SET of a one-off run shows in the next STATUS; the
#                                     password of a SET is masked, and on no command line of
#                                     the processes the run starts; --reset removes the world
#   runcheck.sh BUILD_DIR signals     SIGINT, SIGTERM and SIGHUP of the run command alone, during
#                                     the build, the main job, a one-off and a bare run, leave
#                                     no process of the run nor a file on the host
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
. "$here/checksupport.sh"

# Runs the run command: expected exit code, then its arguments; its output in $mark/out.
expect() {
    local want=$1 rc
    shift
    "$run" "$@" >"$mark/out" 2>&1 </dev/null
    rc=$?
    [ "$rc" = "$want" ] || fail "run.sh $* gave $rc, not $want: $(tail -n 20 "$mark/out")"
}
holds() { grep -qF -- "$1" "$mark/out" || fail "no \"$1\" in: $(tail -n 20 "$mark/out")"; }

# Whether process $1 is $2 or one of its descendants (other runs on the host are not this one's).
descends() {
    local p=$1 key value
    while [ "$p" -gt 1 ]; do
        [ "$p" = "$2" ] && return 0
        value=0
        while read -r key value; do [ "$key" = PPid: ] && break; done <"/proc/$p/status" || return 1
        p=$value
    done
    return 1
}

# Whether process $1 runs and is not a zombie. Told by its state, not by its command line, which
# reads empty for a moment while the process execs (a loaded host made the scan end there).
alive() {
    local stat
    read -r stat 2>/dev/null <"/proc/$1/stat" || return 1
    stat=${stat##*) }
    [ "${stat%% *}" != Z ]
}

# As expect, while every command line of the processes the run starts is scanned for a secret:
# secret, expected exit code, the names of processes the scan must have seen, arguments. A hit
# is a fault but in the run command's own (the operator's command) and the agent's (the agent
# hides it from its first step; forked and not yet run, its children still show its own).
scanned() {
    local secret=$1 want=$2 names=$3 pid rc p comm line hit
    local -a parts
    local -A seen=()
    shift 3
    : >"$mark/hits"
    "$run" "$@" >"$mark/out" 2>&1 </dev/null &
    pid=$!
    while alive "$pid"; do
        for p in /proc/[0-9]*; do
            { read -r comm <"$p/comm" && mapfile -d '' parts <"$p/cmdline"; } 2>/dev/null || continue
            [ ${#parts[@]} -gt 0 ] || continue
            line="${parts[*]}"
            line=${line//$'\n'/ }
            hit=0
            [[ $line == *"$secret"* ]] && [ "$comm" != zuvo ] && [ "${parts[1]:-}" != "$run" ] && hit=1
            [ $hit = 1 ] || [ -z "${seen[$comm]:-}" ] || continue
            descends "${p#/proc/}" "$pid" 2>/dev/null || continue
            seen[$comm]=1
            [ $hit = 1 ] && line=${line//"$secret"/<secret>} && echo "$comm: ${line:0:200}" >>"$mark/hits"
        done
    done
    wait "$pid"
    rc=$?
    printf '%s\n' "${!seen[@]}" >"$mark/seen"
    [ "$rc" = "$want" ] || fail "run.sh $* gave $rc, not $want: $(tail -n 20 "$mark/out")"
    [ -s "$mark/hits" ] && fail "the secret on a command line of the run: $(sort -u "$mark/hits")"
    for comm in $names; do
        grep -qxF "$comm" "$mark/seen" || fail "the scan never saw $comm (it saw: $(sort "$mark/seen" | tr '\n' ' '))"
    done
}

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
    # Every variant the driver lists, in both spellings, is taken: the limit ends it once begun.
    for name in badsignature failinginstall killed; do
        for form in "--variant $name" "--variant=$name"; do
            # shellcheck disable=SC2086 # the form is one or two words
            ZUVO_RUN_LIMIT=2 expect 124 $form
            holds "run: the main job, variant $name"
        done
    done
    ;;
build)
    # A stand-in cmake notes what the first run of a new build tree asks of it.
    mkdir "$mark/bin"
    printf '#!/bin/sh\necho "$*" >>%s\n' "$mark/cmake.log" >"$mark/bin/cmake"
    chmod 755 "$mark/bin/cmake"
    PATH=$mark/bin:$PATH ZUVO_RUN_BUILD=$mark/fresh expect 1 -status
    holds "run: the agent or the main job is not built"
    grep -q -- "-B $mark/fresh" "$mark/cmake.log" || fail "not configured: $(cat "$mark/cmake.log")"
    # One goal, the main job, whose build brings the agent up to date too (a second goal's
    # percentage would start from 0 % again).
    builds=$(grep -- "--build" "$mark/cmake.log")
    [ -n "$builds" ] && ! grep -q -v -E -- "^--build $mark/fresh -j[0-9]+ --target zuvo-mainjob -- " <<<"$builds" ||
        fail "not the main job alone, as one goal: $(cat "$mark/cmake.log")"
    grep -q "^tests/CMakeFiles/zuvo-mainjob.dir/all: service/CMakeFiles/zuvo.dir/all" \
        "$ZUVO_RUN_BUILD/CMakeFiles/Makefile2" || fail "a build of the main job does not build the agent"
    # A directory made at the top of the tree and gone again (test.sh makes build-asan/ and
    # build-fuzz/ there) changes no file: the next run asks no build.
    expect 2 --variant nosuchvariant
    top=$(cd "$here/../.." && pwd)
    rmdir "$(mktemp -d "$top/build-runcheck.XXXXXX")"
    expect 2 --variant nosuchvariant
    holds "run: build: up to date"
    ;;
oneoff)
    scanned zuvo-pass 0 "timeout sandbox.sh unshare zuvo-mainjob" -set VEXAUSERNAME=zuvo VEXAPASSWORD=zuvo-pass
    holds "run: zuvo -set VEXAUSERNAME=zuvo VEXAPASSWORD=<********>"
    grep -q "zuvo-pass" "$mark/out" && fail "the password shows: $(grep zuvo-pass "$mark/out")"
    scanned zuvo-pass 0 "timeout sandbox.sh unshare" --bare -set VEXAPASSWORD=zuvo-pass
    holds "run: zuvo -set VEXAPASSWORD=<********> (a bare world)"
    # The agent got them: its SET without a service keeps the change for later.
    holds "The configuration changes for the command will be saved"
    expect 0 -set MODE=AutoDeploy
    expect 0 -status
    holds "AutoDeploy"
    grep -q "ZUVO service is not running" "$mark/out" && fail "the service did not run"
    [ -d "$ZUVO_RUN_WORLD/opt/zuvo" ] || fail "no kept world in $ZUVO_RUN_WORLD"
    expect 0 --reset
    [ ! -e "$ZUVO_RUN_WORLD" ] || fail "--reset left $ZUVO_RUN_WORLD"
    ;;
signals)
    # SIGINT, SIGTERM or SIGHUP sent to the run command alone (a job of its own, as a daemon
    # manager or a "kill" from another terminal sends it) ends everything the run started before
    # it exits. The run's processes carry a marker in their environment; the sandbox's temporary
    # directory goes to a folder of the check's own. A one-off agent waits at its password
    # prompt on a pipe no one writes.
    mkdir "$mark/bin"
    printf '#!/bin/sh\n[ "$1" = --build ] && exec sleep 600\nexit 1\n' >"$mark/bin/cmake"
    chmod 755 "$mark/bin/cmake"
    mkdir -p "$mark/fresh"
    touch "$mark/fresh/CMakeCache.txt"
    mkfifo "$mark/stdin"
    exec 3<>"$mark/stdin"
    export TMPDIR
    TMPDIR=$(mktemp -d /tmp/zuvo-runcheck.XXXXXX)
    trap 'rm -rf --one-file-system "$mark"; rmdir "$TMPDIR"' EXIT
    # where | the process that shows the run is there | run.sh's arguments
    while IFS='|' read -r where shows args; do
        for sig in INT TERM HUP; do
            row="$where, SIG$sig"
            marker="ZUVO_RUNCHECK_MARK=$mark/$where.$sig"
            envs=("$marker")
            [ "$where" = build ] && envs+=(PATH="$mark/bin:$PATH" ZUVO_RUN_BUILD="$mark/fresh")
            set -m
            # shellcheck disable=SC2086 # the arguments are words
            env "${envs[@]}" "$run" $args >"$mark/out" 2>&1 <"$mark/stdin" &
            pid=$!
            set +m
            appears "$marker" "$shows" "$pid" || fail "$row: no \"$shows\" came: $(tail -n 20 "$mark/out")"
            stopped_by "$row: run.sh" "$pid" "$sig" "$mark/out"
            none_left "$row, after run.sh ended" "$marker"
            [ -z "$(ls -A "$TMPDIR")" ] || fail "$row: left on the host: $(ls -A "$TMPDIR")"
        done
    done <<'END'
build|sleep 600|-status
mainjob|/opt/zuvo/bin/zuvo /svc|
oneoff|/opt/zuvo/bin/zuvo -status VEXAUSERNAME=zuvo|-status VEXAUSERNAME=zuvo
bare|/opt/zuvo/bin/zuvo -status VEXAUSERNAME=zuvo|--bare -status VEXAUSERNAME=zuvo
END
    exec 3>&-
    ;;
*)
    echo "usage: runcheck.sh BUILD_DIR arguments|build|oneoff|signals" >&2
    exit 2
    ;;
esac
[ "$failed" = 0 ] && echo "runcheck: $what: passed"
exit "$failed"
