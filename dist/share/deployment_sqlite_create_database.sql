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

/* The records the node agent's redeploy check reads and writes: virtual-host
   bindings of applications, libraries and plugins with their versions and
   per-node status, task descriptors and their packages, and the deployment
   daemon's task queue. */
CREATE TABLE IF NOT EXISTS deployment_apps_vhosts_status (
    app_id INTEGER NOT NULL,
    vhost_id INTEGER NOT NULL,
    node_id INTEGER NOT NULL DEFAULT -1,
    status TEXT NOT NULL DEFAULT '',
    last_message TEXT,
    last_updated INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS deployment_packages (
    package_id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL DEFAULT '',
    version TEXT NOT NULL DEFAULT '',
    package_descriptor TEXT
);
CREATE TABLE IF NOT EXISTS deployment_tasks_descriptors (
    task_descriptor_id INTEGER PRIMARY KEY AUTOINCREMENT,
    package_id INTEGER NOT NULL DEFAULT -1,
    base_url TEXT NOT NULL DEFAULT '',
    status TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS deployment_tasks (
    task_id INTEGER PRIMARY KEY AUTOINCREMENT,
    group_id INTEGER NOT NULL DEFAULT -1,
    node_id INTEGER NOT NULL,
    type TEXT NOT NULL,
    task_descriptor_id INTEGER NOT NULL DEFAULT -1,
    audit_id INTEGER NOT NULL DEFAULT -1,
    task_executions_count INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS deployment_libs (
    lib_id INTEGER PRIMARY KEY AUTOINCREMENT,
    is_defined INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS deployment_libs_versions (
    lib_version_id INTEGER PRIMARY KEY AUTOINCREMENT,
    lib_id INTEGER NOT NULL,
    task_descriptor_id INTEGER NOT NULL DEFAULT -1,
    creation_time INTEGER NOT NULL DEFAULT 0,
    is_default INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS deployment_libs_status (
    lib_status_id INTEGER PRIMARY KEY AUTOINCREMENT,
    lib_version_id INTEGER NOT NULL,
    status TEXT NOT NULL DEFAULT '',
    node_id INTEGER NOT NULL DEFAULT -1,
    install_path TEXT,
    last_message TEXT,
    last_updated INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS deployment_plugins (
    plugin_id INTEGER PRIMARY KEY AUTOINCREMENT,
    unique_plugin_id TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS deployment_plugins_versions (
    plugin_version_id INTEGER PRIMARY KEY AUTOINCREMENT,
    plugin_id INTEGER NOT NULL,
    task_descriptor_id INTEGER NOT NULL DEFAULT -1,
    type_route INTEGER NOT NULL DEFAULT 0,
    type_oxlen INTEGER NOT NULL DEFAULT 0,
    type_ks_ui INTEGER NOT NULL DEFAULT 0,
    creation_time INTEGER NOT NULL DEFAULT 0,
    last_used INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS deployment_plugins_status (
    plugin_status_id INTEGER PRIMARY KEY AUTOINCREMENT,
    plugin_version_id INTEGER NOT NULL,
    status TEXT NOT NULL DEFAULT '',
    node_id INTEGER NOT NULL DEFAULT -1,
    install_path TEXT,
    last_message TEXT,
    last_updated INTEGER NOT NULL DEFAULT 0,
    next_status INTEGER NOT NULL DEFAULT -1
);
