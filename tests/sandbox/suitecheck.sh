#!/bin/bash
# Checks of the suite command (scripts/test.sh) as CI meets it, run by CTest outside any sandbox:
# the real script with its stages stood in for, in a PID namespace of its own, where the next pid
# can be chosen.
#   suitecheck.sh pidreuse   an ended job's status holds when a later child of the script gets
#                            its pid (the pids of a busy host wrap within a long build)
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
scripts="$here/../../scripts"
what=${1:-}
[ "$(id -u)" = 0 ] || { echo "suitecheck: needs root" >&2; exit 77; }
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
failed=0
fail() { echo "suitecheck: FAILED: $*"; failed=1; }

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
*)
    echo "usage: suitecheck.sh pidreuse" >&2
    exit 2
    ;;
esac
[ "$failed" = 0 ] && echo "suitecheck: $what: passed"
exit "$failed"
