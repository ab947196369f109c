#!/bin/bash
# The deployment step of the demonstration (scripts/run.sh), on the local
# installation under ./install:
#
#   deploy.sh prepare   lays out a web server of the installation's own: the
#                       machine's Apache on a configuration under install/web
#                       (never the system's), listening on 127.0.0.1 at a free
#                       port, its default virtual host taking in the
#                       installation's sites.d; points the node agent at it
#                       and starts it. Run before the agent starts: the agent
#                       reads the web server's virtual hosts at start-up.
#   deploy.sh run       makes a sample package with pkgtool, queues its deploy
#                       at http://<default-server>/shop as the GUI does (rows
#                       in deployment.db), waits for apd, reloads Apache as the
#                       suite's restart agent would and shows the page.
#   deploy.sh stop      stops that Apache.
set -euo pipefail
cd "$(dirname "$0")/../.."
PREFIX="$(pwd)/install"
WEB="$PREFIX/web"
SITES="$PREFIX/etc/sites.d"
CTL="$WEB/apachectl"
export KOVO_TMPDIR="$PREFIX/tmp"

set_directive() {
    local file="$1" name="$2" value="$3"
    if grep -q "^$name *=" "$file"; then
        sed -i "s|^$name *=.*|$name=$value|" "$file"
    else
        echo "$name=$value" >>"$file"
    fi
}

free_port() {
    local port
    for port in $(shuf -i 20000-60000 -n 50); do
        if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
            echo "$port"
            return 0
        fi
    done
    return 1
}

# The daemons write the same files: wait for their locks.
sql() {
    sqlite3 -cmd ".timeout 10000" "$@"
}

apache_running() {
    local pid
    pid=$(cat "$WEB/apache.pid" 2>/dev/null) && kill -0 "$pid" 2>/dev/null
}

prepare() {
    if [ ! -x /usr/sbin/apache2ctl ]; then
        echo "No Apache on this machine (apt-get install apache2): the deployment step is skipped."
        return 0
    fi
    apache_running && "$CTL" stop >/dev/null 2>&1 || true
    local port modules=/usr/lib/apache2/modules user=
    port=$(free_port)
    [ "$(id -u)" = 0 ] && user=$'User www-data\nGroup www-data'
    mkdir -p "$WEB/conf" "$WEB/logs" "$WEB/docroot" "$SITES/http/__default__/0"
    rm -f "$SITES"/kovo-default-vhost-*.conf
    echo "the default site" >"$WEB/docroot/index.html"
    echo "export APACHE_LOG_DIR=$WEB/logs" >"$WEB/conf/envvars"
    cat >"$WEB/conf/apache2.conf" <<EOF
ServerRoot $WEB
DefaultRuntimeDir $WEB
PidFile $WEB/apache.pid
ErrorLog $WEB/logs/error.log
Mutex file:$WEB default
$user
LoadModule mpm_event_module $modules/mod_mpm_event.so
LoadModule authz_core_module $modules/mod_authz_core.so
LoadModule alias_module $modules/mod_alias.so
LoadModule dir_module $modules/mod_dir.so
DirectoryIndex index.html
ServerName localhost
Listen 127.0.0.1:$port
<VirtualHost 127.0.0.1:$port>
    DocumentRoot $WEB/docroot
    Include $SITES/kovo-default-vhost-$port.conf
</VirtualHost>
EOF
    # The installer's default virtual host file: the default server's applications.
    echo "IncludeOptional $SITES/http/__default__/0/*.conf" >"$SITES/kovo-default-vhost-$port.conf"
    printf '#!/bin/sh\nAPACHE_CONFDIR=%s/conf exec /usr/sbin/apache2ctl "$@"\n' "$WEB" >"$CTL"
    chmod 755 "$CTL"
    set_directive "$PREFIX/etc/nca.ini" kovo_server_daemon.webserver_config_file "$WEB/conf/apache2.conf"
    set_directive "$PREFIX/etc/nca.ini" kovo_server_daemon.webserver.apache.ctl "$CTL"
    set_directive "$PREFIX/etc/KovoGlobalDirectives.ini" kovo.webserver_type apache
    "$CTL" start
    echo "Apache of the installation listens on http://127.0.0.1:$port/ (configuration: $WEB/conf/apache2.conf)."
}

# Until the command succeeds, at most `tries` tenths of a second.
retry() {
    local tries="$1"
    shift
    for _ in $(seq 1 "$tries"); do
        "$@" && return 0
        sleep 0.1
    done
    return 1
}

