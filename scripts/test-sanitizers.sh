#!/bin/bash
# Builds the tree with -fsanitize=address,undefined into ${KOVO_ASAN_BUILD_DIR:-build-asan}
# and runs every test there, the fuzz targets' replays included. A sanitizer
# report (memory error, undefined behaviour, leak) fails the test it comes from.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build-sanitizers.sh
BUILD_DIR="${KOVO_ASAN_BUILD_DIR:-build-asan}"
# The crash handler's tests need the segmentation fault (and the floating
# point exception) to reach it and end the process by the signal, so ASan
# leaves SIGSEGV, SIGBUS and SIGFPE alone here. An impossible
# allocation gets null, as from the C library, so readers can refuse it.
export ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=1:handle_segv=0:handle_sigbus=0:handle_sigfpe=0:allow_user_segv_handler=1:detect_odr_violation=0:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
export LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp:print_suppressions=0:${LSAN_OPTIONS:-}"
CPU_RESOURCES=$(scripts/cpu-resources.sh "$BUILD_DIR")
cd "$BUILD_DIR"
# Most tests wait on daemons, servers and sockets rather than compute, so
# twice as many run as there are cores; those that keep several cores busy
# say so (PROCESSORS) and claim that many of the cores ctest is given here.
ctest -j "${KOVO_TEST_JOBS:-$((2 * $(nproc)))}" --resource-spec-file "$CPU_RESOURCES" \
    --output-on-failure --timeout 1200 "$@"
