#!/bin/bash
# The data cache's store and fetch functions against APCu's, function to
# function, by instruction count: callgrind counts the instructions inside
# kovo_shm_cache_store and kovo_shm_cache_fetch (the request host running
# them, its interpreter left out) and inside apcu_store and apcu_fetch
# (php8.2-cli with php8.2-apcu), on the same keys and 100-byte values, and
# the ratio per call is printed (the goal: at most 1.0 each). Statistics
# messages as installed (kovo_datacache.enable_statistics=1), and again off.
# Usage: bench/datacache-instructions.sh [build] [KEYS]
set -euo pipefail
BUILD="${1:-build}"
KEYS="${2:-20000}"
HOST="$BUILD/engine/kovohost"
EXT="$BUILD/extensions/datacache/module/KovoDataCache.so"
command -v valgrind >/dev/null || { echo "valgrind is needed" >&2; exit 1; }
command -v php8.2 >/dev/null || { echo "php8.2 (with php8.2-apcu) is needed" >&2; exit 1; }
[ -x "$HOST" ] && [ -f "$EXT" ] || { echo "no host or extension under $BUILD" >&2; exit 1; }
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT

cat >"$WORK/apcu.php" <<'PHP'
<?php
$n = (int)$argv[1];
$keys = [];
for ($i = 0; $i < $n; $i++) { $keys[] = "bench::key" . ($i * 7919); }
$v = str_repeat('v', 100);
foreach ($keys as $k) { apcu_store($k, $v); }
foreach ($keys as $k) { $x = apcu_fetch($k); }
PHP
python3 - "$KEYS" "$WORK/scenario.json" <<'PY'
import json, sys
n, out = int(sys.argv[1]), sys.argv[2]
keys = ["bench::key%d" % (i * 7919) for i in range(n)]
value = "v" * 100
json.dump({"requests": [{"script": [{"call": "kovo_shm_cache_store", "args": [k, value]} for k in keys]},
                        {"script": [{"call": "kovo_shm_cache_fetch", "args": [k]} for k in keys]}]}, open(out, "w"))
PY

total() { awk '/^(summary|totals):/ { print $2; exit }' "$1"; }

apcu() {
    valgrind --tool=callgrind --callgrind-out-file="$WORK/apcu-$1.out" --toggle-collect="zif_apcu_$1" \
        php8.2 -n -d extension=apcu.so -d apc.enable_cli=1 -d apc.shm_size=256M "$WORK/apcu.php" "$KEYS" \
        >/dev/null 2>"$WORK/log" || { cat "$WORK/log" >&2; exit 1; }
    total "$WORK/apcu-$1.out"
}

ours() {
    local dir="$WORK/run-$1-$2"
    mkdir -p "$dir"
    KOVO_TMPDIR="$dir" valgrind --tool=callgrind --callgrind-out-file="$dir/out" \
        --toggle-collect="*kif_kovo_shm_cache_$1*" "$HOST" --no-call-record --sapi apache2handler -z "$EXT" \
        -d kovo.temp_dir="$dir" -d kovo.log_dir="$dir" -d kovo.httpd_uid="$(id -u)" -d kovo.httpd_gid="$(id -g)" \
        -d kovo_datacache.shm.memory_cache_size=64 -d kovo_datacache.enable_statistics="$2" "$WORK/scenario.json" \
        >/dev/null 2>"$WORK/log" || { cat "$WORK/log" >&2; exit 1; }
    total "$dir/out"
}

for op in store fetch; do
    reference=$(apcu "$op")
    for stats in 1 0; do
        mine=$(ours "$op" "$stats")
        awk -v op="$op" -v s="$stats" -v a="$reference" -v m="$mine" -v n="$KEYS" 'BEGIN {
            printf "%-5s statistics %s: ours %.0f, APCu %.0f instructions per call, ratio %.2f (goal <= 1.0)\n",
                op, (s == 1 ? "on " : "off"), m / n, a / n, m / a }'
    done
done
