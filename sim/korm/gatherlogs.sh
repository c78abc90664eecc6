#!/bin/bash
# Stand-in of the update manager's "gatherlogs.sh": packs the tool's logs into an archive in the
# working directory and prints its name. Options: "--debuglogdir DIR", "-zuvologs".
# State (ZUVO_SIM_DIR/state/korm/): gather_name (the archive's name part, default a counter),
# gather_output (printed instead of the archive's name; no archive is written).
# Log: ZUVO_SIM_DIR/log/gatherlogs.log, the arguments and the working directory of each call.
set -u
sim=${ZUVO_SIM_DIR:-/sim}
state=$sim/state/korm
mkdir -p "$sim/log" "$state"
echo "$* cwd=$PWD" >>"$sim/log/gatherlogs.log"
if [ -f "$state/gather_output" ]; then
    cat "$state/gather_output"
    exit 0
fi
if [ -f "$state/gather_name" ]; then
    x=$(cat "$state/gather_name")
else
    n=$(($(cat "$state/gather_count" 2>/dev/null || echo 0) + 1))
    echo "$n" >"$state/gather_count"
    x=$n
fi
name="KORM_ZUVO_Logs_$x.tar.gz"
dirs=()
[ -d /var/log/korm ] && dirs+=(-C /var/log korm)
tar czf "$name" "${dirs[@]}" 2>/dev/null || tar czf "$name" -T /dev/null
echo "Logs are collected in $name"
