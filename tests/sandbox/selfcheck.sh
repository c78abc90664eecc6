#!/bin/bash
# Shows the private world the agent sees: its fixed directories, the stand-in tools, syslog.
set -u
for d in /opt/zuvo /usr/local/zuvo /var/tmp /vmfs /tmp /run/vorodu /sim; do
    printf '%-16s %s\n' "$d" "$(stat -c '%F, %U' "$d" 2>/dev/null || echo missing)"
done
echo "stand-in tools: $(ls "$ZUVO_BUILD_DIR/sim/bin" 2>/dev/null | tr '\n' ' ')"
logger -t zuvo-selfcheck "sandbox syslog works" 2>/dev/null
sleep 0.1
echo "syslog: $(cat /sim/log/syslog.log 2>/dev/null)"
echo "controller nodes: $(ls /vmfs/devices/char/vmkdriver 2>/dev/null | tr '\n' ' ')"
