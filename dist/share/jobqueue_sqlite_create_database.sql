/* The job queue database of a single server (jobqueue.db). The job daemon
   runs this script at every start over the existing file: every statement
   either changes nothing or fails with a "UNIQUE" error, which it accepts. */
CREATE TABLE IF NOT EXISTS version (
    key TEXT PRIMARY KEY NOT NULL,
    version TEXT
);
INSERT INTO version (key, version) VALUES ('SCHEMA_VERSION', '2.0.0');

CREATE TABLE IF NOT EXISTS jobqueue_queue (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL UNIQUE,
    status INTEGER NOT NULL DEFAULT 1,
    queue_priority INTEGER NOT NULL DEFAULT 2,
    max_http_jobs INTEGER NOT NULL DEFAULT 12,
    max_wait_time REAL NOT NULL DEFAULT 10,
    http_connection_timeout INTEGER NOT NULL DEFAULT 30,
    http_job_timeout INTEGER NOT NULL DEFAULT 120,
    http_job_retry_count INTEGER NOT NULL DEFAULT 10,
    http_job_retry_timeout INTEGER NOT NULL DEFAULT 1,
    cli_job_timeout INTEGER NOT NULL DEFAULT 3600
);
/* Queue 1 is the default queue. */
INSERT INTO jobqueue_queue (id, name) VALUES (1, 'default');

CREATE TABLE IF NOT EXISTS jobqueue_queue_stats (
    queue_id INTEGER PRIMARY KEY NOT NULL,
    total_added_jobs INTEGER NOT NULL DEFAULT 0,
    total_served_jobs INTEGER NOT NULL DEFAULT 0
);
/* Every queue has its counter row, also queues created since the last start. */
INSERT OR IGNORE INTO jobqueue_queue_stats (queue_id) SELECT id FROM jobqueue_queue;

CREATE TABLE IF NOT EXISTS jobqueue_application (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL UNIQUE
);

CREATE TABLE IF NOT EXISTS jobqueue_schedule (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    status INTEGER NOT NULL DEFAULT 0,
    queue_id INTEGER NOT NULL DEFAULT 1,
    application_id INTEGER NOT NULL DEFAULT 0,
    type INTEGER NOT NULL DEFAULT 0,
    priority INTEGER NOT NULL DEFAULT 2,
    persistent INTEGER NOT NULL DEFAULT 0,
    timeout INTEGER NOT NULL DEFAULT 0,
    schedule TEXT,
    name TEXT,
    script TEXT,
    vars TEXT,
    http_headers TEXT,
    options TEXT
);

CREATE TABLE IF NOT EXISTS jobqueue_job (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    type INTEGER NOT NULL DEFAULT 0,
    status INTEGER NOT NULL DEFAULT 0,
    priority INTEGER NOT NULL DEFAULT 2,
    name TEXT,
    predecessor INTEGER NOT NULL DEFAULT 0,
    persistent INTEGER NOT NULL DEFAULT 0,
    timeout INTEGER NOT NULL DEFAULT 0,
    schedule_id INTEGER NOT NULL DEFAULT 0,
    schedule_time DATETIME,
    script TEXT,
    vars TEXT,
    http_headers TEXT,
    queue_id INTEGER NOT NULL DEFAULT 1,
    application_id INTEGER NOT NULL DEFAULT 0,
    node_id INTEGER NOT NULL DEFAULT 0,
    creation_time DATETIME,
    start_time DATETIME,
    end_time DATETIME,
    data_size REAL NOT NULL DEFAULT 0,
    options TEXT,
    output TEXT,
    error TEXT,
    has_successors INTEGER NOT NULL DEFAULT 0,
    progress INTEGER,
    progress_message TEXT
);
/* The scheduler's picks, the successor walks, a rule's jobs and the due scheduled jobs. */
CREATE INDEX IF NOT EXISTS IDX_JOBQUEUE_NEXT_JOB ON jobqueue_job (queue_id, status, priority);
CREATE INDEX IF NOT EXISTS IDX_JOBQUEUE_PREDECESSOR ON jobqueue_job (predecessor);
CREATE INDEX IF NOT EXISTS IDX_JOBQUEUE_SCHEDULE ON jobqueue_job (schedule_id, status);
CREATE INDEX IF NOT EXISTS IDX_JOBQUEUE_STATUS_TIME ON jobqueue_job (status, schedule_time);

CREATE TABLE IF NOT EXISTS jobqueue_job_retries (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    job_id INTEGER NOT NULL,
    creation_time DATETIME,
    schedule_time DATETIME,
    start_time DATETIME,
    end_time DATETIME,
    status INTEGER NOT NULL DEFAULT 10
);
CREATE INDEX IF NOT EXISTS IDX_JOBQUEUE_RETRIES_JOB ON jobqueue_job_retries (job_id);
