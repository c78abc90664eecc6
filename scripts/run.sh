#!/bin/bash
# Set-up, build, and one run of the agent's main job inside the test sandbox, against the
# stand-ins of sim/. Extra arguments go to the agent.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/setup.sh"
"$here/scripts/build.sh" "$here/build"
agent="$here/build/service/zuvo"
if [ ! -x "$agent" ]; then
    echo "run: the agent binary is not built yet; the sandbox self-check runs instead"
    exec "$here/tests/sandbox/sandbox.sh" "$here/build" --vexa -- "$here/tests/sandbox/selfcheck.sh"
fi
exec "$here/tests/sandbox/sandbox.sh" "$here/build" --vexa -- "$agent" "$@"