run() {
    if ! apache_running; then
        echo "Deployment step skipped: the installation's Apache does not run (scripts/demo/deploy.sh prepare)."
        return 0
    fi
    if ! "$PREFIX/bin/apd.sh" status >/dev/null 2>&1; then
        echo "Deployment step skipped: apd does not run."
        return 0
    fi
    local port work="$PREFIX/tmp/sample-package" nca="$PREFIX/var/db/nca.db" db="$PREFIX/var/db/deployment.db"
    port=$(sed -n 's/^Listen 127.0.0.1://p' "$WEB/conf/apache2.conf")
    echo "Sample package: pkgtool create shop, its page and hook, pkgtool pack"
    rm -rf "$work"
    mkdir -p "$work"
    (cd "$work" && "$PREFIX/bin/pkgtool" create shop >/dev/null)
    cat >"$work/shop/deployment.xml" <<'EOF'
<?xml version="1.0" encoding="UTF-8"?>
<package version="2.0" xmlns="http://www.kovo.example/server/deployment-descriptor/1.0">
  <type>application</type>
  <name>shop</name>
  <summary>The demonstration's shop</summary>
  <version>
    <release>1.0</release>
  </version>
  <appdir>data</appdir>
  <docroot>data</docroot>
  <scriptsdir>scripts</scriptsdir>
</package>
EOF
    # The web server here runs no PHP: the page is plain HTML.
    rm -f "$work/shop/data/index.php"
    echo "<h1>The shop, version 1.0, deployed by apd</h1>" >"$work/shop/data/index.html"
    echo "<?php echo 'post_stage hook ran on ', gethostname(), PHP_EOL;" >"$work/shop/scripts/post_stage.php"
    (cd "$work" && "$PREFIX/bin/pkgtool" pack shop 2>&1 | sed 's/^/  | /')
    local package="$work/shop-1.0.kpk"

    # The GUI's rows: the default server's virtual host as the agent listed it.
    local vhost=""
    for _ in $(seq 1 300); do
        vhost=$(sql "$nca" "SELECT ID FROM NCA_VHOSTS WHERE IS_DEFAULT = 1" 2>/dev/null | head -n 1)
        [ -n "$vhost" ] && break
        sleep 0.1
    done
    if [ -z "$vhost" ]; then
        echo "The node agent lists no default virtual host; see $PREFIX/var/log/nca.log"
        return 1
    fi
    local url='http://<default-server>/shop'
    # An earlier demonstration's application goes first, as the GUI's removal would leave it.
    sql "$db" "DELETE FROM deployment_app_status WHERE app_version_id IN (SELECT app_version_id FROM
        deployment_apps_versions WHERE app_id IN (SELECT app_id FROM deployment_apps WHERE base_url = '$url'));
        DELETE FROM deployment_apps_versions WHERE app_id IN (SELECT app_id FROM deployment_apps WHERE base_url = '$url');
        DELETE FROM deployment_apps_vhosts_status WHERE app_id IN (SELECT app_id FROM deployment_apps WHERE base_url = '$url');
        DELETE FROM deployment_apps_info WHERE base_url = '$url';
        DELETE FROM deployment_apps WHERE base_url = '$url';"
    rm -rf "$PREFIX/var/apps/http/__default__/0/shop" "$SITES/http/__default__/0/98_shop.conf"
    sql "$db" "BEGIN;
        INSERT INTO deployment_packages (name, version, package_descriptor) VALUES ('shop', '1.0', readfile('$work/shop/deployment.xml'));
        INSERT INTO deployment_package_data (package_id, data) SELECT MAX(package_id), readfile('$package') FROM deployment_packages;
        INSERT INTO deployment_tasks_descriptors (package_id, base_url, run_once_node_id, creation_time)
            SELECT MAX(package_id), '$url', 0, strftime('%s','now') FROM deployment_packages;
        INSERT INTO deployment_apps (base_url, user_app_name) VALUES ('$url', 'Shop');
        INSERT INTO deployment_apps_versions (app_id, task_descriptor_id, creation_time)
            SELECT (SELECT MAX(app_id) FROM deployment_apps), MAX(task_descriptor_id), strftime('%s','now') FROM deployment_tasks_descriptors;
        INSERT INTO deployment_app_status (app_version_id, status, node_id) SELECT MAX(app_version_id), 'WAITING_FOR_DEPLOY', 0 FROM deployment_apps_versions;
        INSERT INTO deployment_apps_vhosts_status (app_id, node_id, vhost_id, status) SELECT MAX(app_id), 0, $vhost, 'ATTACHED' FROM deployment_apps;
        INSERT INTO deployment_tasks (node_id, type, task_descriptor_id, audit_id) SELECT 0, 'DEPLOY', MAX(task_descriptor_id), -1 FROM deployment_tasks_descriptors;
        COMMIT;"
    echo "Deploy of $url queued (deployment_tasks); apd takes it within its poll interval."
    tasks_done() { [ "$(sql "$db" "SELECT COUNT(*) FROM deployment_tasks")" = 0 ]; }
    if ! retry 1200 tasks_done; then
        echo "apd did not take the task; see $PREFIX/var/log/apd.log"
        return 1
    fi
    sql "$db" "SELECT '  status: ' || s.status || IFNULL(' (' || NULLIF(s.last_message, '') || ')', '') || ', installed in ' || IFNULL(s.install_path, '-')
        FROM deployment_app_status s JOIN deployment_apps_versions v ON v.app_version_id = s.app_version_id
        JOIN deployment_apps a ON a.app_id = v.app_id WHERE a.base_url = '$url'"
    echo "  alias file: $SITES/http/__default__/0/98_shop.conf"
    "$CTL" -t 2>&1 | sed 's/^/  apache2ctl -t: /'
    # The node agent asked for the restart (the suite's restart agent does it); here the script reloads Apache.
    "$CTL" graceful
    page() { curl -sf --max-time 5 "http://127.0.0.1:$port/shop/" | grep -q "The shop"; }
    if retry 300 page; then
        echo "GET http://127.0.0.1:$port/shop/:"
        curl -s --max-time 5 "http://127.0.0.1:$port/shop/" | sed 's/^/  | /'
    else
        echo "The page is not served; see $WEB/logs/error.log"
        return 1
    fi
}

stop() {
    apache_running && "$CTL" stop || true
}

case "${1:-}" in
prepare) prepare ;;
run) run ;;
stop) stop ;;
*)
    echo "usage: $0 prepare|run|stop" >&2
    exit 2
    ;;
esac
