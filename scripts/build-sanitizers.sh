#!/bin/bash
# Configures and builds the tree with -fsanitize=address,undefined into
# ${KOVO_ASAN_BUILD_DIR:-build-asan} (no benchmarks).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${KOVO_ASAN_BUILD_DIR:-build-asan}"
if [ ! -f "$BUILD_DIR/build.ninja" ]; then
    cmake -S . -B "$BUILD_DIR" -G Ninja -DKOVO_SANITIZE=ON -DKOVO_BUILD_BENCHMARKS=OFF
fi
cmake --build "$BUILD_DIR" -j "$(nproc)"
