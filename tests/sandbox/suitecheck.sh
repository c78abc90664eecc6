#!/bin/bash
# Checks of the suite command (scripts/test.sh) as CI meets it, run by CTest outside any sandbox:
# the real script with its stages stood in for, in a PID namespace of its own, where the next pid
# can be chosen.
#   suitecheck.sh pidreuse   an ended job's status holds when a later child of the script gets
#                            its pid (the pids of a busy host wrap within a long build)
#   suitecheck.sh output     what it prints at its end: a build's output only when it failed,
#                            of the tests those that failed and the summary, the times last;
#                            the sanitizer build's progress while it runs
#   suitecheck.sh signals    SIGINT, SIGTERM or SIGHUP of the script alone during a phase or
#                            the lanes ends every process it started, a fuzz target that
#                            ignores SIGTERM too, before it exits, and leaves no log behind
#   suitecheck.sh fuzz       the fuzzing run (scripts/fuzz.sh): its targets start without
#                            their own stop-signal handlers, write to one scratch directory in
#                            the build tree that goes when the run ends, by itself or by a
#                            signal during its build, a replay or the run, which ends what
#                            runs then
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
scripts="$here/../../scripts"
what=${1:-}
[ "$(id -u)" = 0 ] || { echo "suitecheck: needs root" >&2; exit 77; }
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
failed=0
fail() { echo "suitecheck: FAILED: $*"; failed=1; }
. "$here/checksupport.sh"

case "$what" in
pidreuse)
    mkdir -p "$tree/scripts" "$tree/bin"
    cp "$scripts/test.sh" "$scripts/progress.sh" "$tree/scripts/"
    printf '#!/bin/sh\nexit 0\n' >"$tree/scripts/setup.sh"
    printf '#!/bin/sh\necho "fuzz: stood in"\n' >"$tree/scripts/fuzz.sh"
    printf '#!/bin/sh\necho "100%% tests passed"\n' >"$tree/bin/ctest"
    # The format check records the pid of its job (its parent), then ends at once.
    printf '#!/bin/sh\necho $PPID >"%s/format.pid"\necho "formatcheck: stood in"\n' "$tree" \
        >"$tree/scripts/formatcheck.sh"
    # The plain build waits for the format job to be gone, then hands its pid out again: the
    # next process of the namespace, the test script's next child, gets it.
    cat >"$tree/scripts/build.sh" <<EOF
#!/bin/bash
mkdir -p "\$1"
[ "\${1##*/}" = build ] || exit 0
mkfifo "$tree/pause"
pause() { read -r -t "\$1" <>"$tree/pause"; }
for _ in \$(seq 1 100); do [ -s "$tree/format.pid" ] && break; pause 0.05; done
f=\$(cat "$tree/format.pid")
while [ -d "/proc/\$f" ]; do pause 0.05; done
# Builtins only from here: a child of this script would take the pid itself.
for ((i = 0; i < 20; i++)); do
    echo \$((f - 1)) >/proc/sys/kernel/ns_last_pid
    for ((j = 0; j < 50; j++)); do
        [ -d "/proc/\$f" ] && { echo "\$f" >"$tree/reused"; exit 0; }
        pause 0.01
    done
done
EOF
    chmod +x "$tree"/scripts/*.sh "$tree/bin/ctest"
    PATH="$tree/bin:$PATH" unshare --pid --fork --mount --mount-proc \
        bash "$tree/scripts/test.sh" >"$tree/out" 2>&1
    rc=$?
    [ "$rc" = 0 ] || fail "test.sh gave $rc: $(tail -n 20 "$tree/out")"
    [ -s "$tree/reused" ] || fail "no later process got the format job's pid: $(tail -n 20 "$tree/out")"
    ;;
output)
    mkdir -p "$tree/scripts" "$tree/bin"
    cp "$scripts/test.sh" "$scripts/progress.sh" "$tree/scripts/"
    printf '#!/bin/sh\nexit 0\n' >"$tree/scripts/setup.sh"
    printf '#!/bin/sh\necho "fuzz: stood in"\n' >"$tree/scripts/fuzz.sh"
    printf '#!/bin/sh\necho "formatcheck: stood in"\n' >"$tree/scripts/formatcheck.sh"
    # A build of many lines; the sanitizer build fails when SANITIZER_BUILD_FAILS is set.
    cat >"$tree/scripts/build.sh" <<'END'
#!/bin/bash
mkdir -p "$1"
for i in $(seq 1 500); do echo "[ 50%] Building CXX object ${1##*/}/object$i.o"; done
[ "${1##*/}" = build-asan ] && [ -n "${SANITIZER_BUILD_FAILS:-}" ] && { echo "compile error in object7"; exit 1; }
[ "${1##*/}" = build-asan ] && sleep "${SANITIZER_BUILD_SECONDS:-0}"
exit 0
END
    # The test tool's lines as it prints them; a plain test fails when PLAIN_TEST_FAILS is set.
    cat >"$tree/bin/ctest" <<'END'
