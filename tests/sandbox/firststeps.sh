#!/bin/bash
# The README's first steps on a host, run inside the sandbox with the controller's stand-in (its
# default pages): each command as the README writes it, in its order, with the stand-in's account
# for <name> and <password>, in a world laid out by the install rule alone plus what the README
# says the host provides (the crypto library in /usr/lib64, the service script where it names
# it; the host tools are the stand-ins of sim/). Each step exits 0 and prints what its comment
# quotes; the STATUS step shows the Mode its comment names and a running service.
#   firststeps.sh BUILD_DIR
set -uo pipefail
build=$1
readme=$ZUVO_SOURCE_DIR/README.md
failed=0
fail() { echo "firststeps: FAILED: $*"; failed=1; }

cmake --install "$build" --prefix /opt/zuvo >/dev/null || { echo "firststeps: the install failed" >&2; exit 1; }
crypto=$(ls /usr/lib/x86_64-linux-gnu/libcrypto.so.3 /lib/x86_64-linux-gnu/libcrypto.so.3 2>/dev/null | head -n 1)
[ -n "$crypto" ] || { echo "firststeps: no libcrypto.so.3 on this host" >&2; exit 77; }
mkdir -p /usr/lib64
ln -sf "$(readlink -f "$crypto")" /usr/lib64/libcrypto.so.3

# The service script as the README's list of what the host provides names it; the host's own
# is a daemon control's script, here one that does nothing.
dir=$(sed -n 's/.*the service script `zuvod\.sh` in `\([^`]*\)`.*/\1/p' "$readme" | head -n 1)
[ -n "$dir" ] || fail "the README names no service script (\"the service script \`zuvod.sh\` in \`DIR\`\")"
if [ -n "$dir" ]; then
    mkdir -p "$dir"
    printf '#!/bin/sh\nexit 0\n' >"${dir%/}/zuvod.sh"
    chmod 755 "${dir%/}/zuvod.sh"
fi

# The steps: the commands of the code block after "The first steps on a host", one a line with
# its comment joined up.
steps=$(awk '/^The first steps on a host/ { on = 1 }
    on && /^    \/opt\/zuvo\/bin\/zuvo / { if (step != "") print step; step = $0; next }
    on && step != "" && /^ +# / { sub(/^ +# /, ""); step = step (index(step, "#") ? " " : " # ") $0; next }
    on && step != "" { print step; exit }' "$readme")
[ "$(wc -l <<<"$steps")" -ge 3 ] || fail "the README's first steps: \"$steps\""
while read -r line; do
    command=${line%%#*}
    command=${command//<name>/zuvo}
    command=${command//<password>/zuvo-pass}
    # shellcheck disable=SC2086 # the command's words as the README writes them
    out=$($command 2>&1 </dev/null)
    rc=$?
    [ "$rc" = 0 ] || fail "$command gave $rc: $out"
    # A text its comment quotes in parentheses is one the step prints.
    while read -r text; do
        [ -z "$text" ] || grep -qF -- "$text" <<<"$out" || fail "$command: no \"$text\" in: $out"
    done < <(grep -o '("[^"]*")' <<<"${line#*#}" | sed 's/^("//; s/")$//')
    mode=$(sed -n 's/.*Mode of Operation "\([^"]*\)".*/\1/p' <<<"$line")
    if [ -n "$mode" ]; then
        grep -qE "^Mode of Operation\.+: $mode *$" <<<"$out" ||
            fail "$command: not the Mode \"$mode\": $(grep 'Mode of Operation' <<<"$out")"
        grep -q "service is not running" <<<"$out" && fail "$command: the service does not run: $out"
    fi
done <<<"$steps"
[ "$failed" = 0 ] && echo "firststeps: passed"
exit "$failed"
