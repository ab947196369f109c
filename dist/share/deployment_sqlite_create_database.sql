/* The node's deployment database (SQLite). The information tables that the
   engine extensions read to map a request to its application, the deployment
   daemon's own tables join them here. */
CREATE TABLE IF NOT EXISTS deployment_apps_info (
    app_id INTEGER NOT NULL PRIMARY KEY,
    base_url TEXT NOT NULL DEFAULT '',
    path TEXT NOT NULL DEFAULT '',
    name TEXT NOT NULL DEFAULT '',
    version TEXT NOT NULL DEFAULT '',
    webserver_path TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS deployment_libs_info (
    id INTEGER NOT NULL PRIMARY KEY,
    name TEXT NOT NULL DEFAULT '',
    path TEXT NOT NULL DEFAULT '',
    is_default INTEGER NOT NULL DEFAULT 0,
    version TEXT NOT NULL DEFAULT ''
);

/* The deployment daemon's records from which the installed applications are
   listed: an application, its versions and the status of each version per
   node (node -1: not on a node). */
CREATE TABLE IF NOT EXISTS deployment_apps (
    app_id INTEGER PRIMARY KEY AUTOINCREMENT,
    base_url TEXT NOT NULL DEFAULT '',
    user_app_name TEXT NOT NULL DEFAULT '',
    is_defined INTEGER NOT NULL DEFAULT 0,
    application_pool TEXT
);
CREATE INDEX IF NOT EXISTS deployment_apps_base_url_idx ON deployment_apps (base_url);
CREATE TABLE IF NOT EXISTS deployment_apps_versions (
    app_version_id INTEGER PRIMARY KEY AUTOINCREMENT,
    app_id INTEGER NOT NULL,
    task_descriptor_id INTEGER NOT NULL DEFAULT -1,
    health_check_path TEXT,
    last_used INTEGER NOT NULL DEFAULT 0,
    creation_time INTEGER NOT NULL DEFAULT 0,
    is_stable INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS deployment_apps_versions_app_id_idx ON deployment_apps_versions (app_id);
CREATE TABLE IF NOT EXISTS deployment_app_status (
    app_status_id INTEGER PRIMARY KEY AUTOINCREMENT,
    app_version_id INTEGER NOT NULL,
    status TEXT NOT NULL DEFAULT '',
    node_id INTEGER NOT NULL DEFAULT -1,
    install_path TEXT,
    last_message TEXT,
    last_updated INTEGER NOT NULL DEFAULT 0,
    health_status TEXT NOT NULL DEFAULT '',
    health_message TEXT,
    next_status INTEGER NOT NULL DEFAULT -1
);
CREATE INDEX IF NOT EXISTS deployment_app_status_app_version_id_idx ON deployment_app_status (app_version_id);
