#!/bin/bash
# Installs what is missing, builds, lays out a local installation under
# ./install (SQLite, local directories), starts taskd and apd through their
# control scripts and runs the node agent in the foreground; the agent brings
# up eventd. Once the node is up the script shows the node's status, sends one
# sample PHP request through the request host with the monitor loaded, lists
# the issues the GUI's issues module sees, and deploys a sample package to an
# Apache of the installation's own (scripts/demo/deploy.sh). Ctrl-C (or
# SIGTERM to this script) stops the agent, and the script then stops the
# daemons and that Apache. A run that fails on its way says which command
# failed and stops what it had started itself (nothing that ran before it).
#
# scripts/run.sh --demo, run in a second terminal while the agent runs,
# sends the sample request again, lists the issues and deploys the sample
# package again (when the node's Apache and apd run); without a running
# agent it starts an eventd of its own for the demonstration.
set -Eeuo pipefail
cd "$(dirname "$0")/.."
# The step that ended the run early, said once; the EXIT trap then stops what
# the run started.
STEP=
run_failed() {
    trap - ERR
    echo "scripts/run.sh: ${STEP:-line $2: $BASH_COMMAND} failed (status $1)" >&2
}
trap 'run_failed $? $LINENO' ERR
PREFIX="$(pwd)/install"
DEMO=0
[ "${1:-}" = "--demo" ] && DEMO=1
if [ "$DEMO" = 0 ] || [ ! -x "$PREFIX/bin/kovohost" ]; then
    STEP=scripts/install-deps.sh
    scripts/install-deps.sh
    STEP=scripts/build.sh
    scripts/build.sh
    BUILD_DIR="${KOVO_BUILD_DIR:-build}"
    # Here PHP runs as us: the install step names us as the web server's user.
    STEP="cmake --install $BUILD_DIR"
    KOVO_HTTPD_USER="$(id -un)" cmake --install "$BUILD_DIR" >/dev/null
    STEP=
fi
echo "Installation laid out in $PREFIX (database: SQLite files in $PREFIX/var/db)."
# Every process of the node keeps its pid, key and socket files in tmp/.
export KOVO_TMPDIR="$PREFIX/tmp"

# An installation laid out before the install step named the web server's
# user and group gets ours.
GLOBALS="$PREFIX/etc/KovoGlobalDirectives.ini"
grep -q '^kovo.httpd_uid=' "$GLOBALS" || echo "kovo.httpd_uid=$(id -u)" >>"$GLOBALS"
grep -q '^kovo.httpd_gid=' "$GLOBALS" || echo "kovo.httpd_gid=$(id -g)" >>"$GLOBALS"
# The installation's PHP (the machine's command line, with the extension map
# the node agent's blueprint starts from) is laid out by the install step.

# PHP configurations as a web server's and the GUI's would be: the workers
# load the monitor and the tracer, the GUI loads the issues module.
PHP="$PREFIX/tmp/sample-php"
rm -rf "$PHP"
mkdir -p "$PHP/worker.d" "$PHP/gui.d"
echo "kovo.conf_dir=$PREFIX/etc" >"$PHP/php.ini"
ln -s "$PREFIX/etc/conf.d/monitor.ini" "$PREFIX/etc/conf.d/calltrace.ini" "$PHP/worker.d/"
ln -s "$PREFIX/etc/conf.d/monitor_ui.ini" "$PHP/gui.d/"
scripts/demo/toolbar.sh --setup "$PREFIX" "$PHP"
host() {
    local scan="$1"
    shift
    PHP_INI_SCAN_DIR="$PHP/$scan" "$PREFIX/bin/kovohost" -c "$PHP/php.ini" --sapi apache2handler "$@"
}

# An eventd that ended leaves its socket files; they must not pass for a
# running one.
clear_stale_sockets() {
    if ! "$PREFIX/bin/eventd.sh" status >/dev/null 2>&1; then
        rm -f "$KOVO_TMPDIR/monitor_commands.sock" "$KOVO_TMPDIR/monitor_events.sock"
    fi
}

