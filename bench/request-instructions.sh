#!/bin/bash
# Whole requests by instruction count: callgrind counts the instructions of a
# block of requests of each case a request benchmark names (its
# --instructions=CASE,COUNT mode: the host in one process, started and warmed
# up, collected only inside benchRequestInstructionBlock), and prints each
# case per request and as a ratio of the first, the reference. Unlike the
# timed ratios, the count does not move with the machine's load.
# Usage: bench/request-instructions.sh BENCH REFERENCE CASE... [-n COUNT]
#   e.g. bench/request-instructions.sh build/bench/StatmodRequestBench trivial-bare trivial-read_only trivial-writes
set -euo pipefail
COUNT=20
ARGS=()
while [ $# -gt 0 ]; do
    case "$1" in
    -n) COUNT="$2"; shift 2 ;;
    *) ARGS+=("$1"); shift ;;
    esac
done
[ ${#ARGS[@]} -ge 3 ] || { echo "usage: $0 BENCH REFERENCE CASE... [-n COUNT]" >&2; exit 2; }
BENCH="${ARGS[0]}"
command -v valgrind >/dev/null || { echo "valgrind is needed" >&2; exit 1; }
[ -x "$BENCH" ] || { echo "no benchmark program at $BENCH" >&2; exit 1; }
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT

count() {
    local out="$WORK/$1.out"
    valgrind --tool=callgrind --callgrind-out-file="$out" --toggle-collect='*benchRequestInstructionBlock*' \
        "$BENCH" --instructions="$1,$COUNT" >/dev/null 2>"$WORK/log" || { cat "$WORK/log" >&2; exit 1; }
    awk '/^(summary|totals):/ { print $2; exit }' "$out"
}

reference="${ARGS[1]}"
ref=$(count "$reference")
awk -v c="$reference" -v i="$ref" -v n="$COUNT" 'BEGIN { printf "%-24s %12.0f instructions per request\n", c, i / n }'
for c in "${ARGS[@]:2}"; do
    i=$(count "$c")
    awk -v c="$c" -v i="$i" -v r="$ref" -v n="$COUNT" 'BEGIN {
        printf "%-24s %12.0f instructions per request, +%.0f, ratio %.3f\n", c, i / n, (i - r) / n, i / r }'
done
