#!/bin/bash
# Installs what is missing, builds and runs every test in parallel.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
BUILD_DIR="${KOVO_BUILD_DIR:-build}"
cd "$BUILD_DIR"
# Most tests wait on daemons, servers and sockets rather than compute, so
# twice as many run as there are cores; those that keep several cores busy
# say so (PROCESSORS), and ctest counts them at that weight.
ctest -j "${KOVO_TEST_JOBS:-$((2 * $(nproc)))}" --output-on-failure --timeout 600 "$@"
