#!/bin/bash
# Set-up, build and the whole test suite: the plain build, then the unit tests again under
# AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/setup.sh"
jobs=$(nproc)
"$here/scripts/build.sh" "$here/build-asan" -DZUVO_SANITIZE=ON
(cd "$here/build-asan" && ctest -j"$jobs" --output-on-failure -LE e2e)
"$here/scripts/build.sh" "$here/build"
cd "$here/build" && ctest -j"$jobs" --output-on-failure
