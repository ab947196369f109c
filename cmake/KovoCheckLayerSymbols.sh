#!/bin/bash
# Checks the order of the groups on what the code of each static library
# refers to: a symbol a library leaves undefined and another library of the
# tree defines must come from a library the library may use (the rule of
# cmake/KovoLayers.cmake). Reads the manifest kovo_check_layers writes: a line
# per library, "<group> <component> <target> <archive>". Exit 1 with the
# offending pairs, each with one symbol, when a reference runs upward.
set -euo pipefail
manifest=$1
[ -s "$manifest" ] || { echo "no manifest at $manifest" >&2; exit 2; }
{
# What the C library defines is not the tree's: the request host defines
# its clock functions over the C library's.
nm -D --defined-only "$(gcc -print-file-name=libc.so.6)" 2> /dev/null | awk '{ sub(/@.*/, "", $3); print "C", $3 }'
while read -r group component target archive; do
    echo "L $target $group $component"
    # Strong definitions only: inline functions and templates are defined
    # weakly wherever they are used.
    nm -P -g --defined-only "$archive" 2> /dev/null | awk -v t="$target" '$2 ~ /^[TDBR]$/ { print "D", t, $1 }'
    nm -P -u "$archive" 2> /dev/null | awk -v t="$target" 'NF >= 2 { print "U", t, $1 }'
done < "$manifest"
} | awk '
function allowed(g, c, dg, dc) {
    if (dg == "lib") return 1
    if (g == "engine" && dg == "engine") return 1
    if (g == "extensions" && dg == "engine") return 1
    if (g == "daemons" && dg == "daemons") return 1
    if ((g == "extensions" || g == "tools") && dg == g && dc == c) return 1
    return 0
}
$1 == "C" { libc[$2] = 1; next }
$1 == "L" { group[$2] = $3; comp[$2] = $4; next }
$1 == "D" { owners[$3] = owners[$3] " " $2; next }
$1 == "U" { uses[++n] = $2 " " $3 }
END {
    bad = 0
    for (i = 1; i <= n; i++) {
        split(uses[i], u, " ")
        t = u[1]; s = u[2]
        if (!(s in owners) || (s in libc)) continue
        # A symbol defined twice in the tree (by libraries no program links
        # together) is fine when one of them may be used.
        m = split(owners[s], os, " ")
        ok = 0
        for (j = 1; j <= m; j++)
            if (os[j] == t || allowed(group[t], comp[t], group[os[j]], comp[os[j]])) ok = 1
        if (ok) continue
        o = os[1]
        key = t " -> " o
        if (key in seen) continue
        seen[key] = 1
        bad = 1
        printf "%s (%s/%s) refers to %s (%s/%s): %s\n", t, group[t], comp[t], o, group[o], comp[o], s
    }
    exit bad
}' | c++filt
echo "every library refers only to libraries of its own group or below"
