#!/bin/bash
# The idle node agent against the floor its design sets, by instruction count:
# callgrind counts the instructions of an idle `nca` on a fresh installation
# over a window that opens once its initialization is complete (all its
# threads), and those of the design's floor as NCAIdleCpuBench runs it (the
# heartbeat's stamp and the main loop's pass, each on a connection of its own
# once a second). Both are printed per second with their ratio. Unlike the
# CPU time of the benchmark, the count does not move with the machine's load
# nor with how warm the caches are when a thread wakes.
# Usage: bench/daemons/nca/nca-idle-instructions.sh [BUILD_DIR] [SECONDS]
set -euo pipefail
BUILD="${1:-build}"
WINDOW="${2:-60}"
SOURCE="$(cd "$(dirname "$0")/../../.." && pwd)"
NCA="$BUILD/daemons/nca/program/nca"
BENCH="$BUILD/bench/NCAIdleCpuBench"
command -v valgrind >/dev/null || { echo "valgrind is needed" >&2; exit 1; }
for program in "$NCA" "$BENCH"; do
    [ -x "$program" ] || { echo "no program at $program" >&2; exit 1; }
done
WORK="$(mktemp -d)"
AGENT=""
cleanup() {
    if [ -n "$AGENT" ] && kill -0 "$AGENT" 2>/dev/null; then
        kill -TERM "$AGENT" 2>/dev/null || true
        wait "$AGENT" 2>/dev/null || true
    fi
    [ -x "$WORK/install/bin/eventd.sh" ] && "$WORK/install/bin/eventd.sh" stop >/dev/null 2>&1 || true
    rm -rf "$WORK"
}
trap cleanup EXIT

total() {
    awk '/^(summary|totals):/ { print $2; exit }' "$1"
}

# The floor, run by the benchmark in its own process meanwhile: a dump as each
# floor begins, so the second part is the design's floor whole (the second
# floor, of the connections alone, follows it directly).
valgrind --tool=callgrind --callgrind-out-file="$WORK/floor.out" \
    --dump-before='*floorPercent(QString const&, int, bool)' \
    "$BENCH" --idle_seconds="$WINDOW" >"$WORK/floor.log" 2>&1 &
FLOOR=$!

cmake -DKOVO_SOURCE_DIR="$SOURCE" -DKOVO_PREFIX="$WORK/install" -P "$SOURCE/cmake/KovoInstallTree.cmake" \
    >"$WORK/install.log" 2>&1 || { cat "$WORK/install.log" >&2; exit 1; }
# The lowest verbosity that shows the completion line, as the benchmark sets it.
sed -i 's/^\(kovo_server_daemon\.log_verbosity_level[[:space:]]*=[[:space:]]*\).*/\13/' "$WORK/install/etc/nca.ini"
# Its lock and files in its installation's tmp/, as the control script runs
# it: the benchmark's own agent (and any other on the machine) keeps its own.
KOVO_TMPDIR="$WORK/install/tmp" valgrind --tool=callgrind --instr-atstart=no \
    --callgrind-out-file="$WORK/agent.out" \
    "$NCA" "$WORK/install/etc/nca.ini" -e >"$WORK/agent.log" 2>&1 &
AGENT=$!
for _ in $(seq 1 1800); do
    grep -q 'completed initialization' "$WORK/install/var/log/nca.log" 2>/dev/null && break
    kill -0 "$AGENT" 2>/dev/null || { cat "$WORK/agent.log" >&2; exit 1; }
    sleep 0.1
done
grep -q 'completed initialization' "$WORK/install/var/log/nca.log" || { echo "nca did not initialize" >&2; exit 1; }
# Start-up work that follows the line is not idleness (longer than the
# benchmark's 2 s: the agent runs slower under callgrind).
sleep 10
callgrind_control -i on "$AGENT" >/dev/null 2>&1
sleep "$WINDOW"
callgrind_control -d "$AGENT" >/dev/null 2>&1
[ -s "$WORK/agent.out.1" ] || { cat "$WORK/agent.log" >&2; echo "no count of the agent's window" >&2; exit 1; }
agent=$(total "$WORK/agent.out.1")

wait "$FLOOR" || { cat "$WORK/floor.log" >&2; exit 1; }
[ -s "$WORK/floor.out.2" ] || { cat "$WORK/floor.log" >&2; echo "the floor did not run" >&2; exit 1; }
floor=$(total "$WORK/floor.out.2")
awk -v a="$agent" -v f="$floor" -v s="$WINDOW" 'BEGIN {
    printf "Idle nca: %.0f instructions a second; floor of its design %.0f; ratio %.3f\n", a / s, f / s, a / f }'
