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
CREATE INDEX IF NOT EXISTS deployment_apps_versions_task_descriptor_id_idx ON deployment_apps_versions (task_descriptor_id);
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
/* The rest of the deployment tables: in a cluster they share this schema, and
   the single server keeps the same tables here. */
CREATE TABLE IF NOT EXISTS deployment_packages (
    package_id INTEGER PRIMARY KEY AUTOINCREMENT,
    path TEXT,
    eula TEXT,
    logo TEXT,
    package_descriptor TEXT,
    name VARCHAR(255) NOT NULL DEFAULT '',
    version VARCHAR(64) NOT NULL DEFAULT '',
    monitor_rules TEXT
);
/* A package's bytes are the data of its rows in package_data_id order. */
CREATE TABLE IF NOT EXISTS deployment_package_data (
    package_data_id INTEGER PRIMARY KEY AUTOINCREMENT,
    package_id INT NOT NULL,
    data BLOB
);
CREATE INDEX IF NOT EXISTS deployment_package_data_package_id_idx ON deployment_package_data (package_id);
CREATE TABLE IF NOT EXISTS deployment_tasks_descriptors (
    task_descriptor_id INTEGER PRIMARY KEY AUTOINCREMENT,
    base_url VARCHAR(255) NOT NULL DEFAULT '',
    user_params TEXT,
    kovo_params TEXT,
    package_id INT NOT NULL DEFAULT -1,
    creation_time INTEGER NOT NULL DEFAULT 0,
    run_once_node_id INT NOT NULL DEFAULT -1,
    status VARCHAR(64) NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS deployment_tasks_descriptors_package_id_idx ON deployment_tasks_descriptors (package_id);
CREATE TABLE IF NOT EXISTS deployment_tasks (
    task_id INTEGER PRIMARY KEY AUTOINCREMENT,
    group_id INT NOT NULL DEFAULT -1,
    node_id INT NOT NULL DEFAULT -1,
    type VARCHAR(64) NOT NULL DEFAULT '',
    task_descriptor_id INT NOT NULL DEFAULT -1,
    audit_id INT NOT NULL DEFAULT -1,
    task_executions_count INT NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS deployment_tasks_node_id_idx ON deployment_tasks (node_id, task_id);
CREATE TABLE IF NOT EXISTS deployment_apps_vhosts_status (
    app_id INT NOT NULL,
    node_id INT NOT NULL,
    vhost_id INTEGER NOT NULL,
    status VARCHAR(64) NOT NULL DEFAULT '',
    last_updated INTEGER NOT NULL DEFAULT 0,
    last_message TEXT
);
/* One binding per application, node and virtual host: the upsert of a
   binding relies on the unique key. */
CREATE UNIQUE INDEX IF NOT EXISTS deployment_apps_vhosts_status_idx ON deployment_apps_vhosts_status (app_id, node_id, vhost_id);
CREATE TABLE IF NOT EXISTS deployment_libs (
    lib_id INTEGER PRIMARY KEY AUTOINCREMENT,
    is_defined INT NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS deployment_libs_versions (
    lib_version_id INTEGER PRIMARY KEY AUTOINCREMENT,
    lib_id INT NOT NULL,
    task_descriptor_id INT NOT NULL DEFAULT -1,
    creation_time INTEGER NOT NULL DEFAULT 0,
    is_default INT NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS deployment_libs_status (
    lib_status_id INTEGER PRIMARY KEY AUTOINCREMENT,
    lib_version_id INT NOT NULL,
    status VARCHAR(64) NOT NULL DEFAULT '',
    node_id INT NOT NULL DEFAULT -1,
    last_message TEXT,
    last_updated INTEGER NOT NULL DEFAULT 0,
    install_path TEXT
);
CREATE INDEX IF NOT EXISTS deployment_libs_status_node_id_idx ON deployment_libs_status (node_id);
CREATE TABLE IF NOT EXISTS deployment_plugins (
    plugin_id INTEGER PRIMARY KEY AUTOINCREMENT,
    unique_plugin_id VARCHAR(255) NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS deployment_plugins_versions (
    plugin_version_id INTEGER PRIMARY KEY AUTOINCREMENT,
    plugin_id INT NOT NULL,
    task_descriptor_id INT NOT NULL DEFAULT -1,
    type_route INT NOT NULL DEFAULT 0,
    type_oxlen INT NOT NULL DEFAULT 0,
    type_ks_ui INT NOT NULL DEFAULT 0,
    creation_time INTEGER NOT NULL DEFAULT 0,
    last_used INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS deployment_plugins_status (
    plugin_status_id INTEGER PRIMARY KEY AUTOINCREMENT,
    plugin_version_id INT NOT NULL,
    status VARCHAR(64) NOT NULL DEFAULT '',
    node_id INT NOT NULL DEFAULT -1,
    install_path TEXT,
    last_message TEXT,
    last_updated INTEGER NOT NULL DEFAULT 0,
    next_status INT NOT NULL DEFAULT -1
);
CREATE INDEX IF NOT EXISTS deployment_plugins_status_node_id_idx ON deployment_plugins_status (node_id);
/* Each node's deployment daemon keeps its one row fresh. */
CREATE TABLE IF NOT EXISTS deployment_nodes_status (
    node_id INTEGER NOT NULL PRIMARY KEY,
    status VARCHAR(64) NOT NULL DEFAULT '',
    last_updated INTEGER NOT NULL DEFAULT 0
);
/* Package downloads: rows are written by the management GUI. Status 0 not
   started, 1 downloading, 2 failed, 3 finished. sha256: the hex digest the
   file must have before it may be deployed, or NULL for none. */
CREATE TABLE IF NOT EXISTS deployment_downloads (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    url TEXT NOT NULL,
    path TEXT,
    status INTEGER NOT NULL DEFAULT 0,
    message TEXT,
    total INTEGER NOT NULL DEFAULT 0,
    downloaded INTEGER NOT NULL DEFAULT 0,
    start_time INTEGER NOT NULL DEFAULT 0,
    sha256 VARCHAR(64) DEFAULT NULL
);
CREATE TABLE IF NOT EXISTS deployment_sequencer (
    name VARCHAR(64) NOT NULL PRIMARY KEY,
    value INTEGER NOT NULL DEFAULT 0
);

/* The web server's virtual hosts as the deployment records name them, only
   read by the system. */
CREATE TABLE IF NOT EXISTS deployment_vhosts (
    vhost_id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL DEFAULT ''
);

