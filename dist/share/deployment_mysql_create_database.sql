/* The deployment tables in the cluster's MySQL schema, shared by every node:
   the deployment daemon's task queue, packages with their stored bytes, task
   descriptors, applications, libraries and plugins with their versions and
   the status of each version per node (node -1: not on a node), the
   applications' virtual-host bindings, the nodes' deployment daemon status
   and package downloads. The node agent's schema script runs this one too.
   (The information tables that the engine extensions read always live in the
   node's own SQLite deployment database.) */
CREATE TABLE IF NOT EXISTS deployment_tasks (
    task_id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
    group_id INT NOT NULL DEFAULT -1,
    node_id INT NOT NULL DEFAULT -1,
    type VARCHAR(64) NOT NULL DEFAULT '',
    task_descriptor_id INT NOT NULL DEFAULT -1,
    audit_id INT NOT NULL DEFAULT -1,
    task_executions_count INT NOT NULL DEFAULT 0,
    INDEX deployment_tasks_node_id_idx (node_id, task_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
CREATE TABLE IF NOT EXISTS deployment_tasks_descriptors (
    task_descriptor_id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
    base_url VARCHAR(255) NOT NULL DEFAULT '',
    user_params TEXT,
    kovo_params TEXT,
    package_id INT NOT NULL DEFAULT -1,
    creation_time BIGINT NOT NULL DEFAULT 0,
    run_once_node_id INT NOT NULL DEFAULT -1,
    status VARCHAR(64) NOT NULL DEFAULT '',
    INDEX deployment_tasks_descriptors_package_id_idx (package_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
/* A package's bytes are the data of its rows in package_data_id order. One
   row holds at most 4 MiB (40 % of the server's packet limit). */
CREATE TABLE IF NOT EXISTS deployment_packages (
    package_id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
    path TEXT,
    eula LONGTEXT,
    logo LONGTEXT,
    package_descriptor LONGTEXT,
    name VARCHAR(255) NOT NULL DEFAULT '',
    version VARCHAR(64) NOT NULL DEFAULT '',
    monitor_rules LONGTEXT
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
CREATE TABLE IF NOT EXISTS deployment_package_data (
    package_data_id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
    package_id INT NOT NULL,
    data LONGBLOB,
    INDEX deployment_package_data_package_id_idx (package_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
CREATE TABLE IF NOT EXISTS deployment_apps (
    app_id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
    base_url VARCHAR(255) NOT NULL DEFAULT '',
    user_app_name VARCHAR(255) NOT NULL DEFAULT '',
    is_defined INT NOT NULL DEFAULT 0,
    application_pool VARCHAR(255),
    INDEX deployment_apps_base_url_idx (base_url)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
/* One binding per application, node and virtual host: the upsert of a
   binding relies on the unique key. */
CREATE TABLE IF NOT EXISTS deployment_apps_vhosts_status (
    app_id INT NOT NULL,
    node_id INT NOT NULL,
    vhost_id INT NOT NULL,
    status VARCHAR(32),
    last_updated INT,
    last_message TEXT,
    UNIQUE KEY deployment_apps_vhosts_status_idx (app_id, node_id, vhost_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
CREATE TABLE IF NOT EXISTS deployment_apps_versions (
    app_version_id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
    app_id INT NOT NULL,
    task_descriptor_id INT NOT NULL DEFAULT -1,
    health_check_path TEXT,
    last_used BIGINT NOT NULL DEFAULT 0,
    creation_time BIGINT NOT NULL DEFAULT 0,
    is_stable INT NOT NULL DEFAULT 0,
    INDEX deployment_apps_versions_app_id_idx (app_id),
    INDEX deployment_apps_versions_task_descriptor_id_idx (task_descriptor_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
CREATE TABLE IF NOT EXISTS deployment_app_status (
    app_status_id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
    app_version_id INT NOT NULL,
    status VARCHAR(64) NOT NULL DEFAULT '',
    node_id INT NOT NULL DEFAULT -1,
    install_path TEXT,
    last_message TEXT,
    last_updated BIGINT NOT NULL DEFAULT 0,
    health_status VARCHAR(64) NOT NULL DEFAULT '',
    health_message TEXT,
    next_status INT NOT NULL DEFAULT -1,
    INDEX deployment_app_status_app_version_id_idx (app_version_id),
    INDEX deployment_app_status_node_id_idx (node_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
CREATE TABLE IF NOT EXISTS deployment_libs (
    lib_id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
    is_defined INT NOT NULL DEFAULT 0
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
CREATE TABLE IF NOT EXISTS deployment_libs_versions (
    lib_version_id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
    lib_id INT NOT NULL,
    task_descriptor_id INT NOT NULL DEFAULT -1,
    creation_time BIGINT NOT NULL DEFAULT 0,
    is_default INT NOT NULL DEFAULT 0,
    INDEX deployment_libs_versions_task_descriptor_id_idx (task_descriptor_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
CREATE TABLE IF NOT EXISTS deployment_libs_status (
    lib_status_id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
    lib_version_id INT NOT NULL,
    status VARCHAR(64) NOT NULL DEFAULT '',
    node_id INT NOT NULL DEFAULT -1,
    last_message TEXT,
    last_updated BIGINT NOT NULL DEFAULT 0,
    install_path TEXT,
    INDEX deployment_libs_status_node_id_idx (node_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
CREATE TABLE IF NOT EXISTS deployment_plugins (
    plugin_id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
    unique_plugin_id VARCHAR(255) NOT NULL DEFAULT ''
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
CREATE TABLE IF NOT EXISTS deployment_plugins_versions (
    plugin_version_id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
    plugin_id INT NOT NULL,
    task_descriptor_id INT NOT NULL DEFAULT -1,
    type_route INT NOT NULL DEFAULT 0,
    type_oxlen INT NOT NULL DEFAULT 0,
    type_ks_ui INT NOT NULL DEFAULT 0,
    creation_time BIGINT NOT NULL DEFAULT 0,
    last_used BIGINT NOT NULL DEFAULT 0,
    INDEX deployment_plugins_versions_task_descriptor_id_idx (task_descriptor_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
CREATE TABLE IF NOT EXISTS deployment_plugins_status (
    plugin_status_id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
    plugin_version_id INT NOT NULL,
    status VARCHAR(64) NOT NULL DEFAULT '',
    node_id INT NOT NULL DEFAULT -1,
    install_path TEXT,
    last_message TEXT,
    last_updated BIGINT NOT NULL DEFAULT 0,
    next_status INT NOT NULL DEFAULT -1,
    INDEX deployment_plugins_status_node_id_idx (node_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
/* Each node's deployment daemon keeps its one row fresh. */
CREATE TABLE IF NOT EXISTS deployment_nodes_status (
    node_id INT NOT NULL PRIMARY KEY,
    status VARCHAR(64) NOT NULL DEFAULT '',
    last_updated BIGINT NOT NULL DEFAULT 0
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
/* Package downloads: rows are written by the management GUI. Status 0 not
   started, 1 downloading, 2 failed, 3 finished. sha256: the hex digest the
   file must have before it may be deployed, or NULL for none. */
CREATE TABLE IF NOT EXISTS deployment_downloads (
    id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
    url TEXT NOT NULL,
    path TEXT,
    status INT NOT NULL DEFAULT 0,
    message TEXT,
    total BIGINT NOT NULL DEFAULT 0,
    downloaded BIGINT NOT NULL DEFAULT 0,
    start_time BIGINT NOT NULL DEFAULT 0,
    sha256 VARCHAR(64) DEFAULT NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
CREATE TABLE IF NOT EXISTS deployment_sequencer (
    name VARCHAR(64) NOT NULL PRIMARY KEY,
    value BIGINT NOT NULL DEFAULT 0
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
/* The web server's virtual hosts as the deployment records name them, only
   read by the system. */
CREATE TABLE IF NOT EXISTS deployment_vhosts (
    vhost_id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
    name VARCHAR(255) NOT NULL DEFAULT ''
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
