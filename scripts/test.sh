#!/bin/bash
# Set-up, format check, build and the whole test suite: the unit tests under AddressSanitizer and
# UndefinedBehaviorSanitizer, then the plain build with every test, end-to-end ones included.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/setup.sh"
"$here/scripts/formatcheck.sh"
jobs=$(nproc)
"$here/scripts/build.sh" "$here/build-asan" -DZUVO_SANITIZE=ON
# A sanitizer-build test that fails is run once more (the sanitizers slow the stand-in exchanges
# several-fold, and a heavily loaded machine has shown rare time-outs there); the plain build,
# which runs every test again, gets no second try.
(cd "$here/build-asan" && ctest -j"$jobs" --output-on-failure -LE e2e --repeat until-pass:2)
"$here/scripts/build.sh" "$here/build"
cd "$here/build" && ctest -j"$jobs" --output-on-failure
