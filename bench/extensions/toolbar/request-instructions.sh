#!/bin/bash
# Whole requests by instruction count: callgrind counts the instructions of a
# block of requests of each case a request benchmark names (its
# --instructions=CASE,COUNT mode: the host in one process, started and warmed
# up, collected only inside benchRequestInstructionBlock), and prints each
# case per request and as a ratio of the first, the reference. Unlike the
# timed ratios, the count does not move with the machine's load.
# With -f FUNCTION (repeatable), each case also shows the instructions per
# request spent inside that function (its name as callgrind_annotate prints
# it, e.g. php_var_serialize): how much of a case is work of the engine that
# the measured code must ask for.
# With -x FUNCTION (repeatable), the instructions inside that function are
# work of the request host that the measured code makes it do (e.g.
# hostHeaderHandler, the host recording each header a page sends): each case
# is printed a second time with them left out of it and of the reference.
# With -a BASE, a case is what it adds to BASE, set on the reference: e.g.
# the collectors' host over the bare host (both making engine calls inside
# the host's script steps), set on the bare engine calls alone; each case is
# printed as the reference plus its whole-request difference from BASE, with
# that ratio. The difference is all the two processes' requests differ by:
# besides what the case adds, the host's own work moves with each process's
# heap (its script compiler's allocations), by more than some cases add;
# -c counts only inside the functions that do the measured work.
# With -c PATTERN, only the instructions inside the functions PATTERN names
# are counted (callgrind's --toggle-collect), in the measured requests and
# in the host's three warm-up requests alike, so a figure is per request of
# the COUNT + 3: e.g. -c '*doCall*' counts the engine's calls of a request
# script and nothing of the host's script steps around them.
# With -o FLOOR (one of the cases), each other case is printed once more
# over FLOOR instead of over the reference: FLOOR's count, the case's and
# their ratio on one line (and again without the -x functions' share), e.g.
# the stored request over the floor its recording rules set.
# Usage: bench/extensions/toolbar/request-instructions.sh BENCH REFERENCE CASE... [-n COUNT] [-f FUNCTION]... [-x FUNCTION]... [-a BASE] [-c PATTERN] [-o FLOOR]
#   e.g. bench/extensions/toolbar/request-instructions.sh build/bench/StatmodCollectorsBench unwatched_call-engine \
#        unwatched_call-collectors -a unwatched_call-bare
#   e.g. bench/extensions/toolbar/request-instructions.sh build/bench/StatmodRequestBench trivial-bare trivial-read_only trivial-writes \
#        -x hostHeaderHandler
#   e.g. bench/extensions/toolbar/request-instructions.sh build/bench/StatmodRequestBench trivial-bare trivial-writes trivial-floor \
#        -x hostHeaderHandler -o trivial-floor
set -euo pipefail
COUNT=20
ARGS=()
FUNCTIONS=()
HOST=()
BASE=""
FLOOR=""
COLLECT='*benchRequestInstructionBlock*'
while [ $# -gt 0 ]; do
    case "$1" in
    -n) COUNT="$2"; shift 2 ;;
    -f) FUNCTIONS+=("$2"); shift 2 ;;
    -x) HOST+=("$2"); shift 2 ;;
    -a) BASE="$2"; shift 2 ;;
    -c) COLLECT="$2"; shift 2 ;;
    -o) FLOOR="$2"; shift 2 ;;
    *) ARGS+=("$1"); shift ;;
    esac
