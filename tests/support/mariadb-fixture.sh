#!/bin/bash
# Starts or stops a private MariaDB server for the tests:
#   mariadb-fixture.sh start|stop <dir> [relaxed]
# Runs of the suite side by side in one build tree share it (see "users";
# the server never holds the lock these take).
# Its data directory lives in <dir>, its socket in a private folder of its own
# under /tmp (mode 0711, removed at the stop): the request host's workers run
# as the web server's user, who may not enter the folders above <dir> (a build
# under root's home). It listens on a free port of 127.0.0.1.
# <dir>/mariadb.env tells the tests how to reach it.
# "relaxed" (the test suite's server): a commit writes the server's log but
# flushes it to disk only once a second. A test server's data need not
# survive a power cut, and with a build writing beside the suite every commit
# waited on the disk. Benchmarks start it without, durable as a cluster's
# database is.
set -euo pipefail
action="$1"
dir="$(mkdir -p "$2" && cd "$2" && pwd)"
durability=()
if [ "${3:-}" = relaxed ]; then durability=(--innodb-flush-log-at-trx-commit=2); fi
datadir="$dir/data"
socketdirfile="$dir/socketdir"
pidfile="$dir/mysqld.pid"
envfile="$dir/mariadb.env"
# Temporary tables of its own: in the shared /tmp, another run's clean-up
# can remove them under the installer, which then aborts.
tmpdir="$dir/tmp"

PATH="$PATH:/usr/sbin:/usr/bin"
userflag=()
if [ "$(id -u)" -eq 0 ]; then userflag=(--user=root); fi

stop_server() {
    if [ -f "$pidfile" ]; then
        local pid
        pid="$(cat "$pidfile")"
        if kill -0 "$pid" 2>/dev/null; then
            kill "$pid"
            for _ in $(seq 1 100); do
                kill -0 "$pid" 2>/dev/null || break
                sleep 0.1
            done
            kill -9 "$pid" 2>/dev/null || true
        fi
        rm -f "$pidfile"
    fi
    # Only the folder this fixture made and named: never a path planted there.
    if [ -f "$socketdirfile" ]; then
        local made
        made="$(cat "$socketdirfile")"
        case "$made" in
        /tmp/kovo-mariadb.*) if [ -d "$made" ] && [ ! -L "$made" ]; then rm -rf "$made"; fi ;;
        esac
        rm -f "$socketdirfile"
    fi
}

# The runs of the suite using this server (the pids of the processes that ran
# the start, ctest's): a second run in the same build tree shares the running
# server (each test makes a schema of its own) instead of restarting it under
# the first, and the last run to stop stops it. One start or stop at a time.
usersfile="$dir/users"
exec 8>"$dir/fixture.lock"
if ! flock -w 600 8; then
    echo "another start or stop of the MariaDB test server did not end in 600 s" >&2
    exit 1
fi
other_live_users() {
    local p
    [ -f "$usersfile" ] || return 0
    while read -r p; do
        if [ -n "$p" ] && [ "$p" != "$PPID" ] && kill -0 "$p" 2>/dev/null; then echo "$p"; fi
    done <"$usersfile"
}
# A few tries: a server slow on a loaded machine is not restarted under its runs.
server_answers() {
    local s
    s="$(sed -n 's/^socket=//p' "$envfile" 2>/dev/null)"
    [ -n "$s" ] || return 1
    for _ in 1 2 3 4 5; do
        mariadb-admin --no-defaults --socket="$s" --connect-timeout=5 -uroot ping >/dev/null 2>&1 && return 0
        sleep 1
    done
    return 1
}

free_port() {
    local p
    for p in $(shuf -i 23306-24305 -n 200); do
        if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
            echo "$p"
            return 0
        fi
    done
    return 1
}

case "$action" in
start)
    others="$(other_live_users)"
    if [ -n "$others" ] && server_answers; then
        { echo "$others"; echo "$PPID"; } >"$usersfile"
        echo "MariaDB test server shared with the run(s) $(echo $others)"
        exit 0
    fi
    stop_server
    rm -rf "$datadir" "$envfile" "$tmpdir"
    mkdir -p "$datadir" "$tmpdir"
    socketdir="$(mktemp -d /tmp/kovo-mariadb.XXXXXX)"
    chmod 0711 "$socketdir"
    echo "$socketdir" >"$socketdirfile"
    socket="$socketdir/mysqld.sock"
    mariadb-install-db --no-defaults "${userflag[@]}" --datadir="$datadir" --tmpdir="$tmpdir" \
        --auth-root-authentication-method=normal --skip-test-db >"$dir/install.log" 2>&1
    # A port found free can be taken before the server binds it (other test
    # runs on this machine): try a few, and wait generously on a loaded host.
    started=0
    for attempt in 1 2 3 4 5; do
        port="$(free_port)"
        mariadbd --no-defaults "${userflag[@]}" --datadir="$datadir" --socket="$socket" \
            --port="$port" --bind-address=127.0.0.1 --pid-file="$pidfile" --tmpdir="$tmpdir" \
            --log-error="$dir/error.log" --innodb-buffer-pool-size=32M \
            --innodb-log-file-size=8M --skip-name-resolve --max-connections=500 "${durability[@]}" \
            </dev/null >/dev/null 2>&1 8>&- &
        server=$!
        for _ in $(seq 1 1200); do
            if mariadb-admin --no-defaults --socket="$socket" -uroot ping >/dev/null 2>&1; then
                started=1
                break
            fi
            kill -0 "$server" 2>/dev/null || break
            sleep 0.1
        done
        [ "$started" -eq 1 ] && break
        kill "$server" 2>/dev/null || true
        wait "$server" 2>/dev/null || true
        echo "MariaDB test server did not start on port $port (attempt $attempt)" >&2
    done
    if [ "$started" -ne 1 ]; then
        tail -n 30 "$dir/error.log" >&2 || true
        exit 1
    fi
    mariadb --no-defaults --socket="$socket" -uroot <<SQL
CREATE DATABASE kovo_test CHARACTER SET utf8mb4;
CREATE USER 'kovo'@'127.0.0.1' IDENTIFIED BY 'kovo_test_pw';
CREATE USER 'kovo'@'localhost' IDENTIFIED BY 'kovo_test_pw';
GRANT ALL PRIVILEGES ON *.* TO 'kovo'@'127.0.0.1' WITH GRANT OPTION;
GRANT ALL PRIVILEGES ON *.* TO 'kovo'@'localhost' WITH GRANT OPTION;
SQL
    cat >"$envfile" <<ENV
host=127.0.0.1
port=$port
socket=$socket
user=kovo
password=kovo_test_pw
database=kovo_test
ENV
    echo "$PPID" >"$usersfile"
    echo "MariaDB test server on 127.0.0.1:$port"
    ;;
stop)
    others="$(other_live_users)"
    if [ -n "$others" ]; then
        echo "$others" >"$usersfile"
        echo "MariaDB test server left to the run(s) $(echo $others)"
        exit 0
    fi
    stop_server
    rm -f "$usersfile"
    ;;
*)
    echo "usage: $0 start|stop <dir>" >&2
    exit 2
    ;;
esac
