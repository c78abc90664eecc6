#!/bin/bash
# The fuzzing build and run. Usage: fuzz.sh [DIR] [SECONDS]
# Builds the libFuzzer targets of tests/fuzz with clang in DIR (default build-fuzz), replays
# every input kept in tests/fuzz/regressions/<target>/, then runs all targets at once for
# SECONDS each (default 30) from their seeds in tests/fuzz/corpus/<target>/. A crash, a
# sanitizer report, an input slower than the time limit or one over the memory limit fails the
# run; the input that did it is copied to tests/fuzz/regressions/<target>/, where every later
# run replays it until the fault is fixed.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$here/build-fuzz}
. "$here/scripts/progress.sh"
seconds=${2:-30}
# Per input: the slowest reader here takes milliseconds; the sanitizers' shadow memory and Qt
# come to about 500 MB of the limit.
limits=(-timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=1024)

targets=()
for src in "$here"/tests/fuzz/fuzz_*.cpp; do
    targets+=("$(basename "$src" .cpp)")
done
# The condition parser prints its refusals on standard output (-close_fd_mask=1 drops them);
# libFuzzer reports on standard error. A stop signal ends a target at once: libFuzzer's own
# handlers of SIGTERM and SIGINT can deadlock when the signal lands while the target frees memory
# (the sanitizer's allocator lock), and the target then spins on as an orphan.
common=(-close_fd_mask=1 -handle_term=0 -handle_int=0 "${limits[@]}")

# The files the targets write go to one scratch directory of the run, in the build tree and
# outside every corpus directory (a corpus is read recursively: a file left there would become a
# seed); each target makes its own directory below it. A target that ends by a crash, a time-out
# or the memory limit leaves its directory behind: the run empties the scratch directory when it
# starts and removes it when it ends. Nothing goes to the host's /tmp.
export ZUVO_FUZZ_SCRATCH=$dir/fuzz-scratch
pids=() job=
# A signal to this script ends what runs then too: the build or a replay, or the targets (in the
# background they ignore SIGINT, and they run without libFuzzer's handlers); it waits for them,
# then the scratch directory goes.
stopped() {
    local p
    [ -z "$job" ] || kill -TERM -- "$job" 2>/dev/null || true
    for p in "${pids[@]}"; do
        # shellcheck disable=SC2046 # the target's pid, one word or none
        kill -TERM $(cat "/proc/$p/task/$p/children" 2>/dev/null) 2>/dev/null || true
    done
    wait 2>/dev/null || true
    exit "$1"
}
# A second signal (Ctrl-C pressed again) must not kill the removal.
trap 'trap "" INT TERM HUP; rm -rf "$ZUVO_FUZZ_SCRATCH"' EXIT
trap 'stopped 130' INT
trap 'stopped 143' TERM
trap 'stopped 129' HUP
# Runs a command in the background and waits for it, so that a signal reaches the trap at once (a
# foreground child holds it back until it ends); its status is the command's. With -m first, in
# a process group of its own, which the trap ends whole (the build: make alone ended leaves its
# compilers running); otherwise in this script's, which the suite's last KILL reaches (a replay).
waited() {
    local rc=0 group=
    if [ "$1" = -m ]; then
        group=-
        shift
        set -m
    fi
    "$@" &
    job=$group$!
    set +m
    wait "${job#-}" || rc=$?
    job=
    return $rc
}

waited -m "$here/scripts/build.sh" "$dir" -DZUVO_FUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
rm -rf "$ZUVO_FUZZ_SCRATCH"
mkdir -p "$ZUVO_FUZZ_SCRATCH"

failed=0
for t in "${targets[@]}"; do
    shopt -s nullglob
    kept=("$here/tests/fuzz/regressions/$t"/*)
    shopt -u nullglob
    [ ${#kept[@]} -gt 0 ] || continue
    if ! waited "$dir/tests/fuzz/$t" "${common[@]}" "${kept[@]}" >"$dir/$t.replay.log" 2>&1; then
        # The inputs run in turn and the run stops at the first that fails: the last named.
        input=$(grep -a '^Running: ' "$dir/$t.replay.log" | tail -n 1 | sed 's/^Running: //')
        echo "fuzz: $t fails on ${input#"$here"/}:"
        tail -n 40 "$dir/$t.replay.log"
        failed=1
    fi
done

for t in "${targets[@]}"; do
    work=$dir/fuzz-work/$t
    found=$dir/fuzz-found/$t
    rm -rf "$found"
    mkdir -p "$work" "$found" "$here/tests/fuzz/corpus/$t"
    start_kept "$dir/$t.status" "$dir/tests/fuzz/$t" "${common[@]}" -max_total_time="$seconds" \
        -print_final_stats=1 -artifact_prefix="$found/" "$work" "$here/tests/fuzz/corpus/$t" \
        >"$dir/$t.log" 2>&1
    pids+=($!)
done
for i in "${!targets[@]}"; do
    t=${targets[$i]}
    if kept_status "${pids[$i]}" "$dir/$t.status"; then
        echo "fuzz: $t: $(grep -a -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$dir/$t.log" |
            grep -o '[0-9]*$') inputs in ${seconds} s, no report"
        continue
    fi
    failed=1
    echo "fuzz: $t found a fault:"
    tail -n 60 "$dir/$t.log"
    mkdir -p "$here/tests/fuzz/regressions/$t"
    for f in "$dir/fuzz-found/$t"/*; do
        [ -e "$f" ] || continue
        cp "$f" "$here/tests/fuzz/regressions/$t/"
        echo "fuzz: its input is kept as tests/fuzz/regressions/$t/$(basename "$f")"
    done
done
exit $failed
