#!/bin/bash
# Checks the layout rule that README.md ("Layout") and docs/ARCHITECTURE.md
# state: a README.md in the top folder; in every folder of code under lib/,
# engine/, extensions/, daemons/ and tools/ (one that holds, or has below it,
# a source file or a CMakeLists.txt); in dist/ and every folder below it; in
# cmake/, docs/, scripts/ and .ci/; in bench/, fuzz/ and tests/ and each
# folder directly in them. Exit 1 naming the folders that lack one.
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$root"
declare -A covered=()
covered[.]=1
for dir in cmake docs scripts .ci bench fuzz tests; do
    covered[$dir]=1
done
while IFS= read -r -d '' dir; do
    covered[$dir]=1
done < <(find dist -type d -print0 && find bench fuzz tests -mindepth 1 -maxdepth 1 -type d -print0)
# A folder of code, and each folder above it up to its group.
while IFS= read -r -d '' dir; do
    while [[ "$dir" == */* ]] && [ -z "${covered[$dir]:-}" ]; do
        covered[$dir]=1
        dir=${dir%/*}
    done
    covered[$dir]=1
done < <(find lib engine extensions daemons tools -type f \
    \( -name '*.cpp' -o -name '*.h' -o -name '*.c' -o -name CMakeLists.txt \) -printf '%h\0')
missing=()
for dir in "${!covered[@]}"; do
    [ -f "$dir/README.md" ] || missing+=("$dir")
done
if [ "${#missing[@]}" -gt 0 ]; then
    echo "folders without the README.md the layout rule gives them:" >&2
    printf '  %s\n' "${missing[@]}" | sort >&2
    exit 1
fi
echo "${#covered[@]} folders, each with its README.md"
