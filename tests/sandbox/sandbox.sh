#!/bin/bash
# Runs one command in a private world: new mount and PID namespaces, the root an overlay of the
# host's tree with its upper layer on a tmpfs, so every write lands in the sandbox and vanishes
# with it; fresh empty directories at the agent's fixed paths, a /proc of the world's own
# processes, the stand-in tools of sim/ first on PATH and a syslog stand-in at /dev/log. Only
# the build and source trees are the host's, writable. The world's first process reaps the
# orphans of the world; when the command ends, or the runner is interrupted (SIGINT, SIGTERM,
# SIGHUP, a time-out) or killed, every process of the world goes with it (daemons, stand-ins,
# agents that ignore SIGTERM), and with the last of them its mounts. Nothing is created on the
# host except one empty temporary directory, removed on exit.
#
# Usage: sandbox.sh BUILD_DIR [--vexa] [--keep DIR] -- COMMAND [ARGS...]
#
# With --vexa the controller stand-in (zuvo-vexad) serves the controller's device nodes for the
# whole run: started before the command, once its nodes are there, and ended with the world
# (tests that need their own profile start it themselves through tests/support/vexasim.h).
#
# With --keep the agent's and the stand-ins' directories among the fresh ones (KEPT_PATHS) are
# DIR/<path> on the host, kept from one run to the next; the others stay fresh.
#
# Inside: ZUVO_SIM_DIR (/sim) holds the stand-ins' state (state/) and their call logs (log/);
# the syslog stand-in appends every datagram to /sim/log/syslog.log.
set -euo pipefail

# Fresh, empty directories of the private world. One line per path.
FRESH_PATHS=(
    /tmp
    /run
    /mnt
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

# Those a world kept with --keep carries from run to run: the agent's files and the stand-ins'
# state. The others (temporary files, pid files, mount points, device nodes) are fresh each time.
KEPT_PATHS=(/opt/zuvo /usr/local/zuvo /var/tmp /var/dlv /var/log/korm /var/wz /sim)

here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)