#!/bin/bash
lane=${PWD##*/}
echo "Test project $PWD"
for i in $(seq 1 300); do
    printf '      Start %3d: %s.Case%d\n' "$i" "$lane" "$i"
    printf '%3d/300 Test  #%d: %s.Case%d ..........   Passed    0.01 sec\n' "$i" "$i" "$lane" "$i"
done
if [ "$lane" = build ] && [ -n "${PLAIN_TEST_FAILS:-}" ]; then
    echo "301/301 Test #301: build.Broken ..........***Failed    0.02 sec"
    echo "Expected: 1, actual: 2"
    echo "99% tests passed, 1 tests failed out of 301"
    echo "The following tests FAILED:"
    echo "    301 - build.Broken (Failed)"
    exit 8
fi
echo "100% tests passed, 0 tests failed out of 300"
echo "Total Test time (real) =   1.00 sec"
END
    chmod +x "$tree"/scripts/*.sh "$tree/bin/ctest"
    # case | environment | exit code | texts printed | texts not printed
    while IFS='|' read -r name env want shown hidden; do
        # shellcheck disable=SC2086 # the environment is words NAME=VALUE
        env $env PATH="$tree/bin:$PATH" bash "$tree/scripts/test.sh" >"$tree/out" 2>&1
        rc=$?
        [ "$rc" = "$want" ] || fail "$name: test.sh gave $rc, not $want: $(tail -n 20 "$tree/out")"
        IFS=';' read -ra texts <<<"$shown"
        for t in "${texts[@]}"; do
            grep -qF -- "$t" "$tree/out" || fail "$name: no \"$t\" in: $(tail -n 30 "$tree/out")"
        done
        IFS=';' read -ra texts <<<"$hidden"
        for t in "${texts[@]}"; do
            grep -qF -- "$t" "$tree/out" && fail "$name: \"$t\" printed: $(grep -m 3 -F -- "$t" "$tree/out")"
        done
        # The phase times, then the outcome, close the output.
        tail -n 1 "$tree/out" | grep -qE '^test\.sh: (passed|FAILED: .+)$' ||
            fail "$name: the outcome is not last: $(tail -n 5 "$tree/out")"
        tail -n 2 "$tree/out" | head -n 1 | grep -qE '^test\.sh: total: [0-9]+ s$' ||
            fail "$name: the times are not last: $(tail -n 5 "$tree/out")"
        lines=$(wc -l <"$tree/out")
        [ "$lines" -lt 150 ] || fail "$name: $lines lines printed"
    done <<'END'
passed|X=1|0|100% tests passed, 0 tests failed out of 300;Total Test time (real);fuzz: stood in;test.sh: passed|Building CXX;Passed    0.01 sec;Start   1:
sanitizer build failed|SANITIZER_BUILD_FAILS=1|1|compile error in object7;build-asan/object500.o;100% tests passed, 0 tests failed out of 300;test.sh: FAILED: the sanitizer lane|build/object1.o;Passed    0.01 sec
plain test failed|PLAIN_TEST_FAILS=1|1|***Failed;Expected: 1, actual: 2;The following tests FAILED:;301 - build.Broken;test.sh: FAILED: the plain tests|Building CXX;Passed    0.01 sec
sanitizer build's progress|SANITIZER_BUILD_SECONDS=3 ZUVO_PROGRESS_EVERY=1|0|plain 300/300 tests done; sanitizer [ 50%]; fuzz|Building CXX;sanitizer running
END
    ;;
signals)
    mkdir -p "$tree/scripts" "$tree/bin" "$tree/tmp"
    cp "$scripts/test.sh" "$scripts/progress.sh" "$tree/scripts/"
    printf '#!/bin/sh\nexit 0\n' >"$tree/scripts/setup.sh"
    # Each stood-in stage notes its start; the ones the row stops at (STOP_AT: the plain build
    # with the format check beside it, or the lanes) then run until they are stopped. The fuzz
    # stage's child ignores SIGTERM, as a target hung in its own signal handler does.
    cat >"$tree/scripts/formatcheck.sh" <<END
#!/bin/sh
touch "$tree/started.format"
[ "\$STOP_AT" = phase ] && exec sleep 600
exit 0
END
    cat >"$tree/scripts/build.sh" <<END
#!/bin/sh
mkdir -p "\$1"
case "\${1##*/}.\$STOP_AT" in
build.phase | build-asan.lanes) touch "$tree/started.\${1##*/}"; exec sleep 600 ;;
esac
exit 0
END
    cat >"$tree/bin/ctest" <<END
