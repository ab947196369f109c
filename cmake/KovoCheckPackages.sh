#!/bin/bash
# Checks that every development package scripts/install-deps.sh installs as a
# library the system links is used: some source of the tree includes one of
# the headers the package ships. A package nothing includes is a dependency
# the build does not have (drop it from the list). Exit 1 naming such
# packages; 77 (skipped) on a machine without dpkg.
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
command -v dpkg-query > /dev/null || exit 77
# The packages of the group "libraries the system links", up to the next comment.
packages=$(awk '/^ *# libraries the system links/ { on = 1; next } on && /^ *#/ { exit } on' \
    "$root/scripts/install-deps.sh" | tr ' ' '\n' | grep -- '-dev$' || true)
[ -n "$packages" ] || { echo "no library packages found in scripts/install-deps.sh" >&2; exit 2; }
included=$(mktemp)
trap 'rm -f "$included"' EXIT
# Every name the tree includes, as written between the brackets or quotes.
find "$root"/lib "$root"/engine "$root"/extensions "$root"/daemons "$root"/tools "$root"/tests "$root"/bench \
    "$root"/fuzz -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.c' -o -name '*.hpp' \) -print0 |
    xargs -0 grep -hoE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"][^>"]+[>"]' |
    sed -E 's/^[^<"]*[<"]([^>"]+)[>"].*/\1/' | LC_ALL=C sort -u > "$included"
unused=()
for package in $packages; do
    dpkg-query -W -f='${Status}' "$package" 2> /dev/null | grep -q "install ok installed" || {
        echo "$package is not installed (scripts/install-deps.sh installs it)" >&2
        exit 2
    }
    # Each header as any include could name it: its file name, then with
    # one more directory in front, up to the include directory.
    if ! dpkg -L "$package" | grep '/include/' | while read -r file; do [ -f "$file" ] && echo "$file"; done |
        awk '{ n = split($0, part, "/"); name = part[n]; print name
               for (i = n - 1; i > 1 && part[i] != "include"; i--) { name = part[i] "/" name; print name } }' |
        LC_ALL=C sort -u | LC_ALL=C comm -12 - "$included" | grep -q .; then
        unused+=("$package")
    fi
done
if [ ${#unused[@]} -gt 0 ]; then
    echo "installed by scripts/install-deps.sh but no header of theirs is included: ${unused[*]}" >&2
    exit 1
fi
