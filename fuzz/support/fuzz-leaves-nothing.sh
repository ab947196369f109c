#!/bin/bash
# Replays a fuzz target over its corpus and fails when it left anything behind:
#   fuzz-leaves-nothing.sh <target program> <corpus directory>
# Each run gets a private $TMPDIR and, where the system allows one, a private
# System V IPC namespace, so that any semaphore seen there is the target's and
# runs beside it (another copy of the suite) neither count nor interfere.
#   1. the whole corpus, ending normally: its code is the replay's;
#   2. the first seed, then SIGTERM while it waits for a second input, once
#      its descriptors are used up (its limit lowered to the lowest free one);
#   3. the same ended by SIGKILL (nothing caught: its folder stays), then a
#      normal run, which must remove what the killed run left.
set -uo pipefail
if [ "${KOVO_FUZZ_PRIVATE_IPC:-}" != 1 ]; then
    for isolate in "unshare --ipc" "unshare --user --map-root-user --ipc"; do
        if $isolate true 2>/dev/null; then
            KOVO_FUZZ_PRIVATE_IPC=1 exec $isolate "$0" "$@"
        fi
    done
    echo "no private IPC namespace here: semaphores are not checked" >&2
    KOVO_FUZZ_PRIVATE_IPC=0
fi
target="$1"
corpus="$2"
work="$(mktemp -d "${TMPDIR:-/tmp}/kovo-fuzz-check.XXXXXX")"
# Only this shell's own exit: a child forked for a command still holds the
# trap until it execs, and a signal there would run it.
trap '[ "$BASHPID" != "$$" ] || rm -rf "$work"' EXIT
export TMPDIR="$work/tmp"
mkdir "$TMPDIR"
seed="$(find "$corpus" -type f | LC_ALL=C sort | head -n 1)"
failed=0

semaphores() {
    if [ "$KOVO_FUZZ_PRIVATE_IPC" = 1 ]; then tail -n +2 /proc/sysvipc/sem; fi
}

# Fails the check when the private $TMPDIR or the namespace holds anything.
left_nothing() {
    local files sems
    files="$(find "$TMPDIR" -mindepth 1 -maxdepth 2 | LC_ALL=C sort)"
    sems="$(semaphores)"
    if [ -n "$files" ] || [ -n "$sems" ]; then
        echo "FAILED: $1 left behind:" >&2
        [ -n "$files" ] && echo "$files" | head -n 20 >&2
        [ -n "$sems" ] && echo "semaphores: $sems" >&2
        failed=1
        rm -rf "${TMPDIR:?}"/* "$TMPDIR"/.[!.]* 2>/dev/null
        return 1
    fi
    echo "$1: nothing left" >&2
}

# Whether the process runs (a child that ended stays a zombie until waited).
alive() {
    local state
    state="$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -c1)"
    [ -n "$state" ] && [ "$state" != Z ]
}

# Starts the target on the seed and a FIFO it then waits on; returns once it
# holds the FIFO open (it has replayed the seed), its pid in held_pid. The
# writing end stays open here until end_with has seen the target end, so that
# only the signal ends it.
start_held() {
    local fifo="$work/hold" program pid
    program="$(readlink -f "$target")"
    rm -f "$fifo"
    mkfifo "$fifo"
    # Held open here for reading and writing (which does not wait for a
    # reader), so that the target's open returns and its read waits.
    exec 3<>"$fifo"
    "$target" "$seed" "$fifo" 2>"$work/held.log" 3>&- &
    pid=$!
    held_pid=$pid
    for _ in $(seq 1 1200); do
        if ! alive "$pid"; then
            { wait "$pid"; } 2>/dev/null
            exec 3>&-
            echo "FAILED: the target ended before it waited for its second input" >&2
            cat "$work/held.log" >&2
            return 1
        fi
        # The forked shell holds the FIFO as fd 3 until it has run its
        # redirections: only the target's own open, once it has execed, counts.
        if [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$program" ] \
            && readlink -f "/proc/$pid/fd/"* 2>/dev/null | grep -qxF "$fifo"; then
            return 0
        fi
        sleep 0.1
    done
    kill -KILL "$pid"
    { wait "$pid"; } 2>/dev/null
    exec 3>&-
    echo "FAILED: the target did not reach its second input in 120 s" >&2
    return 1
}

# Leaves the target no descriptor to open: its limit becomes the lowest
# number it has free, as when it has opened all it may.
use_up_descriptors() {
    local pid="$1" free=0 fd
    for fd in $(ls "/proc/$pid/fd" 2>/dev/null | sort -n); do
        [ "$fd" = "$free" ] && free=$((free + 1))
    done
    if ! prlimit --pid "$pid" --nofile="$free:$free" 2>/dev/null; then
        echo "no lowering of the target's descriptor limit here: SIGTERM with descriptors to spare" >&2
    fi
}

# Sends a signal and waits (bounded) for the target's end.
end_with() {
    local pid="$1" signal="$2"
    kill "-$signal" "$pid"
    for _ in $(seq 1 600); do
        alive "$pid" || { { wait "$pid"; } 2>/dev/null; exec 3>&-; return 0; }
        sleep 0.1
    done
    kill -KILL "$pid"
    { wait "$pid"; } 2>/dev/null
    exec 3>&-
    echo "FAILED: the target did not end on SIG$signal in 60 s" >&2
    failed=1
}

"$target" "$corpus"
code=$?
left_nothing "a whole replay"

if [ -n "$seed" ]; then
    if start_held; then
        use_up_descriptors "$held_pid"
        end_with "$held_pid" TERM
        left_nothing "a replay ended by SIGTERM with its descriptors used up"
    else
        failed=1
    fi
    if start_held; then
        end_with "$held_pid" KILL
        if [ -z "$(find "$TMPDIR" -mindepth 1 -maxdepth 1 -name "kovo-fuzz-$(basename "$target")-*")" ]; then
            echo "FAILED: a replay ended by SIGKILL left no folder of its own to sweep" >&2
            failed=1
        fi
        "$target" "$seed" 2>/dev/null
        left_nothing "a replay after one ended by SIGKILL"
    else
        failed=1
    fi
fi
[ "$code" -ne 0 ] && exit "$code"
exit "$failed"
