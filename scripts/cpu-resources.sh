#!/bin/bash
# Writes the resource spec that gives ctest the machine's cores as the
# resource `cpus` (tests that keep several cores busy claim slots of it, see
# kovo_add_test) into the build directory given, and prints its path.
set -euo pipefail
slots=$(nproc)
# The heaviest test claims 3: a smaller machine runs it alone.
[ "$slots" -ge 3 ] || slots=3
spec="$(cd "$1" && pwd)/cpu-resources.json"
printf '{"version":{"major":1,"minor":0},"local":[{"cpus":[{"id":"0","slots":%d}]}]}\n' "$slots" > "$spec"
echo "$spec"
