-- The statistics tables of apd's statistics writer in a cluster's schema:
-- one row per entry type, sub-type, node, application, namespace and slot.

CREATE TABLE IF NOT EXISTS stats_daily (
    id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
    entry_type_id INT NOT NULL,
    entry_sub_type_id INT NOT NULL DEFAULT -1,
    app_id INT NOT NULL DEFAULT -1,
    node_id INT NOT NULL DEFAULT 0,
    counter_value DOUBLE NOT NULL DEFAULT 0,
    from_time INT NOT NULL,
    until_time INT NOT NULL,
    user_module TEXT,
    namespace TEXT,
    samples INT NOT NULL DEFAULT 0,
    INDEX STATS_DAILY_TIME_IDX (from_time, node_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS stats_weekly (
    id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
    entry_type_id INT NOT NULL,
    entry_sub_type_id INT NOT NULL DEFAULT -1,
    app_id INT NOT NULL DEFAULT -1,
    node_id INT NOT NULL DEFAULT 0,
    counter_value DOUBLE NOT NULL DEFAULT 0,
    from_time INT NOT NULL,
    until_time INT NOT NULL,
    user_module TEXT,
    namespace TEXT,
    samples INT NOT NULL DEFAULT 0,
    INDEX STATS_WEEKLY_TIME_IDX (from_time, node_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS stats_monthly (
    id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
    entry_type_id INT NOT NULL,
    entry_sub_type_id INT NOT NULL DEFAULT -1,
    app_id INT NOT NULL DEFAULT -1,
    node_id INT NOT NULL DEFAULT 0,
    counter_value DOUBLE NOT NULL DEFAULT 0,
    from_time INT NOT NULL,
    until_time INT NOT NULL,
    user_module TEXT,
    namespace TEXT,
    samples INT NOT NULL DEFAULT 0,
    INDEX STATS_MONTHLY_TIME_IDX (from_time, node_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS stats_browsers_dictionary (
    id INT NOT NULL PRIMARY KEY,
    name VARCHAR(128) NOT NULL,
    version VARCHAR(64) NOT NULL DEFAULT '',
    user_agent_string TEXT NOT NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS stats_os_dictionary (
    id INT NOT NULL PRIMARY KEY,
    name VARCHAR(128) NOT NULL,
    version VARCHAR(64) NOT NULL DEFAULT '',
    user_agent_string TEXT NOT NULL,
    mobile INT NOT NULL DEFAULT 0
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- The dictionary rows, as on a single server (stats_sqlite_fixtures.sql).
INSERT IGNORE INTO stats_browsers_dictionary (id, name, version, user_agent_string) VALUES (1, 'Other', '', '');
INSERT IGNORE INTO stats_browsers_dictionary (id, name, version, user_agent_string) VALUES (2, 'Edge', '', 'Edge?/');
INSERT IGNORE INTO stats_browsers_dictionary (id, name, version, user_agent_string) VALUES (3, 'Opera', '', 'OPR/|Opera');
INSERT IGNORE INTO stats_browsers_dictionary (id, name, version, user_agent_string) VALUES (4, 'Chrome', '', 'Chrome/|CriOS/');
INSERT IGNORE INTO stats_browsers_dictionary (id, name, version, user_agent_string) VALUES (5, 'Firefox', '', 'Firefox/|FxiOS/');
INSERT IGNORE INTO stats_browsers_dictionary (id, name, version, user_agent_string) VALUES (6, 'Safari', '', 'Safari/');
INSERT IGNORE INTO stats_browsers_dictionary (id, name, version, user_agent_string) VALUES (7, 'Internet Explorer', '', 'MSIE |Trident/');
INSERT IGNORE INTO stats_os_dictionary (id, name, version, user_agent_string, mobile) VALUES (1, 'Other', '', '', 0);
INSERT IGNORE INTO stats_os_dictionary (id, name, version, user_agent_string, mobile) VALUES (2, 'iOS', '', 'iPhone|iPad|iPod', 1);
INSERT IGNORE INTO stats_os_dictionary (id, name, version, user_agent_string, mobile) VALUES (3, 'Android', '', 'Android', 1);
INSERT IGNORE INTO stats_os_dictionary (id, name, version, user_agent_string, mobile) VALUES (4, 'Windows Phone', '', 'Windows Phone', 1);
INSERT IGNORE INTO stats_os_dictionary (id, name, version, user_agent_string, mobile) VALUES (5, 'Windows', '', 'Windows', 0);
INSERT IGNORE INTO stats_os_dictionary (id, name, version, user_agent_string, mobile) VALUES (6, 'Mac OS X', '', 'Mac OS X|Macintosh', 0);
INSERT IGNORE INTO stats_os_dictionary (id, name, version, user_agent_string, mobile) VALUES (7, 'Linux', '', 'Linux|X11', 0);