if [ "${1:-}" != "--inner" ]; then
    # A test program's list of cases runs no test and writes nothing: it needs no private world.
    # (A test run asks every program for its list first, one at a time.)
    if [ $# -eq 4 ] && [ "$2" = "--" ] && [ "$4" = "--gtest_list_tests" ]; then
        exec "$3" "$4"
    fi
    vexa=0 keep=
    if [ "${2:-}" = "--vexa" ]; then vexa=1; set -- "$1" "${@:3}"; fi
    if [ "${2:-}" = "--keep" ] && [ -n "${3:-}" ]; then
        mkdir -p "$3" && keep=$(cd "$3" && pwd) || exit 2
        set -- "$1" "${@:4}"
    fi
    [ $# -ge 3 ] && [ "$2" = "--" ] || { echo "usage: sandbox.sh BUILD_DIR [--vexa] [--keep DIR] -- COMMAND [ARGS...]" >&2; exit 2; }
    if [ "$(id -u)" != 0 ]; then
        echo "sandbox: needs root for a private mount namespace" >&2
        exit 77
    fi
    build=$(cd "$1" && pwd)
    shift 2
    root=$(mktemp -d "${TMPDIR:-/tmp}/zuvo-sandbox.XXXXXX")
    inner=
    # The tmpfs lives only in the private namespace: on the host the directory stays empty.
    cleanup() { rmdir "$root" 2>/dev/null || rm -rf --one-file-system "$root"; }
    # Whether process $1 has a handler of SIGTERM (bit 15 of its caught signals).
    handles_term() {
        local mask=
        mask=$(sed -n 's/^SigCgt:[[:space:]]*//p' "/proc/$1/status" 2>/dev/null) || true
        [ -n "$mask" ] && (((0x$mask >> 14) & 1))
    }
    # A signal is handed on to the world's first process (unshare, which waits for it, holds
    # SIGINT and SIGTERM back), which ends the set-up or stops the command; after a bound the
    # world is killed whole: unshare's end kills the first process, and the first process's end
    # the rest. The first process of a PID namespace drops a signal it has no handler for (for
    # a moment while it execs the world's shell): the signal goes again until one finds a
    # handler.
    interrupted() {
        local sig=$1 n init caught=
        trap '' INT TERM HUP
        if [ -n "$inner" ]; then
            for n in $(seq 1 1000); do
                kill -0 "$inner" 2>/dev/null || break
                if [ -z "$caught" ]; then
                    init=
                    read -r init _ 2>/dev/null <"/proc/$inner/task/$inner/children" || true
                    handles_term "$init" && caught=1
                    kill -TERM "${init:-$inner}" 2>/dev/null || true
                fi
                sleep 0.01
            done
            kill -KILL "$inner" 2>/dev/null || true
            wait "$inner" 2>/dev/null || true
        fi
        cleanup
        trap - EXIT
        exit $((128 + sig))
    }
    trap cleanup EXIT
    trap 'interrupted 2' INT
    trap 'interrupted 15' TERM
    trap 'interrupted 1' HUP
    # Started in the background so that a signal reaches the trap at once; stdin stays the
    # caller's (a background job would get /dev/null). The runner's own end, even by SIGKILL,
    # kills unshare, and unshare's the world's first process.
    setpriv --pdeathsig KILL unshare --mount --pid --fork --kill-child --propagation private \
        "$0" --inner "$root" "$build" "$PWD" "$vexa" "$keep" "$@" <&0 &
    inner=$!
    set +e
    wait "$inner"
    rc=$?
    set -e
    exit $rc
fi

shift
root=$1 build=$2 cwd=$3 vexa=$4 keep=$5
shift 5
# A stop during the set-up ends it before the command starts (without a handler, the first
# process of a PID namespace would drop the signal and go on to run the command).
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# $root holds the layers (upper/, work/, fresh/) and the new root (world/), all on one tmpfs.
mount -t tmpfs -o mode=700 zuvo-root "$root"
world=$root/world
mkdir -p "$root/upper" "$root/work" "$root/fresh" "$world"
chmod 755 "$world"

layers=0
# Overlays host directory $1 at the same path inside; a file is bound read-only. Host mounts
# below the root are separate file systems the root's overlay does not show.
overlay() {
    local dir=$1
    if [ -d "$dir" ] && [ ! -L "$dir" ]; then
        layers=$((layers + 1))
        mkdir -p "$root/upper/$layers" "$root/work/$layers" "$world$dir"
        if ! mount -t overlay zuvo-overlay \
            -o "lowerdir=$dir,upperdir=$root/upper/$layers,workdir=$root/work/$layers" "$world$dir"; then
            # Writes fail there rather than reach the host.
            mount --bind "$dir" "$world$dir"
            mount -o remount,bind,ro "$world$dir"
        fi
    elif [ -f "$dir" ]; then
        [ -e "$world$dir" ] || touch "$world$dir"
        mount --bind "$dir" "$world$dir"
        mount -o remount,bind,ro "$world$dir"
    fi
}

under() { case "$1" in "$2" | "$2"/*) return 0 ;; esac; return 1; }
skipped() { # mounts the world gets its own way
    local p
    for p in /proc /sys /dev "$src" "$build" "$root" ${keep:+"$keep"} "${FRESH_PATHS[@]}"; do
        under "$1" "$p" && return 0
    done
    return 1
}

overlay /
# Mount points in mount order, so that a mount lands on the overlay of its parent. Paths with
# escaped characters (blanks) are left out.
while read -r _ _ _ _ mnt _; do
    [ "$mnt" = / ] && continue
    case "$mnt" in *\\*) continue ;; esac
    skipped "$mnt" || overlay "$mnt"
done </proc/self/mountinfo

kept() {
    local k
    [ -n "$keep" ] || return 1
    for k in "${KEPT_PATHS[@]}"; do [ "$1" = "$k" ] && return 0; done
    return 1
}
for p in "${FRESH_PATHS[@]}"; do
    [ -L "$p" ] && continue # a host symlink to a fresh path stays as it is
    from=$root/fresh$p
    kept "$p" && from=$keep$p
    mkdir -p "$from" "$world$p"
    mount --bind "$from" "$world$p"
done
chmod 1777 "$world/tmp" "$world/var/tmp"

mkdir -p "$world/proc" "$world/sys" "$world/dev"
# This process is the first of the new PID namespace: a proc of its own shows the world's
# processes under the ids they have inside.
mount -t proc -o nosuid,nodev,noexec zuvo-proc "$world/proc"
mount --rbind /sys "$world/sys"
mount -t tmpfs -o mode=755 zuvo-dev "$world/dev"
for d in null zero full random urandom tty fuse; do
    [ -e "/dev/$d" ] || continue
    touch "$world/dev/$d"
    mount --bind "/dev/$d" "$world/dev/$d"
done
mkdir -p "$world/dev/pts" "$world/dev/shm"
mount --rbind /dev/pts "$world/dev/pts"
mount -t tmpfs -o mode=1777 zuvo-shm "$world/dev/shm"
ln -s /proc/self/fd "$world/dev/fd"
ln -s /proc/self/fd/0 "$world/dev/stdin"
ln -s /proc/self/fd/1 "$world/dev/stdout"
ln -s /proc/self/fd/2 "$world/dev/stderr"

# The dynamic loader's entry of the host's /usr/lib64 stays; the crypto library the agent looks
# for there is added by the tests that want it.
for e in /usr/lib64/*; do [ -L "$e" ] && cp -P "$e" "$world$e"; done

# The tests reach their stand-ins by the name "localhost" too; a minimal root has no hosts file
# (its installer writes none), so the world gets one of its own then.
[ -e "$world/etc/hosts" ] || printf '127.0.0.1\tlocalhost\n::1\tlocalhost\n' >"$world/etc/hosts"

# The build and source trees are the host's, writable, at their own paths, also when they lie
# below a fresh directory (a clone in /tmp).
for p in "$src" "$build"; do
    mkdir -p "$world$p"
    mount --rbind "$p" "$world$p"
done

mkdir -p "$world/sim/state" "$world/sim/log" "$world/run/vorodu"

exec chroot "$world" /bin/bash -c '
    set -u
    export ZUVO_SIM_DIR=/sim ZUVO_BUILD_DIR="$1" ZUVO_SOURCE_DIR="$2"
    export PATH="$1/sim/bin:$PATH"
    unset TMPDIR # a host path: inside, the temporary directory is /tmp
    cd "$3" 2>/dev/null || cd /
    vexa=$4
    shift 4
    cpid= vpid= stopped=
    # A signal stops the command; the rest of the world then ends as after a normal end.
    stop() {
        stopped=$1
        [ -n "$cpid" ] && kill -TERM "$cpid" 2>/dev/null
    }
    trap "stop 2" INT
    trap "stop 15" TERM
    trap "stop 1" HUP
    syslogd="$ZUVO_BUILD_DIR/sim/zuvo-sim-syslogd"
    if [ -x "$syslogd" ]; then
        "$syslogd" /dev/log /sim/log/syslog.log &
        for _ in $(seq 1 200); do [ -S /dev/log ] && break; sleep 0.01; done
    fi
    if [ "$vexa" = 1 ] && [ -z "$stopped" ]; then
        mkdir -p /sim/vexa
        "$ZUVO_BUILD_DIR/sim/zuvo-vexad" --state /sim/vexa >/sim/vexa/vexad.out 2>&1 &
        vpid=$!
        for _ in $(seq 1 1000); do
            [ -e /vmfs/devices/char/vmkdriver/wzvexa-d0ccb0 ] && break
            kill -0 "$vpid" 2>/dev/null || break
            [ -n "$stopped" ] && break
            sleep 0.01
        done
        [ -e /vmfs/devices/char/vmkdriver/wzvexa-d0ccb0 ] || [ -n "$stopped" ] || {
            echo "sandbox: the controller stand-in did not start:" >&2
            cat /sim/vexa/vexad.out >&2
        }
    fi
    rc=
    if [ -z "$stopped" ]; then
        # In the background so that a signal reaches the trap at once; stdin stays the same.
        "$@" <&0 &
        cpid=$!
        while :; do
            wait "$cpid"
            rc=$?
            # A wait cut short by a trap returns above 128 while the command still runs.
            kill -0 "$cpid" 2>/dev/null || break
        done
    fi
    # The end of this shell, the first process of the world, kills every process left in it:
    # the stand-ins, and whatever the command started and left running.
    [ -n "$stopped" ] && exit $((128 + stopped))
    exit $rc
' zuvo-sandbox "$build" "$src" "$cwd" "$vexa" "$@"
