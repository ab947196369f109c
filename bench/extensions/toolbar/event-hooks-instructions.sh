#!/bin/bash
# The hook layer of the statistics extension, enabled, on a call that no
# watch or chain asks for, against the engine alone, by instruction count:
# callgrind counts the instructions of one block of calls in each case
# (KEventHooksCallBench --instructions=...), for a user and an internal call,
# and prints the ratio per call. Unlike the timed ratio of the benchmark, the
# count does not move with the machine's load. "floor" is the bare call with
# what the layer must do for every hooked call, watched or not (a time stamp at
# entry and at exit, an entry on its call stack); "record" is the floor with
# the call record every hooked call keeps (its count, its two stopwatches and
# the caller's exclusive one on those stamps): no hooked call costs less.
# Usage: bench/extensions/toolbar/event-hooks-instructions.sh [build/bench/KEventHooksCallBench] [CALLS]
set -euo pipefail
BENCH="${1:-build/bench/KEventHooksCallBench}"
CALLS="${2:-100000}"
command -v valgrind >/dev/null || { echo "valgrind is needed" >&2; exit 1; }
[ -x "$BENCH" ] || { echo "no benchmark program at $BENCH" >&2; exit 1; }
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT

count() {
    local out="$WORK/$1-$2.out"
    valgrind --tool=callgrind --callgrind-out-file="$out" --toggle-collect='*instructionBlock*' \
        "$BENCH" --instructions="$1,$2,$CALLS" >/dev/null 2>"$WORK/log" || { cat "$WORK/log" >&2; exit 1; }
    awk '/^(summary|totals):/ { print $2; exit }' "$out"
}

for kind in user internal; do
    bare=$(count "$kind" bare)
    floor=$(count "$kind" floor)
    record=$(count "$kind" record)
    hooks=$(count "$kind" hooks)
    awk -v k="$kind" -v b="$bare" -v f="$floor" -v r="$record" -v h="$hooks" -v n="$CALLS" 'BEGIN {
        printf "%-8s call: bare %.1f, hooks %.1f instructions per call, +%.1f, ratio %.4f (floor %.1f, ratio %.4f; floor with the record %.1f, ratio %.4f; hooks over it %.4f)\n",
            k, b / n, h / n, (h - b) / n, h / b, f / n, f / b, r / n, r / b, h / r }'
done
