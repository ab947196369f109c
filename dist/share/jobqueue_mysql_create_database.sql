-- The job queue tables of a cluster's MySQL schema, made once per cluster
-- before the job daemons start. schema_properties is shared with the monitor
-- and the GUI, so each names its own version.
CREATE TABLE IF NOT EXISTS schema_properties (
    property VARCHAR(64) NOT NULL PRIMARY KEY,
    property_value VARCHAR(255)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
INSERT INTO schema_properties (property, property_value) VALUES ('JOBQUEUE_SCHEMA_VERSION', '2.0.0');

CREATE TABLE jobqueue_queue (
    id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
    name VARCHAR(255) NOT NULL,
    status INT NOT NULL DEFAULT 1,
    queue_priority INT NOT NULL DEFAULT 2,
    max_http_jobs INT NOT NULL DEFAULT 12,
    max_wait_time DOUBLE NOT NULL DEFAULT 10,
    http_connection_timeout INT NOT NULL DEFAULT 30,
    http_job_timeout INT NOT NULL DEFAULT 120,
    http_job_retry_count INT NOT NULL DEFAULT 10,
    http_job_retry_timeout INT NOT NULL DEFAULT 1,
    cli_job_timeout INT NOT NULL DEFAULT 3600,
    UNIQUE KEY UQ_JOBQUEUE_QUEUE_NAME (name)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
INSERT INTO jobqueue_queue (id, name) VALUES (1, 'default');

CREATE TABLE jobqueue_queue_stats (
    queue_id BIGINT NOT NULL PRIMARY KEY,
    total_added_jobs BIGINT NOT NULL DEFAULT 0,
    total_served_jobs BIGINT NOT NULL DEFAULT 0
) ENGINE=InnoDB;
INSERT INTO jobqueue_queue_stats (queue_id) VALUES (1);

CREATE TABLE jobqueue_application (
    id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
    name VARCHAR(255) NOT NULL,
    UNIQUE KEY UQ_JOBQUEUE_APPLICATION_NAME (name)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE jobqueue_schedule (
    id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
    status INT NOT NULL DEFAULT 0,
    queue_id BIGINT NOT NULL DEFAULT 1,
    application_id BIGINT NOT NULL DEFAULT 0,
    type INT NOT NULL DEFAULT 0,
    priority INT NOT NULL DEFAULT 2,
    persistent INT NOT NULL DEFAULT 0,
    timeout BIGINT NOT NULL DEFAULT 0,
    schedule VARCHAR(255),
    name VARCHAR(255),
    script TEXT,
    vars MEDIUMTEXT,
    http_headers TEXT,
    options TEXT
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE jobqueue_job (
    id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
    type INT NOT NULL DEFAULT 0,
    status INT NOT NULL DEFAULT 0,
    priority INT NOT NULL DEFAULT 2,
    name VARCHAR(255),
    predecessor BIGINT NOT NULL DEFAULT 0,
    persistent INT NOT NULL DEFAULT 0,
    timeout BIGINT NOT NULL DEFAULT 0,
    schedule_id BIGINT NOT NULL DEFAULT 0,
    schedule_time DATETIME NULL,
    script TEXT,
    vars MEDIUMTEXT,
    http_headers TEXT,
    queue_id BIGINT NOT NULL DEFAULT 1,
    application_id BIGINT NOT NULL DEFAULT 0,
    node_id INT NOT NULL DEFAULT 0,
    creation_time DATETIME NULL,
    start_time DATETIME NULL,
    end_time DATETIME NULL,
    data_size DOUBLE NOT NULL DEFAULT 0,
    options TEXT,
    output MEDIUMTEXT,
    error MEDIUMTEXT,
    has_successors INT NOT NULL DEFAULT 0,
    progress INT NULL,
    progress_message TEXT,
    KEY IDX_JOBQUEUE_NEXT_JOB (queue_id, status, priority),
    KEY IDX_JOBQUEUE_PREDECESSOR (predecessor),
    KEY IDX_JOBQUEUE_SCHEDULE (schedule_id, status),
    KEY IDX_JOBQUEUE_STATUS_TIME (status, schedule_time)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE jobqueue_job_retries (
    id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
    job_id BIGINT NOT NULL,
    creation_time DATETIME NULL,
    schedule_time DATETIME NULL,
    start_time DATETIME NULL,
    end_time DATETIME NULL,
    status INT NOT NULL DEFAULT 10,
    KEY IDX_JOBQUEUE_RETRIES_JOB (job_id)
) ENGINE=InnoDB;

CREATE TABLE jobqueue_nodes_status (
    node_id INT NOT NULL PRIMARY KEY,
    last_updated DATETIME NULL
) ENGINE=InnoDB;

-- Job queue insights: in a cluster the statistics tables share the schema.
CREATE TABLE jobqueue_executions_stats_daily (
    id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
    entry_type_id INT NOT NULL,
    app_id INT NOT NULL,
    queue_id INT NOT NULL,
    counter_value FLOAT NOT NULL DEFAULT 0,
    from_time BIGINT NOT NULL,
    until_time BIGINT NOT NULL,
    samples BIGINT NOT NULL DEFAULT 0,
    job_type INT NOT NULL DEFAULT 0,
    KEY IDX_JQ_STATS_DAILY_TIME (from_time, entry_type_id)
) ENGINE=InnoDB;

CREATE TABLE jobqueue_executions_stats_weekly (
    id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
    entry_type_id INT NOT NULL,
    app_id INT NOT NULL,
    queue_id INT NOT NULL,
    counter_value FLOAT NOT NULL DEFAULT 0,
    from_time BIGINT NOT NULL,
    until_time BIGINT NOT NULL,
    samples BIGINT NOT NULL DEFAULT 0,
    job_type INT NOT NULL DEFAULT 0,
    KEY IDX_JQ_STATS_WEEKLY_TIME (from_time, entry_type_id)
) ENGINE=InnoDB;

CREATE TABLE jobqueue_executions_stats_monthly (
    id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
    entry_type_id INT NOT NULL,
    app_id INT NOT NULL,
    queue_id INT NOT NULL,
    counter_value FLOAT NOT NULL DEFAULT 0,
    from_time BIGINT NOT NULL,
    until_time BIGINT NOT NULL,
    samples BIGINT NOT NULL DEFAULT 0,
    job_type INT NOT NULL DEFAULT 0,
    KEY IDX_JQ_STATS_MONTHLY_TIME (from_time, entry_type_id)
) ENGINE=InnoDB;

CREATE TABLE jobqueue_executions_first_jobs (
    id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
    first_time_updated BIGINT NOT NULL DEFAULT 0,
    app_id INT NOT NULL,
    UNIQUE KEY UQ_JQ_FIRST_JOBS_APP (app_id)
) ENGINE=InnoDB;
