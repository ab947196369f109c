#!/bin/bash
# The toolbar in the demonstration of scripts/run.sh.
#
#   scripts/demo/toolbar.sh --setup PREFIX PHP_DIR
#       lets the workers' PHP configuration (PHP_DIR/worker.d) load the
#       statistics extension beside the monitor and the tracer (and names the
#       scan directory it reads oxlen.ini from in an installation laid out
#       before the global directives named it);
#   scripts/demo/toolbar.sh PREFIX
#       shows the toolbar's summary of the latest request in the toolbar
#       store (PREFIX/var/db/reqbar.db): its page, errors, exceptions, the
#       slowest functions, queries and where the time went.
set -euo pipefail

if [ "${1:-}" = "--setup" ]; then
    PREFIX="$2"
    PHP="$3"
    GLOBALS="$PREFIX/etc/KovoGlobalDirectives.ini"
    grep -q '^kovo.ini_scandir=' "$GLOBALS" || echo "kovo.ini_scandir=conf.d" >>"$GLOBALS"
    ln -sf "$PREFIX/etc/conf.d/statistics.ini" "$PHP/worker.d/"
    exit 0
fi

PREFIX="$1"
DB="$PREFIX/var/db/reqbar.db"
if [ ! -s "$DB" ]; then
    echo "The toolbar stored no request (no $DB)."
    exit 0
fi
q() { sqlite3 -separator ' | ' "$DB" "$@" 2>/dev/null; }
ID="$(q "SELECT max(id) FROM reqbar_requests")"
if [ -z "$ID" ]; then
    echo "The toolbar stored no request."
    exit 0
fi

echo "Toolbar summary of the sample request (toolbar store: $DB)"
q "SELECT '  page ' || r.page_id || ': ' || r.method || ' ' || u.url || ', status ' || r.status_code ||
          ', ' || printf('%.1f', r.request_time / 1000.0) || ' ms, peak memory ' ||
          (r.peak_memory_usage / 1024) || ' KiB'
   FROM reqbar_requests r LEFT JOIN reqbar_requests_urls u ON u.id = r.url_id WHERE r.id = $ID"
echo "  errors ($(q "SELECT count(*) FROM reqbar_log_entries WHERE request_id = $ID")):"
q "SELECT '    ' || type || ' ' || replace(substr(message, 1, instr(message || char(10), char(10)) - 1), char(13), '') ||
          ' (' || filename || ':' || line || ')'
   FROM reqbar_log_entries WHERE request_id = $ID ORDER BY sequence_id"
echo "  exceptions ($(q "SELECT count(*) FROM reqbar_exceptions WHERE request_id = $ID")):"
q "SELECT '    ' || class_type || ': ' || exception_text FROM reqbar_exceptions WHERE request_id = $ID ORDER BY id"
echo "  slowest functions:"
q "SELECT '    ' || function_name || ' x' || times_called || ', ' || printf('%.1f', time_inclusive / 1000.0) || ' ms'
   FROM reqbar_functions_stats WHERE request_id = $ID ORDER BY time_inclusive DESC LIMIT 4"
echo "  SQL queries: $(q "SELECT count(*) FROM reqbar_sql_queries WHERE request_id = $ID")"
q "SELECT '  time: database ' || printf('%.1f', database_time / 1000.0) || ' ms, network ' ||
          printf('%.1f', network_time / 1000.0) || ' ms, local I/O ' || printf('%.1f', local_time / 1000.0) ||
          ' ms, PHP ' || printf('%.1f', php_time / 1000.0) || ' ms'
   FROM reqbar_processing_breakdown WHERE request_id = $ID"
echo
