#!/bin/bash
# The data cache's store and fetch functions against APCu's, function to
# function, by instruction count: callgrind counts the instructions inside
# kovo_shm_cache_store and kovo_shm_cache_fetch (the request host running
# them, its interpreter left out) and inside apcu_store and apcu_fetch
# (php8.2-cli with php8.2-apcu), on the same keys and 100-byte values, and
# the ratio per call is printed (the goal: at most 1.0 each). Statistics
# messages as installed (kovo_datacache.enable_statistics=1), and again off.
# The messages of a request are made and sent at its end: that request end
# (a listener stands for the statistics daemon, so the frame is written) is
# counted too and its share per call added to our figure.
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
# The inclusive count of the module's request end in one dump.
requestEnd() {
    callgrind_annotate --inclusive=yes --threshold=100 "$1" 2>/dev/null \
        | awk '/km_deactivate_datacache/ { gsub(",", "", $1); print $1; found = 1; exit } END { if (!found) print 0 }'
}

# A listener in the statistics daemon's place: takes each connection and
# reads it to its end.
python3 - "$WORK/statsd.sock" <<'PY' &
import socket, sys, threading
server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
server.bind(sys.argv[1])
server.listen(8)
def drain(conn):
    while conn.recv(65536):
        pass
while True:
    conn, _ = server.accept()
    threading.Thread(target=drain, args=(conn,), daemon=True).start()
PY
LISTENER=$!
trap 'kill $LISTENER 2>/dev/null; rm -rf "$WORK"' EXIT
for _ in $(seq 50); do [ -S "$WORK/statsd.sock" ] && break; sleep 0.1; done
[ -S "$WORK/statsd.sock" ] || { echo "the statistics listener did not start" >&2; exit 1; }

apcu() {
    valgrind --tool=callgrind --callgrind-out-file="$WORK/apcu-$1.out" --toggle-collect="zif_apcu_$1" \
        php8.2 -n -d extension=apcu.so -d apc.enable_cli=1 -d apc.shm_size=256M "$WORK/apcu.php" "$KEYS" \
        >/dev/null 2>"$WORK/log" || { cat "$WORK/log" >&2; exit 1; }
    total "$WORK/apcu-$1.out"
}

# One run per setting: a dump at each request start, so that the stores'
# request (the second dump) and the fetches' (the last) are counted apart,
# each with its request end.
ours() {
    local dir="$WORK/run-$1"
    mkdir -p "$dir"
    KOVO_TMPDIR="$dir" valgrind --tool=callgrind --callgrind-out-file="$dir/out" \
        --dump-before="*km_activate_datacache*" --toggle-collect="*kif_kovo_shm_cache_*" \
        --toggle-collect="*km_deactivate_datacache*" "$HOST" --no-call-record --sapi apache2handler -z "$EXT" \
        -d kovo.temp_dir="$dir" -d kovo.log_dir="$dir" -d kovo.httpd_uid="$(id -u)" -d kovo.httpd_gid="$(id -g)" \
        -d kovo.statsd_connection_string="unix://$WORK/statsd.sock" \
        -d kovo_datacache.shm.memory_cache_size=64 -d kovo_datacache.enable_statistics="$1" "$WORK/scenario.json" \
        >/dev/null 2>"$WORK/log" || { cat "$WORK/log" >&2; exit 1; }
    [ -f "$dir/out.2" ] || { echo "no dump of the stores' request" >&2; exit 1; }
    echo "$(total "$dir/out.2") $(requestEnd "$dir/out.2") $(total "$dir/out") $(requestEnd "$dir/out")"
}

storeReference=$(apcu store)
fetchReference=$(apcu fetch)
for stats in 1 0; do
    read -r storeAll storeEnd fetchAll fetchEnd <<<"$(ours "$stats")"
    for op in store fetch; do
        if [ "$op" = store ]; then all=$storeAll end=$storeEnd reference=$storeReference
        else all=$fetchAll end=$fetchEnd reference=$fetchReference; fi
        awk -v op="$op" -v s="$stats" -v a="$reference" -v all="$all" -v e="$end" -v n="$KEYS" 'BEGIN {
            printf "%-5s statistics %s: ours %.0f (function %.0f + request end %.0f), APCu %.0f instructions per call, ratio %.2f (goal <= 1.0)\n",
                op, (s == 1 ? "on " : "off"), all / n, (all - e) / n, e / n, a / n, all / a }'
    done
done
