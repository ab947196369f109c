#!/bin/bash
# Builds the fuzz targets as libFuzzer programs with clang (ASan and UBSan on)
# into ${KOVO_FUZZ_BUILD_DIR:-build-fuzz} and runs each for ${FUZZ_SECONDS:-180}
# seconds, starting from its checked-in corpus:
#   scripts/fuzz.sh                 every target
#   scripts/fuzz.sh FuzzJson ...    the named ones
# New inputs collect in <build dir>/corpus/<target>. An input that makes a
# target fail is left as <build dir>/crash-<target>-*: fix the fault, then add
# the input to the target's corpus/<target>/ (beside its source under fuzz/)
# as crash-<what it shows>, so every build replays it from then on.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --fuzz
BUILD_DIR="${KOVO_FUZZ_BUILD_DIR:-build-fuzz}"
SECONDS_PER_TARGET="${FUZZ_SECONDS:-180}"
if [ ! -f "$BUILD_DIR/build.ninja" ]; then
    CC=clang CXX=clang++ cmake -S . -B "$BUILD_DIR" -G Ninja -DKOVO_FUZZ=ON -DKOVO_BUILD_TESTS=OFF \
        -DKOVO_BUILD_BENCHMARKS=OFF
fi
all=$(find fuzz -name CMakeLists.txt -print0 | sort -z |
    xargs -0 sed -n 's/^kovo_add_fuzz_target(\([A-Za-z0-9_]*\).*/\1/p')
targets="${*:-$all}"
# shellcheck disable=SC2086
cmake --build "$BUILD_DIR" -j "${FUZZ_JOBS:-$(nproc)}" --target $targets
export ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
failed=0
for target in $targets; do
    mkdir -p "$BUILD_DIR/corpus/$target"
    seeds=$(find fuzz -type d -path "*/corpus/$target" -print -quit)
    echo "== $target: ${SECONDS_PER_TARGET}s"
    if ! "$BUILD_DIR/fuzz/$target" -max_total_time="$SECONDS_PER_TARGET" -rss_limit_mb=2048 -timeout=20 \
        -artifact_prefix="$BUILD_DIR/crash-$target-" "$BUILD_DIR/corpus/$target" "$seeds"; then
        failed=1
    fi
done
exit $failed
