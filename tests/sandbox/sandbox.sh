#!/bin/bash
# Runs one command in a private world: a new mount namespace whose root is a tmpfs that mirrors
# the host's tree through bind mounts, with fresh empty directories at the agent's fixed paths,
# the stand-in tools of sim/ first on PATH and a syslog stand-in at /dev/log. Nothing is created
# on the host except one empty temporary directory, removed on exit.
#
# Usage: sandbox.sh BUILD_DIR [--vexa] -- COMMAND [ARGS...]
#
# With --vexa the controller stand-in (zuvo-vexad) serves the controller's device nodes for the
# whole run: started before the command, once its nodes are there, and stopped after it (tests
# that need their own profile start it themselves through tests/support/vexasim.h).
#
# Inside: ZUVO_SIM_DIR (/sim) holds the stand-ins' state (state/) and their call logs (log/);
# the syslog stand-in appends every datagram to /sim/log/syslog.log.
set -euo pipefail

# Fresh, empty directories of the private world. One line per path.
FRESH_PATHS=(
    /tmp
    /run
    /sim
    /opt/zuvo
    /usr/local/zuvo
    /var/tmp
    /var/dlv
    /vmfs
    /media
    /usr/lib64
    /var/log/korm
    /var/wz
)

here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)

if [ "${1:-}" != "--inner" ]; then
    vexa=0
    if [ "${2:-}" = "--vexa" ]; then vexa=1; set -- "$1" "${@:3}"; fi
    [ $# -ge 3 ] && [ "$2" = "--" ] || { echo "usage: sandbox.sh BUILD_DIR [--vexa] -- COMMAND [ARGS...]" >&2; exit 2; }
    if [ "$(id -u)" != 0 ]; then
        echo "sandbox: needs root for a private mount namespace" >&2
        exit 77
    fi
    build=$(cd "$1" && pwd)
    shift 2
    root=$(mktemp -d "${TMPDIR:-/tmp}/zuvo-sandbox.XXXXXX")
    set +e
    unshare --mount --propagation private "$0" --inner "$root" "$build" "$PWD" "$vexa" "$@"
    rc=$?
    set -e
    rmdir "$root" 2>/dev/null || true
    exit $rc
fi

shift
root=$1 build=$2 cwd=$3 vexa=$4
shift 4

is_fresh() { local p; for p in "${FRESH_PATHS[@]}"; do [ "$p" = "$1" ] && return 0; done; return 1; }
# A directory that holds a fresh path somewhere below it is rebuilt entry by entry.
is_parent() {
    local p
    for p in "${FRESH_PATHS[@]}"; do case "$p" in "$1"/*) return 0 ;; esac; done
    [ "$1" = "" ]
}

mirror() { # $1: directory path ("" for the root); the new root already has it on tmpfs
    local dir=$1 e name
    for e in "$dir"/* "$dir"/.[!.]*; do
        [ -e "$e" ] || [ -L "$e" ] || continue
        name=${e#"$dir"/}
        case "$e" in /proc | /sys | /dev | /old_root | /lost+found) continue ;; esac
        if is_fresh "$e"; then
            [ -L "$e" ] && { cp -P "$e" "$root$e"; continue; }
            mkdir -p "$root$e"
        elif [ -L "$e" ]; then
            cp -P "$e" "$root$e"
        elif [ -d "$e" ] && is_parent "$e"; then
            mkdir "$root$e"
            mirror "$e"
        elif [ -d "$e" ]; then
            mkdir "$root$e"
            mount --rbind "$e" "$root$e"
        else
            touch "$root$e"
            mount --bind "$e" "$root$e"
        fi
    done
}

mount -t tmpfs -o mode=755 zuvo-root "$root"
mirror ""
for p in "${FRESH_PATHS[@]}"; do mkdir -p "$root$p"; done
chmod 1777 "$root/tmp" "$root/var/tmp"

mkdir -p "$root/proc" "$root/sys" "$root/dev"
mount --rbind /proc "$root/proc"
mount --rbind /sys "$root/sys"
mount -t tmpfs -o mode=755 zuvo-dev "$root/dev"
for d in null zero full random urandom tty fuse; do
    [ -e "/dev/$d" ] || continue
    touch "$root/dev/$d"
    mount --bind "/dev/$d" "$root/dev/$d"
done
mkdir -p "$root/dev/pts" "$root/dev/shm"
mount --rbind /dev/pts "$root/dev/pts"
mount -t tmpfs -o mode=1777 zuvo-shm "$root/dev/shm"
ln -s /proc/self/fd "$root/dev/fd"
ln -s /proc/self/fd/0 "$root/dev/stdin"
ln -s /proc/self/fd/1 "$root/dev/stdout"
ln -s /proc/self/fd/2 "$root/dev/stderr"

# The dynamic loader's entry of the host's /usr/lib64 stays; the crypto library the agent looks
# for there is added by the tests that want it.
for e in /usr/lib64/*; do [ -L "$e" ] && cp -P "$e" "$root$e"; done

# The build and source trees stay visible at their own paths, also when they lie below a fresh
# directory (a clone in /tmp).
for p in "$src" "$build"; do
    mkdir -p "$root$p"
    mount --rbind "$p" "$root$p"
done

mkdir -p "$root/sim/state" "$root/sim/log" "$root/run/vorodu"

exec chroot "$root" /bin/bash -c '
    set -u
    export ZUVO_SIM_DIR=/sim ZUVO_BUILD_DIR="$1" ZUVO_SOURCE_DIR="$2"
    # Channels stay in clear unless a test switches security on (the stand-in is of generation 5).
    export NEXO_CHANNELS_IN_CLEAR=1
    export PATH="$1/sim/bin:$PATH"
    cd "$3" 2>/dev/null || cd /
    vexa=$4
    shift 4
    syslogd="$ZUVO_BUILD_DIR/sim/zuvo-sim-syslogd"
    if [ -x "$syslogd" ]; then
        "$syslogd" /dev/log /sim/log/syslog.log &
        spid=$!
        for _ in $(seq 1 200); do [ -S /dev/log ] && break; sleep 0.01; done
    fi
    if [ "$vexa" = 1 ]; then
        mkdir -p /sim/vexa
        "$ZUVO_BUILD_DIR/sim/zuvo-vexad" --state /sim/vexa >/sim/vexa/vexad.out 2>&1 &
        vpid=$!
        for _ in $(seq 1 1000); do
            [ -e /vmfs/devices/char/vmkdriver/wzvexa-d0ccb0 ] && break
            kill -0 "$vpid" 2>/dev/null || break
            sleep 0.01
        done
        [ -e /vmfs/devices/char/vmkdriver/wzvexa-d0ccb0 ] || {
            echo "sandbox: the controller stand-in did not start:" >&2
            cat /sim/vexa/vexad.out >&2
        }
    fi
    "$@"
    rc=$?
    if [ -n "${vpid:-}" ]; then
        kill -TERM "$vpid" 2>/dev/null
        for _ in $(seq 1 500); do kill -0 "$vpid" 2>/dev/null || break; sleep 0.01; done
        kill -KILL "$vpid" 2>/dev/null
        wait "$vpid" 2>/dev/null
    fi
    [ -n "${spid:-}" ] && kill "$spid" 2>/dev/null
    exit $rc
' zuvo-sandbox "$build" "$src" "$cwd" "$vexa" "$@"
