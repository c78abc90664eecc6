#!/bin/bash
# Set-up, format check, build and the whole test suite: the unit tests under AddressSanitizer and
# UndefinedBehaviorSanitizer, then the plain build with every test, end-to-end ones included.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/setup.sh"
"$here/scripts/formatcheck.sh"
jobs=$(nproc)

# --- fuzzing: its own build and run beside the steps below; its result is awaited at the end ---
fuzz_log=$(mktemp)
fuzz_start() {
    # A group of its own, so that an early end of this script ends it too.
    setsid "$here/scripts/fuzz.sh" "$here/build-fuzz" 30 >"$fuzz_log" 2>&1 &
    fuzz_pid=$!
    trap 'kill -- -"$fuzz_pid" 2>/dev/null || true; rm -f "$fuzz_log"' EXIT
}
fuzz_wait() {
    local rc=0
    wait "$fuzz_pid" || rc=$?
    trap - EXIT
    if [ $rc -eq 0 ]; then grep -a '^fuzz: ' "$fuzz_log" || true; else tail -n 200 "$fuzz_log"; fi
    rm -f "$fuzz_log"
    return $rc
}
fuzz_start
# --- end of fuzzing's start ---

"$here/scripts/build.sh" "$here/build-asan" -DZUVO_SANITIZE=ON
# A sanitizer-build test that fails is run once more (the sanitizers slow the stand-in exchanges
# several-fold, and a heavily loaded machine has shown rare time-outs there); the plain build,
# which runs every test again, gets no second try.
(cd "$here/build-asan" && ctest -j"$jobs" --output-on-failure -LE e2e --repeat until-pass:2)
"$here/scripts/build.sh" "$here/build"
plain=0
(cd "$here/build" && ctest -j"$jobs" --output-on-failure) || plain=$?
fuzz_wait
exit $plain
