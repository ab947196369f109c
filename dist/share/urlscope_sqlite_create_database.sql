/* The per-URL statistics (apd's URL Scope writer): one dictionary entry per
   request key and application, one row per resource, slot and node at three
   resolutions, and the stored toolbar requests of each resource. The unique
   keys are what the writer's REPLACE INTO and INSERT OR IGNORE rely on. */
CREATE TABLE IF NOT EXISTS urlscope_resources_dictionary (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    resource_hash BLOB NOT NULL,
    resource_string TEXT NOT NULL,
    resource_string_example TEXT NOT NULL DEFAULT '',
    app_id INTEGER NOT NULL DEFAULT -1,
    resource_type INTEGER NOT NULL DEFAULT 1,
    UNIQUE (resource_hash, app_id)
);
CREATE TABLE IF NOT EXISTS urlscope_requests_daily (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    resource_id INTEGER NOT NULL,
    from_time INTEGER NOT NULL,
    until_time INTEGER NOT NULL,
    samples INTEGER NOT NULL DEFAULT 0,
    min_time INTEGER NOT NULL DEFAULT 0,
    max_time INTEGER NOT NULL DEFAULT 0,
    avg_time INTEGER NOT NULL DEFAULT 0,
    max_memory INTEGER NOT NULL DEFAULT 0,
    avg_memory INTEGER NOT NULL DEFAULT 0,
    app_id INTEGER NOT NULL DEFAULT -1,
    node_id INTEGER NOT NULL DEFAULT 0,
    UNIQUE (resource_id, from_time, until_time, node_id)
);
CREATE INDEX IF NOT EXISTS IDX_URLSCOPE_DAILY_TIME ON urlscope_requests_daily (from_time);
CREATE TABLE IF NOT EXISTS urlscope_requests_weekly (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    resource_id INTEGER NOT NULL,
    from_time INTEGER NOT NULL,
    until_time INTEGER NOT NULL,
    samples INTEGER NOT NULL DEFAULT 0,
    min_time INTEGER NOT NULL DEFAULT 0,
    max_time INTEGER NOT NULL DEFAULT 0,
    avg_time INTEGER NOT NULL DEFAULT 0,
    max_memory INTEGER NOT NULL DEFAULT 0,
    avg_memory INTEGER NOT NULL DEFAULT 0,
    app_id INTEGER NOT NULL DEFAULT -1,
    node_id INTEGER NOT NULL DEFAULT 0,
    UNIQUE (resource_id, from_time, until_time, node_id)
);
CREATE INDEX IF NOT EXISTS IDX_URLSCOPE_WEEKLY_TIME ON urlscope_requests_weekly (from_time);
CREATE TABLE IF NOT EXISTS urlscope_requests_monthly (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    resource_id INTEGER NOT NULL,
    from_time INTEGER NOT NULL,
    until_time INTEGER NOT NULL,
    samples INTEGER NOT NULL DEFAULT 0,
    min_time INTEGER NOT NULL DEFAULT 0,
    max_time INTEGER NOT NULL DEFAULT 0,
    avg_time INTEGER NOT NULL DEFAULT 0,
    max_memory INTEGER NOT NULL DEFAULT 0,
    avg_memory INTEGER NOT NULL DEFAULT 0,
    app_id INTEGER NOT NULL DEFAULT -1,
    node_id INTEGER NOT NULL DEFAULT 0,
    UNIQUE (resource_id, from_time, until_time, node_id)
);
CREATE INDEX IF NOT EXISTS IDX_URLSCOPE_MONTHLY_TIME ON urlscope_requests_monthly (from_time);
CREATE TABLE IF NOT EXISTS urlscope_oxlen_requests (
    oxlen_request_id INTEGER NOT NULL,
    oxlen_request_time INTEGER NOT NULL,
    resource_id INTEGER NOT NULL,
    time_tag INTEGER NOT NULL DEFAULT 0,
    UNIQUE (oxlen_request_id, resource_id)
);
