#!/bin/bash
# Shows the private world the agent sees (its fixed directories, the stand-in tools, syslog, the
# controller's nodes) and fails with one line per stand-in that is missing or did not start.
set -u
failed=0
fail() { echo "selfcheck: FAILED: $*"; failed=1; }

for d in /opt/zuvo /usr/local/zuvo /var/tmp /vmfs /tmp /run/vorodu /sim; do
    printf '%-16s %s\n' "$d" "$(stat -c '%F, %U' "$d" 2>/dev/null || echo missing)"
    [ -d "$d" ] || fail "the fresh directory $d is missing"
done

echo "localhost: $(getent hosts localhost | tr '\n' ' ')"
getent hosts localhost | grep -qE '^(127\.0\.0\.1|::1) ' || fail "localhost is not the loopback"

tools="$ZUVO_BUILD_DIR/sim/bin"
echo "stand-in tools: $(ls "$tools" 2>/dev/null | tr '\n' ' ')"
for t in esxcli vorodu lspci rpm; do
    [ -x "$tools/$t" ] || fail "the stand-in tool $t is missing from $tools"
    [ "$(command -v "$t")" = "$tools/$t" ] || fail "$t on PATH is not the stand-in"
done

syslogd="$ZUVO_BUILD_DIR/sim/zuvo-sim-syslogd"
if [ ! -x "$syslogd" ]; then
    fail "the syslog stand-in $syslogd is missing"
elif [ ! -S /dev/log ]; then
    fail "the syslog stand-in did not start (no /dev/log)"
else
    logger -t zuvo-selfcheck "sandbox syslog works" 2>/dev/null
    for _ in $(seq 1 200); do
        grep -q "sandbox syslog works" /sim/log/syslog.log 2>/dev/null && break
        sleep 0.01
    done
    echo "syslog: $(cat /sim/log/syslog.log 2>/dev/null)"
    grep -q "sandbox syslog works" /sim/log/syslog.log 2>/dev/null ||
        fail "the syslog stand-in recorded nothing"
fi

nodes=/vmfs/devices/char/vmkdriver
echo "controller nodes: $(ls "$nodes" 2>/dev/null | tr '\n' ' ')"
if [ ! -x "$ZUVO_BUILD_DIR/sim/zuvo-vexad" ]; then
    fail "the controller stand-in $ZUVO_BUILD_DIR/sim/zuvo-vexad is missing"
elif [ ! -e "$nodes/wzvexa-d0ccb0" ]; then
    fail "the controller stand-in did not start (no $nodes/wzvexa-d0ccb0)"
fi

[ "$failed" = 0 ] && echo "selfcheck: the sandbox and its stand-ins are in place"
exit "$failed"
