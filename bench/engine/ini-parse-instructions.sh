#!/bin/bash
# The engine's ini parser by instruction count: callgrind counts COUNT parses
# of each text of EngineIniParserBench (its --instructions=CASE,COUNT mode,
# collected only inside iniParseInstructionBlock) and prints the count of one
# parse, beside the same program of another build (-r: e.g. a checkout before
# a change with the benchmark file copied in and built) and their ratio.
# Unlike a time, the count does not move with the machine's load.
# Usage: bench/engine/ini-parse-instructions.sh [BENCH] [-r REFERENCE_BENCH] [-n COUNT]
set -euo pipefail
BENCH=build/bench/EngineIniParserBench
REFERENCE=""
COUNT=5
while [ $# -gt 0 ]; do
    case "$1" in
    -r) REFERENCE="$2"; shift 2 ;;
    -n) COUNT="$2"; shift 2 ;;
    -*) echo "usage: $0 [BENCH] [-r REFERENCE_BENCH] [-n COUNT]" >&2; exit 2 ;;
    *) BENCH="$1"; shift ;;
    esac
done
command -v valgrind >/dev/null || { echo "valgrind is needed" >&2; exit 1; }
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT

# The instructions of one parse of a case by a program.
count() {
    local bench="$1" case="$2"
    [ -x "$bench" ] || { echo "no benchmark program at $bench" >&2; exit 1; }
    valgrind --tool=callgrind --callgrind-out-file="$WORK/out" --toggle-collect='*iniParseInstructionBlock*' \
        "$bench" --instructions="$case,$COUNT" >/dev/null 2>"$WORK/log" || { cat "$WORK/log" >&2; exit 1; }
    awk -v n="$COUNT" '/^(summary|totals):/ { printf "%.0f\n", $2 / n; exit }' "$WORK/out"
}

for case in php_ini global_directives lines_10000; do
    figure=$(count "$BENCH" "$case")
    if [ -n "$REFERENCE" ]; then
        reference=$(count "$REFERENCE" "$case")
        awk -v c="$case" -v i="$figure" -v r="$reference" 'BEGIN {
            printf "%-18s %12.0f instructions, reference %12.0f, ratio %.4f\n", c, i, r, i / r }'
    else
        printf "%-18s %12.0f instructions\n" "$case" "$figure"
    fi
done
