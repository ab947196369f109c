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
# Last, the share of each call that the cache's rules make necessary (see
# the end of this file), against APCu's figure.
# The calls go PER_REQUEST to a request, as a script that uses the cache a
# lot would make them.
# Usage: bench/extensions/datacache/datacache-instructions.sh [build] [KEYS] [PER_REQUEST]
set -euo pipefail
BUILD="${1:-build}"
KEYS="${2:-20000}"
PER_REQUEST="${3:-100}"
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
python3 - "$KEYS" "$PER_REQUEST" "$WORK" <<'PY'
import json, sys
n, per, work = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
keys = ["bench::key%d" % (i * 7919) for i in range(n)]
value = "v" * 100
batches = [keys[i:i + per] for i in range(0, n, per)]
json.dump({"requests": [{"script": [{"call": "kovo_shm_cache_store", "args": [k, value]} for k in b]} for b in batches]},
          open(work + "/store.json", "w"))
json.dump({"requests": [{"script": [{"call": "kovo_shm_cache_fetch", "args": [k]} for k in b]} for b in batches]},
          open(work + "/fetch.json", "w"))
PY

total() { awk '/^(summary|totals):/ { print $2; exit }' "$1"; }
# The inclusive count of the module's request end in one dump.
requestEnd() {
    callgrind_annotate --inclusive=yes --threshold=100 "$1" 2>/dev/null \
        | awk '/km_deactivate_datacache/ { gsub(",", "", $1); print $1; found = 1; exit } END { if (!found) print 0 }'
}

# The inclusive count of the first function whose name matches, in one dump.
inclusiveOf() {
    callgrind_annotate --inclusive=yes --threshold=100 "$1" 2>/dev/null \
        | awk -v f="$2" '!found && $0 ~ f { gsub(",", "", $1); print $1; found = 1 } END { if (!found) print 0 }'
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

# The stores run in one process, the fetches in a second on the same
# mapping files, each counted with the request ends of its requests.
ours() {
    local dir="$WORK/run-$2"
    mkdir -p "$dir"
    KOVO_TMPDIR="$dir" valgrind --tool=callgrind --callgrind-out-file="$dir/$1.out" \
        --toggle-collect="*kif_kovo_shm_cache_$1*" --toggle-collect="*km_deactivate_datacache*" \
        "$HOST" --no-call-record --sapi apache2handler -z "$EXT" \
        -d kovo.temp_dir="$dir" -d kovo.log_dir="$dir" -d kovo.httpd_uid="$(id -u)" -d kovo.httpd_gid="$(id -g)" \
        -d kovo.statsd_connection_string="unix://$WORK/statsd.sock" \
        -d kovo_datacache.shm.memory_cache_size=64 -d kovo_datacache.enable_statistics="$2" "$WORK/$1.json" \
        >/dev/null 2>"$WORK/log" || { cat "$WORK/log" >&2; exit 1; }
    echo "$(total "$dir/$1.out") $(requestEnd "$dir/$1.out")"
}

storeReference=$(apcu store)
fetchReference=$(apcu fetch)
declare -A figure
for stats in 1 0; do
    for op in store fetch; do
        read -r all end <<<"$(ours "$op" "$stats")"
        figure[$op$stats]=$all
        if [ "$op" = store ]; then reference=$storeReference; else reference=$fetchReference; fi
        awk -v op="$op" -v s="$stats" -v a="$reference" -v all="$all" -v e="$end" -v n="$KEYS" 'BEGIN {
            printf "%-5s statistics %s: ours %.0f (function %.0f + request end %.0f), APCu %.0f instructions per call, ratio %.2f (goal <= 1.0)\n",
                op, (s == 1 ? "on " : "off"), all / n, (all - e) / n, e / n, a / n, all / a }'
    done
done

# What the cache's rules add to a call that APCu's does not make: the
# statistics messages (one per counted event: a store's and its miss cost,
# a fetch's hit; made, sent and the request's own, measured as the
# difference of the two runs), values kept in the engine's serialized form
# (a store serializes; a fetch unserializes, less the result string that
# any fetch allocates), the namespace split of every key, and the host's
# clock stand-in (one reading a call, which a real server's libc makes).
for op in store fetch; do
    dump="$WORK/run-1/$op.out"
    if [ "$op" = store ]; then
        reference=$storeReference
        # A short string is written in that form without the serializer.
        form=$(( $(inclusiveOf "$dump" "php_var_serialize ") + $(inclusiveOf "$dump" "SerializedValue::writeShortString") ))
    else
        reference=$fetchReference
        form=$(( $(inclusiveOf "$dump" "php_var_unserialize ") - $(inclusiveOf "$dump" "kovo_string_init ") ))
    fi
    split=$(inclusiveOf "$dump" "DataCacheKeyView::parse")
    clock=$(inclusiveOf "$dump" "KovoHostClock.cpp:gettimeofday")
    awk -v op="$op" -v m="$(( ${figure[${op}1]} - ${figure[${op}0]} ))" -v f="$form" -v s="$split" -v c="$clock" \
        -v a="$reference" -v n="$KEYS" 'BEGIN {
        rules = (m + f + s) / n
        printf "%-5s share the rules add: messages %.0f + serialized form %.0f + key split %.0f = %.0f per call (%.2f of APCu), host clock %.0f more\n",
            op, m / n, f / n, s / n, rules, rules * n / a, c / n }'
done
