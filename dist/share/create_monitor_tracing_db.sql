CREATE TABLE IF NOT EXISTS `trace_files` (`id` INTEGER NOT NULL UNIQUE PRIMARY KEY AUTOINCREMENT, `trace_id` VARCHAR NOT NULL, `filepath` VARCHAR NOT NULL, `host` VARCHAR, `originating_url` VARCHAR, `final_url` VARCHAR NOT NULL, `trace_size` INTEGER NOT NULL, `reason` INTEGER NOT NULL, `trace_time` INTEGER NOT NULL, `node_id` INTEGER, `app_id` INTEGER NOT NULL, `trace_type` INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS tracing_properties (name VARCHAR(100) NOT NULL PRIMARY KEY, value VARCHAR(1024) UNIQUE);
INSERT OR IGNORE INTO tracing_properties (name, value) VALUES ('version', '2019.0.0');
CREATE INDEX IF NOT EXISTS TRACE_FILES_IDX1 on `trace_files` (`app_id`);
CREATE INDEX IF NOT EXISTS TRACE_FILES_IDX1_PATH on `trace_files` (`filepath`);