done
PER=$COUNT
[ "$COLLECT" = '*benchRequestInstructionBlock*' ] || PER=$((COUNT + 3))
[ ${#ARGS[@]} -ge 3 ] || { echo "usage: $0 BENCH REFERENCE CASE... [-n COUNT]" >&2; exit 2; }
BENCH="${ARGS[0]}"
command -v valgrind >/dev/null || { echo "valgrind is needed" >&2; exit 1; }
[ -x "$BENCH" ] || { echo "no benchmark program at $BENCH" >&2; exit 1; }
# One hash seed for every counted process: with a random one the host's own
# hash tables (its script compiler's) cost each process a different count,
# by more than some cases differ.
export QT_HASH_SEED=0
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT

count() {
    local out="$WORK/$1.out"
    valgrind --tool=callgrind --callgrind-out-file="$out" --toggle-collect="$COLLECT" \
        "$BENCH" --instructions="$1,$COUNT" >/dev/null 2>"$WORK/log" || { cat "$WORK/log" >&2; exit 1; }
    awk '/^(summary|totals):/ { print $2; exit }' "$out"
}

# The instructions per request inside each function given with -f.
inside() {
    [ ${#FUNCTIONS[@]} -gt 0 ] || return 0
    callgrind_annotate --inclusive=yes --threshold=100 "$WORK/$1.out" >"$WORK/$1.txt" 2>/dev/null
    for f in "${FUNCTIONS[@]}"; do
        awk -v f="$f" -v n="$PER" '
            { line = $0; sub(/^ *[0-9,]+ *\([ 0-9.]+%\) */, "", line) }
            index(line, ":" f "(") || index(line, ":" f " ") || index(line, "::" f "(") {
                gsub(",", "", $1); printf "    %-40s %10.0f per request\n", f, $1 / n; found = 1; exit }
            END { if (!found) printf "    %-40s %10s\n", f, "-" }' "$WORK/$1.txt"
    done
}

# The instructions of a case inside the functions given with -x (0 without -x).
hostShare() {
    [ ${#HOST[@]} -gt 0 ] || { echo 0; return 0; }
    [ -f "$WORK/$1.txt" ] || callgrind_annotate --inclusive=yes --threshold=100 "$WORK/$1.out" >"$WORK/$1.txt" 2>/dev/null
    local total=0 f n
    for f in "${HOST[@]}"; do
        n=$(awk -v f="$f" '
            { line = $0; sub(/^ *[0-9,]+ *\([ 0-9.]+%\) */, "", line) }
            index(line, ":" f "(") || index(line, ":" f " ") || index(line, "::" f "(") {
                gsub(",", "", $1); print $1; found = 1; exit }
            END { if (!found) print 0 }' "$WORK/$1.txt")
        total=$((total + n))
    done
    echo "$total"
}
hostNames="${HOST[*]:-}"

reference="${ARGS[1]}"
ref=$(count "$reference")
awk -v c="$reference" -v i="$ref" -v n="$PER" 'BEGIN { printf "%-24s %12.0f instructions per request\n", c, i / n }'
inside "$reference"
refHost=$(hostShare "$reference")
if [ -n "$BASE" ]; then
    base=$(count "$BASE")
    awk -v c="$BASE" -v i="$base" -v n="$PER" 'BEGIN { printf "%-24s %12.0f instructions per request (the base)\n", c, i / n }'
fi
declare -A COUNTS HOSTS
for c in "${ARGS[@]:2}"; do
    i=$(count "$c")
    COUNTS[$c]=$i
    awk -v c="$c" -v i="$i" -v r="$ref" -v n="$PER" 'BEGIN {
        printf "%-24s %12.0f instructions per request, +%.0f, ratio %.3f\n", c, i / n, (i - r) / n, i / r }'
    inside "$c"
    if [ -n "$BASE" ]; then
        awk -v c="$c" -v i="$i" -v r="$ref" -v b="$base" -v n="$PER" -v bn="$BASE" -v rn="$reference" 'BEGIN {
            printf "%-24s %12.0f instructions per request: %s (%.0f) plus the whole-request difference over %s (+%.0f, the host\047s own work included), ratio %.3f\n",
                c, (r + i - b) / n, rn, r / n, bn, (i - b) / n, (r + i - b) / r }'
    fi
    if [ ${#HOST[@]} -gt 0 ]; then
        h=$(hostShare "$c")
        HOSTS[$c]=$h
        awk -v c="$c" -v i="$i" -v r="$ref" -v h="$h" -v rh="$refHost" -v n="$PER" -v x="$hostNames" 'BEGIN {
            printf "%-24s %12.0f instructions per request without the host'"'"'s %s (%.0f), reference %.0f, ratio %.3f\n",
                c, (i - h) / n, x, (h - rh) / n, (r - rh) / n, (i - h) / (r - rh) }'
    fi
done
if [ -n "$FLOOR" ]; then
    [ -n "${COUNTS[$FLOOR]:-}" ] || { echo "-o $FLOOR: not among the cases" >&2; exit 2; }
    f=${COUNTS[$FLOOR]}
    for c in "${ARGS[@]:2}"; do
        [ "$c" != "$FLOOR" ] || continue
        awk -v c="$c" -v fl="$FLOOR" -v i="${COUNTS[$c]}" -v f="$f" -v n="$PER" 'BEGIN {
            printf "%-24s over %s: floor %.0f, %s %.0f instructions per request, ratio %.3f\n", c, fl, f / n, c, i / n, i / f }'
        if [ ${#HOST[@]} -gt 0 ]; then
            awk -v c="$c" -v fl="$FLOOR" -v i="${COUNTS[$c]}" -v f="$f" -v h="${HOSTS[$c]}" -v fh="${HOSTS[$FLOOR]}" \
                -v n="$PER" -v x="$hostNames" 'BEGIN {
                printf "%-24s over %s without the host'"'"'s %s: floor %.0f, %s %.0f instructions per request, ratio %.3f\n",
                    c, fl, x, (f - fh) / n, c, (i - h) / n, (i - h) / (f - fh) }'
        fi
    done
fi