# Until eventd takes events, or gives up when the process named ends.
wait_for_eventd() {
    local watched="${1:-}"
    for _ in $(seq 1 300); do
        # both sockets: the daemon opens the events socket after the commands socket
        [ -S "$KOVO_TMPDIR/monitor_commands.sock" ] && [ -S "$KOVO_TMPDIR/monitor_events.sock" ] && return 0
        if [ -n "$watched" ] && ! kill -0 "$watched" 2>/dev/null; then return 1; fi
        sleep 0.1
    done
    return 1
}

demo() {
    echo "Sample request (scripts/sample/checkout.json): a slow payment call, a warning, an uncaught exception"
    host worker.d --raw scripts/sample/checkout.json | sed 's/^/  | /'
    echo
    scripts/demo/toolbar.sh "$PREFIX"

    local out="$PHP/issues.json" count=0
    for _ in $(seq 1 100); do
        host gui.d -o "$out" scripts/sample/issues.json
        count=$(awk '/"function": "kovo_monitor_get_issues_count"/ { hit = 1; next }
                     hit && /"value":/ { gsub(/[^0-9]/, ""); print; exit }' "$out")
        [ "${count:-0}" -gt 0 ] && break
        sleep 0.1
    done
    echo "Issues listed by the issues module (kovo_monitor_get_issues): ${count:-0}"
    # The listing comes back as an indented JSON object of issues keyed by id.
    awk '
        /"function": "kovo_monitor_get_issues",?$/ { found = 1; next }
        found && !inside && /"value": \{/ { inside = 1; depth = 1; next }
        !inside { next }
        /\{$/ { depth++; if (depth == 2) { delete f } ; next }
        /^ *\},?$/ {
            if (depth == 2)
                printf "  #%s %s, %s time(s): %s in %s:%s\n      %s\n", f["0"], f["4"], f["12"], f["9"], f["10"], f["11"], f["8"]
            depth--
            if (depth == 0) exit
            next
        }
        depth == 2 {
            line = $0
            sub(/^ *"/, "", line)
            key = line; sub(/".*/, "", key)
            value = line; sub(/^[^:]*: */, "", value); sub(/,$/, "", value); gsub(/^"|"$/, "", value)
            f[key] = value
        }
    ' "$out"
    echo
}

if [ "$DEMO" = 1 ]; then
    # eventd is the node agent's; without a running agent the demonstration
    # starts one of its own and stops it at the end.
    EVENTD=
    clear_stale_sockets
    if ! "$PREFIX/bin/eventd.sh" status >/dev/null 2>&1; then
        echo "Starting eventd (log: $PREFIX/var/log/eventd.log)"
        "$PREFIX/bin/eventd" -e "$PREFIX/etc/eventd.ini" >/dev/null 2>&1 &
        EVENTD=$!
    fi
    stop_eventd() {
        if [ -n "$EVENTD" ] && kill -0 "$EVENTD" 2>/dev/null; then
            echo "Stopping eventd"
            kill -TERM "$EVENTD"
            wait "$EVENTD" || true
        fi
    }
    trap stop_eventd EXIT
    wait_for_eventd "$EVENTD" || { echo "eventd did not start; see its log"; exit 1; }
    demo
    scripts/demo/deploy.sh run || true
    exit 0
fi

NCA_LOG="$PREFIX/var/log/nca.log"
echo "Starting the node agent in the foreground (log: $NCA_LOG); Ctrl-C stops it."
: >>"$NCA_LOG"
clear_stale_sockets
START_LINE=$(($(wc -l <"$NCA_LOG") + 1))
# The node's internal web server, which the agent asks for the running PHP's
# extensions and directives: PHP's built-in server on the agent's helper scripts.
WEB_PORT="$(sed -n 's/^kovo.user_webserver_port *= *//p' "$GLOBALS" | tail -n 1)"
WEB_PORT="${WEB_PORT:-10083}"
WEB=
if [ -x /usr/bin/php8.2 ]; then
    /usr/bin/php8.2 -S "127.0.0.1:$WEB_PORT" -t tests/support/php >/dev/null 2>&1 &
    WEB=$!
fi
stop_web() { [ -n "$WEB" ] && kill "$WEB" 2>/dev/null || true; }
# What this run started, in order: "apache", a daemon's name, "nca". A run
# that ends early stops them, last first; one that runs through stops the
# node at its end.
STARTED=()
NCA=
FINISHED=0
stop_started() {
    local i what
    for ((i = ${#STARTED[@]} - 1; i >= 0; i--)); do
        what="${STARTED[$i]}"
        echo "Stopping $what, started by this run"
        case "$what" in
        apache) scripts/demo/deploy.sh stop >/dev/null 2>&1 || true ;;
        nca)
            kill -TERM "$NCA" 2>/dev/null || true
            while kill -0 "$NCA" 2>/dev/null; do
                wait "$NCA" 2>/dev/null || true
            done
            ;;
        *) "$PREFIX/bin/$what.sh" stop >/dev/null 2>&1 || true ;;
        esac
    done
}
on_exit() {
    local code=$?
    trap - ERR
    [ "$FINISHED" = 1 ] || stop_started
    stop_web
    exit "$code"
}
trap on_exit EXIT
# A daemon that runs already was not started by this run and stays when it
# ends early; one whose start fails is stopped, as its start may have got
# some way.
start_daemon() {
    local daemon="$1"
    if ! "$PREFIX/bin/$daemon.sh" status >/dev/null 2>&1; then
        STARTED+=("$daemon")
    fi
    STEP="bin/$daemon.sh start"
    "$PREFIX/bin/$daemon.sh" start
    STEP=
}
# The web server the demonstration deploys to, then the daemons the
# service manager starts on an installed node: the agent brings up eventd.
STARTED+=(apache)
STEP="scripts/demo/deploy.sh prepare"
scripts/demo/deploy.sh prepare
STEP=
start_daemon taskd
start_daemon apd
# eventd comes up through the agent: it is this run's when none ran before.
"$PREFIX/bin/eventd.sh" status >/dev/null 2>&1 || STARTED+=(eventd)
STARTED+=(nca)
"$PREFIX/bin/nca" "$PREFIX/etc/nca.ini" -e &
NCA=$!
STOPPING=0
stop_agent() {
    STOPPING=1
    kill -TERM "$NCA" 2>/dev/null || true
}
trap stop_agent INT TERM

up=0
for _ in $(seq 1 600); do
    # Logged at every verbosity once start-up is through; eventd comes next.
    if tail -n +"$START_LINE" "$NCA_LOG" | grep -q "SYSTEM\] Starting up"; then
        up=1
        break
    fi
    kill -0 "$NCA" 2>/dev/null || break
    [ "$STOPPING" = 1 ] && break
    sleep 0.1
done
if [ "$up" = 1 ] && wait_for_eventd "$NCA"; then
    DB="$PREFIX/var/db/nca.db"
    echo "The node is up. Its status, as the GUI reads it (NCA_NODES_PROFILE, NCA_TIMESTAMP):"
    sqlite3 -header -column "$DB" \
        "SELECT P.NODE_ID, P.OS, P.ARCH, P.PHPVERSION, strftime('%s','now') - T.LAST_UPDATED AS HEARTBEAT_AGE_S
         FROM NCA_NODES_PROFILE P LEFT JOIN NCA_TIMESTAMP T ON T.NODE_ID = P.NODE_ID" 2>/dev/null | sed 's/^/  /' || true
    for daemon in eventd taskd apd; do
        echo "  $daemon: $("$PREFIX/bin/$daemon.sh" status 2>&1 || true)"
    done
    echo
    demo
    scripts/demo/deploy.sh run || true
    echo
    echo "The node agent runs (pid $NCA). Ctrl-C stops it; 'scripts/run.sh --demo' in another terminal sends the sample request again."
elif [ "$STOPPING" = 0 ] && kill -0 "$NCA" 2>/dev/null; then
    echo "The node agent runs (pid $NCA) but did not come up as expected; see $NCA_LOG. Ctrl-C stops it."
fi

# A signal trapped while waiting ends the wait early: wait again until the
# agent is gone, then take its own exit status.
while kill -0 "$NCA" 2>/dev/null; do
    wait "$NCA" || true
done
status=0
wait "$NCA" 2>/dev/null || status=$?
for daemon in eventd apd taskd; do
    "$PREFIX/bin/$daemon.sh" stop >/dev/null 2>&1 || true
done
scripts/demo/deploy.sh stop
FINISHED=1
echo "The node agent stopped (status $status)."
exit "$status"