#!/bin/sh
touch "$tree/started.ctest"
exec sleep 600
END
    cat >"$tree/scripts/fuzz.sh" <<END
#!/bin/bash
sh -c 'trap "" TERM; touch "$tree/started.fuzz"; exec sleep 600' &
wait
END
    chmod +x "$tree"/scripts/*.sh "$tree/bin/ctest"
    # row | where it stops | signal | the stages that run when the signal is sent | "twice": to
    # the script's group, and again while it stops (the fuzz stage takes 5 s to end)
    while IFS='|' read -r row at sig stages twice; do
        rm -f "$tree"/started.*
        marker="ZUVO_SUITECHECK_MARK=$tree/$row"
        # Job control: a background job of a script would otherwise ignore SIGINT.
        set -m
        env "$marker" STOP_AT="$at" TMPDIR="$tree/tmp" PATH="$tree/bin:$PATH" \
            bash "$tree/scripts/test.sh" >"$tree/out" 2>&1 &
        pid=$!
        set +m
        for _ in $(seq 1 200); do
            ready=1
            for stage in $stages; do [ -e "$tree/started.$stage" ] || ready=0; done
            [ $ready = 1 ] && break
            sleep 0.1
        done
        [ $ready = 1 ] || fail "$row: the stages did not start ($(ls "$tree")): $(tail -n 20 "$tree/out")"
        stopped_by "$row: test.sh" "$pid" "$sig" "$tree/out" "$twice"
        none_left "$row, after test.sh ended" "$marker"
        [ -z "$(ls -A "$tree/tmp")" ] || fail "$row: left in the temporary directory: $(ls -A "$tree/tmp")"
        grep -q "cannot remove" "$tree/out" && fail "$row: $(grep "cannot remove" "$tree/out")"
    done <<'END'
build, SIGINT|phase|INT|build format
build, SIGTERM|phase|TERM|build format
build, SIGHUP|phase|HUP|build format
lanes, SIGINT|lanes|INT|ctest build-asan fuzz
lanes, SIGTERM|lanes|TERM|ctest build-asan fuzz
lanes, SIGHUP|lanes|HUP|ctest build-asan fuzz
build, SIGINT twice to the group|phase|INT|build format|twice
build, SIGTERM twice to the group|phase|TERM|build format|twice
build, SIGHUP twice to the group|phase|HUP|build format|twice
lanes, SIGINT twice to the group|lanes|INT|ctest build-asan fuzz|twice
lanes, SIGTERM twice to the group|lanes|TERM|ctest build-asan fuzz|twice
lanes, SIGHUP twice to the group|lanes|HUP|ctest build-asan fuzz|twice
END
    ;;
fuzz)
    # The fuzzing run with its build and targets stood in for: two targets, one with a kept input.
    dir=$tree/build-fuzz
    mkdir -p "$tree/scripts" "$tree/tests/fuzz/regressions/fuzz_a" "$tree/tmp"
    cp "$scripts/fuzz.sh" "$scripts/progress.sh" "$tree/scripts/"
    touch "$tree/tests/fuzz/fuzz_a.cpp" "$tree/tests/fuzz/fuzz_b.cpp" "$tree/tests/fuzz/regressions/fuzz_a/crash-1"
    # A target notes its arguments and its scratch directory, and whether a file of an earlier
    # run is still there; it leaves a directory of its own below it, as one ended by a time-out
    # does. HOLD names the stage that runs until it is stopped: the build, a replay or the run.
    cat >"$tree/target" <<END
#!/bin/bash
echo "\${0##*/} scratch=\$ZUVO_FUZZ_SCRATCH args=\$*" >>"$tree/calls"
[ -e "\$ZUVO_FUZZ_SCRATCH/fuzz-old/bp001.xml" ] && echo "\${0##*/} found an earlier run's file" >>"$tree/calls"
mkdir -p "\$ZUVO_FUZZ_SCRATCH/fuzz-\$\$" && echo x >"\$ZUVO_FUZZ_SCRATCH/fuzz-\$\$/bp001.xml"
stage=replay
case " \$* " in *" -max_total_time="*) stage=run ;; esac
[ "\$HOLD" = \$stage ] && { touch "$tree/started.\$stage.\${0##*/}"; exec sleep 600; }
echo "stat::number_of_executed_units: 7" >&2
END
    cat >"$tree/scripts/build.sh" <<END
