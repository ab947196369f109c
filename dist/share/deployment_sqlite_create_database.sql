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
