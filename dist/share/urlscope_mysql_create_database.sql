-- The per-URL statistics of apd's URL Scope writer in a cluster's schema.
-- The unique keys are what INSERT ... ON DUPLICATE KEY UPDATE, INSERT IGNORE
-- and the dictionary's duplicate rule between nodes rely on.

CREATE TABLE IF NOT EXISTS urlscope_resources_dictionary (
    id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
    resource_hash BINARY(20) NOT NULL,
    resource_string TEXT NOT NULL,
    resource_string_example TEXT NOT NULL,
    app_id INT NOT NULL DEFAULT -1,
    resource_type INT NOT NULL DEFAULT 1,
    UNIQUE KEY URLSCOPE_RESOURCE_KEY (resource_hash, app_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS urlscope_requests_daily (
    id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
    resource_id BIGINT NOT NULL,
    from_time BIGINT NOT NULL,
    until_time BIGINT NOT NULL,
    samples INT NOT NULL DEFAULT 0,
    min_time BIGINT NOT NULL DEFAULT 0,
    max_time BIGINT NOT NULL DEFAULT 0,
    avg_time BIGINT NOT NULL DEFAULT 0,
    max_memory BIGINT NOT NULL DEFAULT 0,
    avg_memory BIGINT NOT NULL DEFAULT 0,
    app_id INT NOT NULL DEFAULT -1,
    node_id INT NOT NULL DEFAULT 0,
    UNIQUE KEY URLSCOPE_REQUESTS_DAILY_KEY (resource_id, from_time, until_time, node_id),
    INDEX URLSCOPE_REQUESTS_DAILY_TIME_IDX (from_time)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS urlscope_requests_weekly (
    id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
    resource_id BIGINT NOT NULL,
    from_time BIGINT NOT NULL,
    until_time BIGINT NOT NULL,
    samples INT NOT NULL DEFAULT 0,
    min_time BIGINT NOT NULL DEFAULT 0,
    max_time BIGINT NOT NULL DEFAULT 0,
    avg_time BIGINT NOT NULL DEFAULT 0,
    max_memory BIGINT NOT NULL DEFAULT 0,
    avg_memory BIGINT NOT NULL DEFAULT 0,
    app_id INT NOT NULL DEFAULT -1,
    node_id INT NOT NULL DEFAULT 0,
    UNIQUE KEY URLSCOPE_REQUESTS_WEEKLY_KEY (resource_id, from_time, until_time, node_id),
    INDEX URLSCOPE_REQUESTS_WEEKLY_TIME_IDX (from_time)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS urlscope_requests_monthly (
    id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
    resource_id BIGINT NOT NULL,
    from_time BIGINT NOT NULL,
    until_time BIGINT NOT NULL,
    samples INT NOT NULL DEFAULT 0,
    min_time BIGINT NOT NULL DEFAULT 0,
    max_time BIGINT NOT NULL DEFAULT 0,
    avg_time BIGINT NOT NULL DEFAULT 0,
    max_memory BIGINT NOT NULL DEFAULT 0,
    avg_memory BIGINT NOT NULL DEFAULT 0,
    app_id INT NOT NULL DEFAULT -1,
    node_id INT NOT NULL DEFAULT 0,
    UNIQUE KEY URLSCOPE_REQUESTS_MONTHLY_KEY (resource_id, from_time, until_time, node_id),
    INDEX URLSCOPE_REQUESTS_MONTHLY_TIME_IDX (from_time)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS urlscope_oxlen_requests (
    oxlen_request_id BIGINT NOT NULL,
    oxlen_request_time BIGINT NOT NULL,
    resource_id BIGINT NOT NULL,
    time_tag BIGINT NOT NULL DEFAULT 0,
    UNIQUE KEY URLSCOPE_OXLEN_KEY (oxlen_request_id, resource_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
