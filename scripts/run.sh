#!/bin/bash
# Installs what is missing, builds, lays out a local installation under
# ./install (SQLite, local directories) and runs the node agent in the
# foreground; it brings up eventd. Ctrl-C (or SIGTERM) stops the agent, and
# this script then stops eventd.
#
# scripts/run.sh --demo, run in a second terminal while the agent runs, shows
# the monitor at work: one sample PHP request through the request host with
# the monitor loaded, then the issues as the issues module lists them.
set -euo pipefail
cd "$(dirname "$0")/.."
PREFIX="$(pwd)/install"
DEMO=0
[ "${1:-}" = "--demo" ] && DEMO=1
if [ "$DEMO" = 0 ] || [ ! -x "$PREFIX/bin/kovohost" ]; then
    scripts/install-deps.sh
    scripts/build.sh
    BUILD_DIR="${KOVO_BUILD_DIR:-build}"
    cmake --install "$BUILD_DIR" >/dev/null
fi
echo "Installation laid out in $PREFIX (database: SQLite files in $PREFIX/var/db)."
if [ "$DEMO" = 0 ]; then
    echo "Starting the node agent in the foreground (log: $PREFIX/var/log/nca.log); Ctrl-C stops it."
    echo "While it runs, 'scripts/run.sh --demo' in another terminal sends a sample monitored request."
    status=0
    "$PREFIX/bin/nca" "$PREFIX/etc/nca.ini" -e || status=$?
    "$PREFIX/bin/eventd.sh" stop >/dev/null 2>&1 || true
    echo "The node agent stopped (status $status)."
    exit "$status"
fi

# The installer names the web server's user and group; here PHP runs as us.
GLOBALS="$PREFIX/etc/KovoGlobalDirectives.ini"
grep -q '^kovo.httpd_uid=' "$GLOBALS" || echo "kovo.httpd_uid=$(id -u)" >>"$GLOBALS"
grep -q '^kovo.httpd_gid=' "$GLOBALS" || echo "kovo.httpd_gid=$(id -g)" >>"$GLOBALS"

# PHP configurations as a web server's and the GUI's would be: the workers
# load the monitor and the tracer, the GUI loads the issues module.
PHP="$PREFIX/tmp/sample-php"
rm -rf "$PHP"
mkdir -p "$PHP/worker.d" "$PHP/gui.d"
echo "kovo.conf_dir=$PREFIX/etc" >"$PHP/php.ini"
ln -s "$PREFIX/etc/conf.d/monitor.ini" "$PREFIX/etc/conf.d/calltrace.ini" "$PHP/worker.d/"
ln -s "$PREFIX/etc/conf.d/monitor_ui.ini" "$PHP/gui.d/"
export KOVO_TMPDIR="$PREFIX/tmp"
host() {
    local scan="$1"
    shift
    PHP_INI_SCAN_DIR="$PHP/$scan" "$PREFIX/bin/kovohost" -c "$PHP/php.ini" --sapi apache2handler "$@"
}

# eventd is the node agent's; without a running agent the demonstration
# starts one of its own and stops it at the end.
EVENTD=
if ! "$PREFIX/bin/eventd.sh" status >/dev/null 2>&1; then
    echo "Starting eventd (log: $PREFIX/var/log/eventd.log)"
    "$PREFIX/bin/eventd" -e "$PREFIX/etc/eventd.ini" >/dev/null 2>&1 &
    EVENTD=$!
fi
stop_eventd() {
    if [ -n "$EVENTD" ] && kill -0 "$EVENTD" 2>/dev/null; then
        kill -TERM "$EVENTD"
        wait "$EVENTD" || true
    fi
}
trap stop_eventd EXIT
for _ in $(seq 1 300); do
    # both sockets: the daemon opens the events socket after the commands socket
    [ -S "$KOVO_TMPDIR/monitor_commands.sock" ] && [ -S "$KOVO_TMPDIR/monitor_events.sock" ] && break
    if [ -n "$EVENTD" ] && ! kill -0 "$EVENTD" 2>/dev/null; then echo "eventd did not start; see its log"; exit 1; fi
    sleep 0.1
done

echo "Sample request (scripts/sample/checkout.json): a slow payment call, a warning, an uncaught exception"
host worker.d --raw scripts/sample/checkout.json | sed 's/^/  | /'
echo

OUT="$PHP/issues.json"
count=0
for _ in $(seq 1 100); do
    host gui.d -o "$OUT" scripts/sample/issues.json
    count=$(awk '/"function": "kovo_monitor_get_issues_count"/ { hit = 1; next }
                 hit && /"value":/ { gsub(/[^0-9]/, ""); print; exit }' "$OUT")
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
' "$OUT"
echo
if [ -n "$EVENTD" ]; then echo "Stopping eventd"; fi
