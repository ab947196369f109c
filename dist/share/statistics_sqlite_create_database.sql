/* Job queue insights (statistics.db): figures of the finished jobs per
   application, queue and job kind at three resolutions (the statistics
   interval, 60 and 1440 intervals), each application's first job time, and
   the latest-update mark of the statistics thread in schema_properties. */
CREATE TABLE IF NOT EXISTS jobqueue_executions_stats_daily (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    entry_type_id INTEGER NOT NULL,
    app_id INTEGER NOT NULL,
    queue_id INTEGER NOT NULL,
    counter_value REAL NOT NULL DEFAULT 0,
    from_time INTEGER NOT NULL,
    until_time INTEGER NOT NULL,
    samples INTEGER NOT NULL DEFAULT 0,
    job_type INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS IDX_JQ_STATS_DAILY_TIME ON jobqueue_executions_stats_daily (from_time, entry_type_id);
CREATE TABLE IF NOT EXISTS jobqueue_executions_stats_weekly (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    entry_type_id INTEGER NOT NULL,
    app_id INTEGER NOT NULL,
    queue_id INTEGER NOT NULL,
    counter_value REAL NOT NULL DEFAULT 0,
    from_time INTEGER NOT NULL,
    until_time INTEGER NOT NULL,
    samples INTEGER NOT NULL DEFAULT 0,
    job_type INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS IDX_JQ_STATS_WEEKLY_TIME ON jobqueue_executions_stats_weekly (from_time, entry_type_id);
CREATE TABLE IF NOT EXISTS jobqueue_executions_stats_monthly (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    entry_type_id INTEGER NOT NULL,
    app_id INTEGER NOT NULL,
    queue_id INTEGER NOT NULL,
    counter_value REAL NOT NULL DEFAULT 0,
    from_time INTEGER NOT NULL,
    until_time INTEGER NOT NULL,
    samples INTEGER NOT NULL DEFAULT 0,
    job_type INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS IDX_JQ_STATS_MONTHLY_TIME ON jobqueue_executions_stats_monthly (from_time, entry_type_id);
CREATE TABLE IF NOT EXISTS jobqueue_executions_first_jobs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    first_time_updated INTEGER NOT NULL DEFAULT 0,
    app_id INTEGER NOT NULL UNIQUE
);
CREATE TABLE IF NOT EXISTS schema_properties (
    name TEXT PRIMARY KEY NOT NULL,
    value TEXT
);
/* Statistics of the node's components (apd's statistics writer): one row per
   entry type, sub-type, node, application, namespace and slot, at the three
   resolutions of the statistics intervals. The writer finds a slot's rows by
   from_time and node_id. */
CREATE TABLE IF NOT EXISTS stats_daily (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    entry_type_id INTEGER NOT NULL,
    entry_sub_type_id INTEGER NOT NULL DEFAULT -1,
    app_id INTEGER NOT NULL DEFAULT -1,
    node_id INTEGER NOT NULL DEFAULT 0,
    counter_value REAL NOT NULL DEFAULT 0,
    from_time INTEGER NOT NULL,
    until_time INTEGER NOT NULL,
    user_module TEXT,
    namespace TEXT,
    samples INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS IDX_STATS_DAILY_TIME ON stats_daily (from_time, node_id);
CREATE TABLE IF NOT EXISTS stats_weekly (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    entry_type_id INTEGER NOT NULL,
    entry_sub_type_id INTEGER NOT NULL DEFAULT -1,
    app_id INTEGER NOT NULL DEFAULT -1,
    node_id INTEGER NOT NULL DEFAULT 0,
    counter_value REAL NOT NULL DEFAULT 0,
    from_time INTEGER NOT NULL,
    until_time INTEGER NOT NULL,
    user_module TEXT,
    namespace TEXT,
    samples INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS IDX_STATS_WEEKLY_TIME ON stats_weekly (from_time, node_id);
CREATE TABLE IF NOT EXISTS stats_monthly (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    entry_type_id INTEGER NOT NULL,
    entry_sub_type_id INTEGER NOT NULL DEFAULT -1,
    app_id INTEGER NOT NULL DEFAULT -1,
    node_id INTEGER NOT NULL DEFAULT 0,
    counter_value REAL NOT NULL DEFAULT 0,
    from_time INTEGER NOT NULL,
    until_time INTEGER NOT NULL,
    user_module TEXT,
    namespace TEXT,
    samples INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS IDX_STATS_MONTHLY_TIME ON stats_monthly (from_time, node_id);
/* The user-agent dictionaries; their rows come with stats_sqlite_fixtures.sql.
   A row named Other is its dictionary's fallback. */
CREATE TABLE IF NOT EXISTS stats_browsers_dictionary (
    id INTEGER PRIMARY KEY,
    name TEXT NOT NULL,
    version TEXT NOT NULL DEFAULT '',
    user_agent_string TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS stats_os_dictionary (
    id INTEGER PRIMARY KEY,
    name TEXT NOT NULL,
    version TEXT NOT NULL DEFAULT '',
    user_agent_string TEXT NOT NULL DEFAULT '',
    mobile INTEGER NOT NULL DEFAULT 0
);
