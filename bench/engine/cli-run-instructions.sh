#!/bin/bash
# The start of a command-line run by instruction count, as every cron job and
# command-line script pays it: callgrind counts the whole run of the request
# host (kovohost, in its cli SAPI) with every extension of an installation
# loaded through the installation's scan directory and one request, and the
# count is printed beside the reference's and as their ratio. The reference is
# the same run of another build (-r BUILD: e.g. a checkout before a change,
# where `cmake --build BUILD --target kovohost KovoMonitor KovoMonitorUI
# Calltrace Statmod KovoPageCache KovoDataCache sesscluster` is enough), or a
# count recorded for one (-b COUNT; by default the tree before the extensions
# checked the global directives file, e7b347d3^, on the project's machine).
# Each build runs on an installation laid out from its own checkout, once
# uncounted first (an installation's first run makes its logs and databases).
# Unlike a time, the count does not move with the machine's load.
# Usage: bench/engine/cli-run-instructions.sh [BUILD] [-r REFERENCE_BUILD | -b COUNT]
set -euo pipefail
BUILD=build
REFERENCE=""
RECORDED=83159364
while [ $# -gt 0 ]; do
    case "$1" in
    -r) REFERENCE="$2"; shift 2 ;;
    -b) RECORDED="$2"; shift 2 ;;
    -*) echo "usage: $0 [BUILD] [-r REFERENCE_BUILD | -b COUNT]" >&2; exit 2 ;;
    *) BUILD="$1"; shift ;;
    esac
done
command -v valgrind >/dev/null || { echo "valgrind is needed" >&2; exit 1; }
EXTENSIONS=(KovoMonitor KovoMonitorUI Calltrace Statmod KovoPageCache KovoDataCache sesscluster)
# One hash seed for every counted process: with a random one Qt's hash tables
# cost each run a different count.
export QT_HASH_SEED=0
unset PHP_INI_SCAN_DIR KOVO_TMPDIR
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
printf '{"script": [{"echo": "done"}]}\n' > "$WORK/request.json"

# The instructions of one whole run of the build's host.
count() {
    local build="$1" name="$2"
    local host="$build/engine/kovohost"
    [ -x "$host" ] || { echo "no request host at $host" >&2; exit 1; }
    local source
    source=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build/CMakeCache.txt")
    local root="$WORK/$name"
    cmake -DKOVO_SOURCE_DIR="$source" -DKOVO_PREFIX="$root" -P "$source/cmake/KovoInstallTree.cmake" >/dev/null
    local extension file
    for extension in "${EXTENSIONS[@]}"; do
        file=$(find "$build/extensions" -name "$extension.so" -type f | head -n 1)
        [ -n "$file" ] || { echo "no $extension.so in $build" >&2; exit 1; }
        ln -s "$(realpath "$file")" "$root/lib/$extension.so"
    done
    local run=("$host" -d "kovo.conf_dir=$root/etc" --raw "$WORK/request.json")
    PHP_INI_SCAN_DIR="$root/etc/conf.d" "${run[@]}" >"$WORK/$name.response" 2>"$WORK/log" ||
        { cat "$WORK/log" >&2; exit 1; }
    grep -q '^done$' "$WORK/$name.response" || { echo "$name: the request gave no answer" >&2; exit 1; }
    PHP_INI_SCAN_DIR="$root/etc/conf.d" valgrind --tool=callgrind --callgrind-out-file="$WORK/$name.out" "${run[@]}" \
        >/dev/null 2>"$WORK/log" || { cat "$WORK/log" >&2; exit 1; }
    local total
    total=$(awk '/^(summary|totals):/ { print $2; exit }' "$WORK/$name.out")
    [ -n "$total" ] || { echo "$name: callgrind counted nothing" >&2; exit 1; }
    echo "$total"
}

figure=$(count "$BUILD" run)
if [ -n "$REFERENCE" ]; then
    reference=$(count "$REFERENCE" ref)
    what="measured, $REFERENCE"
else
    reference=$RECORDED
    what="recorded"
fi
awk -v i="$figure" -v r="$reference" -v w="$what" 'BEGIN {
    printf "command-line run  %12.0f instructions (%.2f M)\n", i, i / 1e6
    printf "reference         %12.0f instructions (%.2f M, %s)\n", r, r / 1e6, w
    printf "ratio             %12.4f\n", i / r }'