#!/bin/sh
[ "\$HOLD" = build ] && { touch "$tree/started.build"; exec sleep 600; }
mkdir -p "\$1/tests/fuzz"
for t in fuzz_a fuzz_b; do cp "$tree/target" "\$1/tests/fuzz/\$t"; chmod +x "\$1/tests/fuzz/\$t"; done
END
    # A removal of the scratch directory that takes its time, for a second signal to land in.
    mkdir -p "$tree/bin"
    printf '#!/bin/sh\ncase "$*" in *fuzz-scratch) sleep 2 ;; esac\nexec %s "$@"\n' "$(command -v rm)" >"$tree/bin/rm"
    chmod +x "$tree"/scripts/*.sh "$tree/bin/rm"
    # row | the stage it is stopped in (none: the run ends by itself), the stages then running |
    # signal | "twice": to the group of fuzz.sh, and again while it removes its scratch directory
    while IFS='|' read -r row stages sig twice; do
        rm -f "$tree/calls" "$tree"/started.*
        mkdir -p "$dir/fuzz-scratch/fuzz-old"
        echo x >"$dir/fuzz-scratch/fuzz-old/bp001.xml"
        marker="ZUVO_SUITECHECK_MARK=$tree/$row"
        hold=${stages%%.*}
        path=$PATH
        [ -z "$twice" ] || path=$tree/bin:$PATH
        set -m
        env "$marker" HOLD="$hold" TMPDIR="$tree/tmp" PATH="$path" bash "$tree/scripts/fuzz.sh" "$dir" 1 >"$tree/out" 2>&1 &
        pid=$!
        set +m
        if [ "$sig" != none ]; then
            for _ in $(seq 1 200); do
                ready=1
                for stage in $stages; do [ -e "$tree/started.$stage" ] || ready=0; done
                [ $ready = 1 ] && break
                sleep 0.1
            done
            [ $ready = 1 ] || fail "$row: $stages did not start: $(tail -n 20 "$tree/out")"
            stopped_by "$row: fuzz.sh" "$pid" "$sig" "$tree/out" "$twice"
        else
            wait "$pid"
            rc=$?
            pid=
            [ "$rc" = 0 ] || fail "$row: fuzz.sh gave $rc: $(tail -n 20 "$tree/out")"
        fi
        calls=$(cat "$tree/calls" 2>/dev/null)
        if [ "$hold" = none ] || [ "$hold" = run ]; then
            [ "$(grep -c '^fuzz_a .*-max_total_time=' <<<"$calls")" = 1 ] &&
                [ "$(grep -c '^fuzz_b .*-max_total_time=' <<<"$calls")" = 1 ] &&
                [ "$(grep -c '^fuzz_a .*regressions/fuzz_a/crash-1' <<<"$calls")" = 1 ] ||
                fail "$row: not each target ran once and the kept input was not replayed: $calls"
        fi
        while read -r line; do
            [ -n "$line" ] || continue
            case "$line" in
            *"found an earlier run's file"*) fail "$row: ${line}" ;;
            *) [[ $line == *" -handle_term=0 "* && $line == *" -handle_int=0 "* ]] ||
                fail "$row: a target started with its own stop-signal handlers: $line" ;;
            esac
            scratch=${line#* scratch=}
            scratch=${scratch%% args=*}
            [ "$scratch" = "$dir/fuzz-scratch" ] || fail "$row: the scratch directory handed over is \"$scratch\""
        done <<<"$calls"
        [ ! -e "$dir/fuzz-scratch" ] || fail "$row: the scratch directory is left: $(find "$dir/fuzz-scratch")"
        none_left "$row, after fuzz.sh ended" "$marker"
        [ -z "$(ls -A "$tree/tmp")" ] || fail "$row: left in the temporary directory: $(ls -A "$tree/tmp")"
    done <<'END'
a run to its end|none|none
SIGINT during the build|build|INT
SIGTERM during the build|build|TERM
SIGHUP during the build|build|HUP
SIGINT during a replay|replay.fuzz_a|INT
SIGTERM during a replay|replay.fuzz_a|TERM
SIGHUP during a replay|replay.fuzz_a|HUP
SIGINT while the targets run|run.fuzz_a run.fuzz_b|INT
SIGTERM while the targets run|run.fuzz_a run.fuzz_b|TERM
SIGHUP while the targets run|run.fuzz_a run.fuzz_b|HUP
SIGINT twice to the group during the build|build|INT|twice
SIGTERM twice to the group during a replay|replay.fuzz_a|TERM|twice
SIGHUP twice to the group while the targets run|run.fuzz_a run.fuzz_b|HUP|twice
END
    ;;
*)
    echo "usage: suitecheck.sh pidreuse|output|signals|fuzz" >&2
    exit 2
    ;;
esac
[ "$failed" = 0 ] && echo "suitecheck: $what: passed"
exit "$failed"
