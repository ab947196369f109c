#!/bin/bash
# Installs what is missing, builds, lays out a local installation under
# ./install (SQLite, local directories) and runs the node agent in the
# foreground. Until the node agent exists it shows the monitor instead:
# eventd in the background, one sample PHP request through the request host
# with the monitor loaded, the issues as the issues module lists them.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
BUILD_DIR="${KOVO_BUILD_DIR:-build}"
cmake --install "$BUILD_DIR" >/dev/null
PREFIX="$(pwd)/install"
echo "Installation laid out in $PREFIX (database: SQLite files in $PREFIX/var/db)."
if [ -x "$PREFIX/bin/nca" ]; then
    exec "$PREFIX/bin/nca" "$PREFIX/etc/nca.ini" -e
fi
echo "The node agent (nca) is not built yet: once it exists this command starts it in the"
echo "foreground on this installation, and it starts apd, taskd and eventd in turn."
echo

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

echo "Starting eventd (log: $PREFIX/var/log/eventd.log)"
"$PREFIX/bin/eventd" -e "$PREFIX/etc/eventd.ini" >/dev/null 2>&1 &
EVENTD=$!
stop_eventd() {
    if kill -0 "$EVENTD" 2>/dev/null; then
        kill -TERM "$EVENTD"
        wait "$EVENTD" || true
    fi
}
trap stop_eventd EXIT
for _ in $(seq 1 300); do
    # both sockets: the daemon opens the events socket after the commands socket
    [ -S "$KOVO_TMPDIR/monitor_commands.sock" ] && [ -S "$KOVO_TMPDIR/monitor_events.sock" ] && break
    kill -0 "$EVENTD" 2>/dev/null || { echo "eventd did not start; see its log"; exit 1; }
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
echo "Stopping eventd"
