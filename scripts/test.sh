#!/bin/bash
# Set-up, format check, build and the whole test suite: the unit tests under AddressSanitizer and
# UndefinedBehaviorSanitizer, and the plain build with every test, end-to-end ones included.
#
# Two lanes run side by side once the plain tree is built: the plain tests (their end-to-end
# cases spend most of their time waiting on the agent's own retries and the stand-ins), and the
# sanitizer tree's build and tests (mostly processor time). The fuzzing build and run
# (scripts/fuzz.sh) is a third lane beside them. While it runs it prints a line per phase and,
# every few seconds, where each lane is. Each lane's output is kept in a log; when they have
# ended it prints of each the tests that did not pass with their output and the test tool's
# summary (a build's output only when the build failed), the plain lane last, then the wall
# time of each phase and the outcome.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
logs=$(mktemp -d)
progress_prefix=test.sh
. "$here/scripts/progress.sh"

# The jobs it starts beside its phases (the format check, the lanes) run each in a process group
# of its own. A signal or an early end of this script stops every one still running, and waits
# for them, before the logs go: TERM to each group, then KILL to one still there after its bound
# (a test lane's sandboxes end their worlds within 10 s of a TERM; a fuzz target can hang in its
# own exit path).
groups=() bounds=()
read -r session </proc/$$/stat
session=${session##*) }
read -r _ _ _ session _ <<<"$session"
in_group() { # bound in seconds, status file, command...; its output as the caller redirects it
    local bound=$1
    shift
    set -m
    start_kept "$@"
    set +m
    groups+=("$!") bounds+=("$bound")
}
# Notes in $live those of the groups with a live process of this script's session, zombies aside
# (a group of another session has only taken the number of one of ours that ended).
find_live() {
    local f stat g
    local -a fields
    local -A ours=()
    for g in "${groups[@]}"; do ours[$g]=1; done
    live=()
    for f in /proc/[0-9]*/stat; do
        read -r stat 2>/dev/null <"$f" || continue
        # shellcheck disable=SC2206 # the fields after the name: state, parent, group, session, ...
        fields=(${stat##*) })
        if [ ${#fields[@]} -gt 3 ] && [ -n "${ours[${fields[2]}]:-}" ] &&
            [ "${fields[3]}" = "$session" ] && [ "${fields[0]}" != Z ]; then
            live[${fields[2]}]=1
        fi
    done
}
stop_groups() {
    local i start=$SECONDS
    local -A live=()
    [ ${#groups[@]} -gt 0 ] || return 0
    find_live
    for i in "${!groups[@]}"; do
        [ -z "${live[${groups[$i]}]:-}" ] || kill -TERM -- -"${groups[$i]}" 2>/dev/null || true
    done
    while find_live && [ ${#live[@]} -gt 0 ]; do
        for i in "${!groups[@]}"; do
            if [ -n "${live[${groups[$i]}]:-}" ] && [ $((SECONDS - start)) -gt "${bounds[$i]}" ]; then
                kill -KILL -- -"${groups[$i]}" 2>/dev/null || true
            fi
        done
        sleep 0.1
    done
    wait 2>/dev/null || true
}
# Once the stop has begun a second signal (Ctrl-C pressed again) must not cut it short: it would
# end the wait for a lane and leave it running, or kill what removes the logs.
trap 'trap "" INT TERM HUP; stop_groups; rm -rf "$logs"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# Runs a phase and notes its wall time; keeps its status.
timed() {
    local name=$1 start=$SECONDS rc=0
    shift
    "$@" || rc=$?
    echo "test.sh: $name: $((SECONDS - start)) s (exit $rc)" >>"$logs/times"
    return $rc
}

sanitizer_lane() {
    if ! timed "sanitizer build" "$here/scripts/build.sh" "$here/build-asan" -DZUVO_SANITIZE=ON \
        >"$logs/sanitizer-build.log" 2>&1; then
        echo "test.sh: the sanitizer build failed; its last lines:"
        tail -n 100 "$logs/sanitizer-build.log"
        return 1
    fi
    # A sanitizer-build test that fails is run once more (the sanitizers slow the stand-in
    # exchanges several-fold, and a heavily loaded machine has shown rare time-outs there); the
    # plain build, which runs every test again, gets no second try.
    (cd "$here/build-asan" &&
        timed "sanitizer unit tests" ctest -j"$jobs" --output-on-failure -LE e2e --repeat until-pass:2)
}

plain_lane() {
    cd "$here/build" && timed "plain tests" ctest -j"$jobs" --output-on-failure
}

# Its run takes the same wall time however busy the machine is (each target for a fixed time,
# one process each): at a lower priority it takes only processor time the other lanes, whose
# tests wait on time limits, leave over.
fuzz_lane() {
    timed "fuzzing build and run" nice -n 10 "$here/scripts/fuzz.sh" "$here/build-fuzz" 30
}

# A phase on the terminal: a line at its start, progress while it runs, its time at the end; its
# output in its log, shown when it fails.
phase() { # name, log, command...
    local name=$1 log=$2 start=$SECONDS
    shift 2
    echo "test.sh: $name: started"
    if timed "$name" with_progress "$name" "$log" "$@"; then
        echo "test.sh: $name: done in $((SECONDS - start)) s"
    else
        echo "test.sh: $name: FAILED after $((SECONDS - start)) s; its last lines:"
        tail -n 100 "$log"
        return 1
    fi
}

total=$SECONDS
phase "setup" "$logs/setup.log" "$here/scripts/setup.sh"
# The format check is one process at a time: it runs beside the plain build.
in_group 5 "$logs/format.rc" timed "format check" "$here/scripts/formatcheck.sh" >"$logs/format.log" 2>&1
format=$!
rc=0
phase "plain build" "$logs/build.log" "$here/scripts/build.sh" "$here/build" || rc=1
kept_status $format "$logs/format.rc" || rc=1
cat "$logs/format.log"
[ $rc = 0 ] || exit 1

in_group 5 "$logs/fuzz.rc" fuzz_lane >"$logs/fuzz.log" 2>&1
fuzz=$!
in_group 15 "$logs/sanitizer.rc" sanitizer_lane >"$logs/sanitizer.log" 2>&1
sanitizer=$!
in_group 15 "$logs/plain.rc" plain_lane >"$logs/plain.log" 2>&1
plain=$!
echo "test.sh: the plain tests, the sanitizer build and tests, and the fuzzing: started"
# Where each lane is, every few seconds, until the two test lanes have ended.
started=$SECONDS
# (A lane's kept status ends it: by then its pid may be another process's.)
running() { [ ! -s "$logs/$1.rc" ] && kill -0 "$2" 2>/dev/null; }
while running plain $plain || running sanitizer $sanitizer; do
    sleep 1
    [ $(((SECONDS - started) % progress_every)) = 0 ] || continue
    line="test.sh: $((SECONDS - total)) s:"
    for lane in plain sanitizer fuzz; do
        mark=$(progress_of "$logs/$lane.log")
        # The sanitizer tree's build has a log of its own.
        if [ -z "$mark" ] && [ -f "$logs/$lane-build.log" ]; then
            mark=$(progress_of "$logs/$lane-build.log")
        fi
        line="$line $lane ${mark:-running};"
    done
    echo "${line%;}"
done
failed=()
kept_status $sanitizer "$logs/sanitizer.rc" || failed+=("the sanitizer lane")
kept_status $plain "$logs/plain.rc" || failed+=("the plain tests")
fuzz_ok=1
kept_status $fuzz "$logs/fuzz.rc" || { fuzz_ok=0; failed+=("the fuzzing"); }

# A test lane's log without the lines of the tests that passed: what failed, with its output,
# and the test tool's summary.
results() {
    grep -a -v -E '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed +[0-9.]+ sec$|^ +Start +[0-9]+: ' "$1" || true
}
echo "test.sh: the sanitizer unit tests:"
results "$logs/sanitizer.log"
if [ $fuzz_ok = 1 ]; then
    grep -a '^fuzz: ' "$logs/fuzz.log" || true
else
    tail -n 200 "$logs/fuzz.log"
fi
echo "test.sh: the plain tests:"
results "$logs/plain.log"
echo "test.sh: total: $((SECONDS - total)) s" >>"$logs/times"
cat "$logs/times"
if [ ${#failed[@]} -gt 0 ]; then
    printf -v list '%s, ' "${failed[@]}"
    echo "test.sh: FAILED: ${list%, }"
    exit 1
fi
echo "test.sh: passed"
