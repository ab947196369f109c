#!/bin/bash
# Installs what is missing, builds and runs every test in parallel.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
BUILD_DIR="${KOVO_BUILD_DIR:-build}"
CPU_RESOURCES=$(scripts/cpu-resources.sh "$BUILD_DIR")
cd "$BUILD_DIR"
# Most tests wait on daemons, servers and sockets rather than compute, so
# twice as many run as there are cores; those that keep several cores busy
# say so (PROCESSORS) and claim that many of the cores ctest is given here.
ctest -j "${KOVO_TEST_JOBS:-$((2 * $(nproc)))}" --resource-spec-file "$CPU_RESOURCES" \
    --output-on-failure --timeout 600 "$@"
