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
# -e EXTENSION (again for more) starts only those extensions: the scan
# directory keeps no other extension's file, as a worker with only them
# enabled has it. -a counts each extension started alone, one line each, and
# then all of them together (with -r only). -f FUNCTION (again for more) also
# prints the instructions inside that function (its name as callgrind_annotate
# prints it, e.g. KovoHost::loadEngineExtension), all its calls together.
# Usage: bench/engine/cli-run-instructions.sh [BUILD] [-r REFERENCE_BUILD | -b COUNT]
#            [-e EXTENSION]... [-a] [-f FUNCTION]...
set -euo pipefail
BUILD=build
REFERENCE=""
RECORDED=83159364
EXTENSIONS=(KovoMonitor KovoMonitorUI Calltrace Statmod KovoPageCache KovoDataCache sesscluster)
ONLY=()
EACH=""
FUNCTIONS=()
usage() {
    echo "usage: $0 [BUILD] [-r REFERENCE_BUILD | -b COUNT] [-e EXTENSION]... [-a] [-f FUNCTION]..." >&2
    exit 2
}
while [ $# -gt 0 ]; do
    case "$1" in
    -r) REFERENCE="$2"; shift 2 ;;
    -b) RECORDED="$2"; shift 2 ;;
    -e) ONLY+=("$2"); shift 2 ;;
    -a) EACH=1; shift ;;
    -f) FUNCTIONS+=("$2"); shift 2 ;;
    -*) usage ;;
    *) BUILD="$1"; shift ;;
    esac
done
[ -z "$EACH" ] || [ -n "$REFERENCE" ] || { echo "-a needs a reference build (-r)" >&2; exit 2; }
[ ${#ONLY[@]} -eq 0 ] || EXTENSIONS=("${ONLY[@]}")
command -v valgrind >/dev/null || { echo "valgrind is needed" >&2; exit 1; }
# One hash seed for every counted process: with a random one Qt's hash tables
# cost each run a different count.
export QT_HASH_SEED=0
unset PHP_INI_SCAN_DIR KOVO_TMPDIR
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
printf '{"script": [{"echo": "done"}]}\n' > "$WORK/request.json"

# The instructions of one whole run of the build's host, with the given
# extensions (all of EXTENSIONS without any), then those inside each function
# of FUNCTIONS, on one line.
count() {
    local build="$1" name="$2"
    shift 2
    local started=("$@")
    [ ${#started[@]} -gt 0 ] || started=("${EXTENSIONS[@]}")
    local host="$build/engine/kovohost"
    [ -x "$host" ] || { echo "no request host at $host" >&2; exit 1; }
    local source
    source=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build/CMakeCache.txt")
    local root="$WORK/$name"
    rm -rf "$root"
    cmake -DKOVO_SOURCE_DIR="$source" -DKOVO_PREFIX="$root" -P "$source/cmake/KovoInstallTree.cmake" >/dev/null
    local extension file ini
    for extension in "${started[@]}"; do
        file=$(find "$build/extensions" -name "$extension.so" -type f | head -n 1)
        [ -n "$file" ] || { echo "no $extension.so in $build" >&2; exit 1; }
        ln -s "$(realpath "$file")" "$root/lib/$extension.so"
    done
    # The files of the extensions not started go, as a worker without them has none.
    for ini in "$root"/etc/conf.d/*.ini; do
        file=$(sed -n 's|^kovo_extension=.*/||p' "$ini")
        [ -z "$file" ] || [ -e "$root/lib/$file" ] || rm "$ini"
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
    local line="$total" f
    if [ ${#FUNCTIONS[@]} -gt 0 ]; then
        callgrind_annotate --inclusive=yes --threshold=100 "$WORK/$name.out" >"$WORK/$name.txt" 2>/dev/null
        for f in "${FUNCTIONS[@]}"; do
            line+=" $(awk -v f="$f" '
                { line = $0; sub(/^ *[0-9,]+ *\([ 0-9.]+%\) */, "", line) }
                index(line, ":" f "(") || index(line, "::" f "(") { gsub(",", "", $1); print $1; found = 1; exit }
                END { if (!found) print 0 }' "$WORK/$name.txt")"
        done
    fi
    echo "$line"
}

# One figure beside its reference's: the whole run's, then each function's.
compare() {
    local label="$1" what="$2" i=0 f
    local -a figures references
    read -r -a figures <<<"$3"
    read -r -a references <<<"$4"
    awk -v l="$label" -v i="${figures[0]}" -v r="${references[0]}" -v w="$what" 'BEGIN {
        printf "%-18s%12.0f instructions (%.2f M)\n", length(l) < 18 ? l : l " ", i, i / 1e6
        printf "reference         %12.0f instructions (%.2f M, %s)\n", r, r / 1e6, w
        printf "ratio             %12.4f\n", i / r }'
    for f in "${FUNCTIONS[@]}"; do
        i=$((i + 1))
        awk -v f="$f" -v i="${figures[$i]}" -v r="${references[$i]:-0}" 'BEGIN {
            printf "  %-40s %8.2f M", f, i / 1e6
            if (r > 0) printf ", reference %.2f M, ratio %.4f", r / 1e6, i / r
            printf "\n" }'
    done
}

if [ -n "$EACH" ]; then
    for extension in "${EXTENSIONS[@]}"; do
        figure=$(count "$BUILD" run "$extension")
        reference=$(count "$REFERENCE" ref "$extension")
        compare "$extension alone" "measured, $REFERENCE" "$figure" "$reference"
    done
    figure=$(count "$BUILD" run)
    reference=$(count "$REFERENCE" ref)
    compare "all together" "measured, $REFERENCE" "$figure" "$reference"
    exit 0
fi
figure=$(count "$BUILD" run)
if [ -n "$REFERENCE" ]; then
    reference=$(count "$REFERENCE" ref)
    what="measured, $REFERENCE"
else
    reference=$RECORDED
    what="recorded"
fi
compare "command-line run" "$what" "$figure" "$reference"
