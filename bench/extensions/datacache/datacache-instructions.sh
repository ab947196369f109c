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
# The calls go PER_REQUEST to a request, at each of 1, 10, 100 and 2,000
# calls a request unless sizes are named (the sizes run side by side).
# The goals: store at most 1.0, fetch at most 1.7 of APCu's.
# What each request pays once, whatever its calls, is the statistics' own:
# its switches read, the ids its messages carry, the internal-port check,
# the request-time messages and the frame written at its end (the request
# end with the first call's reads, counted apart); the floor line gives it
# per call and the figure without it, which is what a call costs.
# Usage: bench/extensions/datacache/datacache-instructions.sh [build] [KEYS] ["PER_REQUEST..."]
set -euo pipefail
BUILD="${1:-build}"
KEYS="${2:-20000}"
SIZES="${3:-1 10 100 2000}"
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
for per in $SIZES; do
python3 - "$KEYS" "$per" "$WORK" <<'PY'
import json, sys
n, per, work = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
keys = ["bench::key%d" % (i * 7919) for i in range(n)]
value = "v" * 100
batches = [keys[i:i + per] for i in range(0, n, per)]
json.dump({"requests": [{"script": [{"call": "kovo_shm_cache_store", "args": [k, value]} for k in b]} for b in batches]},
          open("%s/store-%d.json" % (work, per), "w"))
json.dump({"requests": [{"script": [{"call": "kovo_shm_cache_fetch", "args": [k]} for k in b]} for b in batches]},
          open("%s/fetch-%d.json" % (work, per), "w"))
PY
done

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
# Arguments: operation, statistics switch, calls a request.
ours() {
    local dir="$WORK/run-$3-$2"
    mkdir -p "$dir"
    KOVO_TMPDIR="$dir" valgrind --tool=callgrind --callgrind-out-file="$dir/$1.out" \
        --toggle-collect="*kif_kovo_shm_cache_$1*" --toggle-collect="*km_deactivate_datacache*" \
        "$HOST" --no-call-record --sapi apache2handler -z "$EXT" \
        -d kovo.temp_dir="$dir" -d kovo.log_dir="$dir" -d kovo.httpd_uid="$(id -u)" -d kovo.httpd_gid="$(id -g)" \
        -d kovo.statsd_connection_string="unix://$WORK/statsd.sock" \
        -d kovo_datacache.shm.memory_cache_size=64 -d kovo_datacache.enable_statistics="$2" "$WORK/$1-$3.json" \
        >/dev/null 2>"$dir/log" || { cat "$dir/log" >&2; exit 1; }
    echo "$(total "$dir/$1.out") $(requestEnd "$dir/$1.out")"
}

# Every figure of one size, as one block.
measure() {
    local per=$1 stats op all end reference goal dump form split clock once getenv
    declare -A figure
    echo "== $per calls a request"
    for stats in 1 0; do
        for op in store fetch; do
            read -r all end <<<"$(ours "$op" "$stats" "$per")"
            figure[$op$stats]=$all
            figure[end$op$stats]=$end
            if [ "$op" = store ]; then reference=$storeReference; goal=1.0; else reference=$fetchReference; goal=1.7; fi
            awk -v op="$op" -v s="$stats" -v a="$reference" -v all="$all" -v e="$end" -v n="$KEYS" -v g="$goal" 'BEGIN {
                printf "%-5s statistics %s: APCu %.0f, ours %.0f (function %.0f + request end %.0f) instructions per call, ratio %.2f (goal <= %s)\n",
                    op, (s == 1 ? "on " : "off"), a / n, all / n, (all - e) / n, e / n, all / a, g }'
        done
    done

    # What the cache's rules add to a call that APCu's does not make: the
    # statistics messages (one per counted event: a store's and its miss
    # cost, a fetch's hit; made, sent and the request's own, measured as the
    # difference of the two runs), values kept in the engine's serialized
    # form (a store serializes; a fetch unserializes, less the result string
    # that any fetch allocates), the namespace split of every key, and the
    # host's clock stand-in (one reading a call, which a real server's libc
    # makes).
    for op in store fetch; do
        dump="$WORK/run-$per-1/$op.out"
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
        # The floor a request's statistics set: what it pays once (its
        # request end, and the first call's reads of the switches and of the
        # ids its messages carry), spread over its calls.
        once=$(( ${figure[end${op}1]} + $(inclusiveOf "$dump" "readStatsEnabledInRequest") \
            + $(inclusiveOf "$dump" "kovo_get_app_id_for_current_url ") + $(inclusiveOf "$dump" "kovo_get_node_id ") ))
        # Of it, the host's lookup of a server variable (the port, for the
        # internal-port check), which a real server's makes its own way.
        getenv=$(inclusiveOf "$dump" "hostGetenv")
        awk -v op="$op" -v o="$once" -v h="$getenv" -v all="${figure[${op}1]}" -v a="$reference" -v n="$KEYS" -v per="$per" 'BEGIN {
            printf "%-5s floor of the request statistics: %.0f instructions a request (the host'"'"'s server-variable lookup %.0f of it; %.0f per call); APCu %.0f, ours less it %.0f per call, ratio %.2f\n",
                op, o * per / n, h * per / n, o / n, a / n, (all - o) / n, (all - o) / a }'
    done
}

storeReference=$(apcu store)
fetchReference=$(apcu fetch)
pids=()
for per in $SIZES; do
    measure "$per" >"$WORK/figures-$per" 2>&1 &
    pids+=($!)
done
failed=0
for pid in "${pids[@]}"; do
    wait "$pid" || failed=1
done
for per in $SIZES; do
    cat "$WORK/figures-$per"
done
exit $failed
