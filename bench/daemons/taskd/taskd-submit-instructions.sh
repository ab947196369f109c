#!/bin/bash
# Job submission by instruction count, black-box: callgrind counts the
# instructions of the real taskd program (fresh installation, SQLite job
# database, execute_jobs=0) while clients submit createHttpJob over its Unix
# socket, and those of beanstalkd (Debian's package, binlog synced on every
# write: `-b DIR -f 0`) while as many producers put the same body. Both are
# counted only over the submissions (after a warm-up of 20), divided by the
# number of jobs, and printed on one line with their ratio; the syncs each
# side asked for over the window (strace) show the durability is equal. The
# count does not move with the machine's load, as the benchmark's time does.
# Usage: [TASKD=program] bench/daemons/taskd/taskd-submit-instructions.sh [BUILD_DIR] [JOBS] [CLIENTS]
set -euo pipefail
BUILD="${1:-build}"
JOBS="${2:-2000}"
CLIENTS="${3:-1}"
SOURCE="$(cd "$(dirname "$0")/../../.." && pwd)"
TASKD="${TASKD:-$BUILD/daemons/taskd/daemon/taskd}"
for tool in valgrind callgrind_control strace beanstalkd php; do
    command -v "$tool" >/dev/null || { echo "$tool is needed" >&2; exit 1; }
done
[ -x "$TASKD" ] || { echo "no program at $TASKD" >&2; exit 1; }
WORK="$(mktemp -d)"
SERVER=""
cleanup() {
    if [ -n "$SERVER" ] && kill -0 "$SERVER" 2>/dev/null; then
        kill -TERM "$SERVER" 2>/dev/null || true
        wait "$SERVER" 2>/dev/null || true
    fi
    [ -n "${KEEP:-}" ] || rm -rf "$WORK"
}
trap cleanup EXIT

# One client: COUNT requests, each answered before the next is sent.
cat >"$WORK/client.php" <<'EOF'
<?php
[$self, $kind, $address, $count] = $argv;
$body = '{"cmd":"createHttpJob","script":"/ok.php"}';
$socket = stream_socket_client($address, $errno, $error, 10);
if (!$socket) { fwrite(STDERR, "$error\n"); exit(1); }
for ($i = 0; $i < (int)$count; $i++) {
    if ($kind === 'taskd') {
        fwrite($socket, strlen($body) . ':' . $body);
        $length = '';
        while (($c = fread($socket, 1)) !== ':') { if ($c === '' || $c === false) exit(1); $length .= $c; }
        $reply = '';
        while (strlen($reply) < (int)$length) { $part = fread($socket, (int)$length - strlen($reply)); if ($part === '' || $part === false) exit(1); $reply .= $part; }
        if ((int)$reply <= 0) { fwrite(STDERR, "taskd: $reply\n"); exit(1); }
    } else {
        fwrite($socket, "put 1024 0 60 " . strlen($body) . "\r\n$body\r\n");
        $line = fgets($socket);
        if (strncmp($line, 'INSERTED ', 9) !== 0) { fwrite(STDERR, "beanstalkd: $line"); exit(1); }
    }
}
EOF

clients() { # KIND ADDRESS COUNT
    local pids=() i
    for ((i = 0; i < CLIENTS; i++)); do
        php "$WORK/client.php" "$1" "$2" "$3" &
        pids+=($!)
    done
    for i in "${pids[@]}"; do wait "$i"; done
}

total() {
    awk '/^totals:/ { print $2; exit }' "$1"
}

# count KIND ADDRESS OUT: the window's instructions and syncs of $SERVER.
count() {
    clients "$1" "$2" 20
    callgrind_control -z "$SERVER" >/dev/null 2>&1
    callgrind_control -i on "$SERVER" >/dev/null 2>&1
    strace -f -qq -e trace=fsync,fdatasync -o "$WORK/$1.syncs" -p "$SERVER" 2>/dev/null &
    local tracer=$!
    sleep 1
    clients "$1" "$2" $((JOBS / CLIENTS))
    kill -INT "$tracer" 2>/dev/null || true
    wait "$tracer" 2>/dev/null || true
    # A tracer that could not attach leaves no count: no figure, rather than 0.
    [ -f "$WORK/$1.syncs" ] || { echo "strace could not attach to $1" >&2; exit 1; }
    callgrind_control -i off "$SERVER" >/dev/null 2>&1
    callgrind_control -d "$SERVER" >/dev/null 2>&1
    kill -TERM "$SERVER"
    wait "$SERVER" 2>/dev/null || true
    SERVER=""
}

cmake -DKOVO_SOURCE_DIR="$SOURCE" -DKOVO_PREFIX="$WORK/install" -P "$SOURCE/cmake/KovoInstallTree.cmake" \
    >"$WORK/install.log" 2>&1 || { cat "$WORK/install.log" >&2; exit 1; }
printf '\nkovo_jobqueue.daemon.log_verbosity_level=1\nkovo_jobqueue.execute_jobs=0\n' >>"$WORK/install/etc/taskd.ini"
KOVO_TMPDIR="$WORK/install/tmp" valgrind --tool=callgrind --instr-atstart=no \
    --callgrind-out-file="$WORK/taskd.out" "$TASKD" -e -f "$WORK/install/etc/taskd.ini" >"$WORK/taskd.log" 2>&1 &
SERVER=$!
for _ in $(seq 1 600); do
    [ -S "$WORK/install/tmp/jobqueue.sock" ] && break
    sleep 0.1
done
[ -S "$WORK/install/tmp/jobqueue.sock" ] || { cat "$WORK/taskd.log" >&2; exit 1; }
count taskd "unix://$WORK/install/tmp/jobqueue.sock"

PORT=$(php -r '$s = stream_socket_server("tcp://127.0.0.1:0"); echo explode(":", stream_socket_get_name($s, false))[1];')
mkdir "$WORK/binlog"
valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file="$WORK/beanstalkd.out" \
    beanstalkd -l 127.0.0.1 -p "$PORT" -b "$WORK/binlog" -f 0 >"$WORK/beanstalkd.log" 2>&1 &
SERVER=$!
for _ in $(seq 1 600); do
    (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null && break
    sleep 0.1
done
count beanstalk "tcp://127.0.0.1:$PORT"

OURS=$(($(total "$(ls "$WORK"/taskd.out* | tail -1)") / JOBS))
THEIRS=$(($(total "$(ls "$WORK"/beanstalkd.out* | tail -1)") / JOBS))
SYNCS_OURS=$(grep -c 'sync(' "$WORK/taskd.syncs" || true)
SYNCS_THEIRS=$(grep -c 'sync(' "$WORK/beanstalk.syncs" || true)
awk -v j="$JOBS" -v c="$CLIENTS" -v o="$OURS" -v t="$THEIRS" -v so="$SYNCS_OURS" -v st="$SYNCS_THEIRS" 'BEGIN {
    printf "Submission, %d jobs from %d client(s), instructions per job: beanstalkd synced %d, taskd %d; ratio %.3f (above 1 when taskd needs fewer); syncs per job: beanstalkd %.2f, taskd %.2f\n", j, c, t, o, t / o, st / j, so / j
}'
