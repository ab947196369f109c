-- The monitor and tracing tables of a cluster's MySQL schema, with the schema
-- version the event daemon checks. Run once per cluster, into the schema every
-- node joins; schema_properties is shared with the job queue and the GUI.
CREATE TABLE IF NOT EXISTS schema_properties (property VARCHAR(64) NOT NULL PRIMARY KEY, property_value VARCHAR(255));
INSERT INTO schema_properties (property, property_value) VALUES ('MONITOR_SCHEMA_VERSION', '9.2.0');
CREATE TABLE backtraces (id INT NOT NULL PRIMARY KEY AUTO_INCREMENT, event_id INT NOT NULL, depth INT NOT NULL DEFAULT 0,
    class_name TEXT, object_name TEXT, function_name TEXT, static_call INT NOT NULL, source_file TEXT, line INT NOT NULL DEFAULT 0,
    KEY BACKTRACES_EVENT_ID_IDX (event_id));
CREATE TABLE event_attribute_types (id INT NOT NULL PRIMARY KEY AUTO_INCREMENT, type_name TEXT NOT NULL);
CREATE TABLE event_attributes (id INT NOT NULL PRIMARY KEY AUTO_INCREMENT, event_id INT NOT NULL, attribute_id INT NOT NULL,
    value_str MEDIUMBLOB, KEY EVENT_ATTRIBUTES_EVENT_ID_IDX (event_id));
CREATE TABLE event_types (id INT NOT NULL PRIMARY KEY AUTO_INCREMENT, type_name TEXT NOT NULL);
CREATE TABLE events (event_id INT NOT NULL PRIMARY KEY AUTO_INCREMENT, issue_id INT NOT NULL, request_id INT NOT NULL,
    script_id INT NOT NULL, event_type INT NOT NULL, severity INT NOT NULL, agg_key VARCHAR(32) NOT NULL, repeats INT NOT NULL,
    first_timestamp BIGINT NOT NULL, last_timestamp BIGINT NOT NULL, agg_hint TEXT, extra_data TEXT,
    tracer_event_num INT NOT NULL DEFAULT -1, tracer_dump_file TEXT, node_id INT, cluster_issue_id INT NOT NULL,
    app_id INT NOT NULL DEFAULT -1,
    KEY EVENT_FIRST_TIMESTAMP_IDX (first_timestamp), KEY EVENT_LAST_TIMESTAMP_IDX (last_timestamp),
    KEY EVENTS_ISSUE_ID_IDX (issue_id), KEY EVENTS_REQUEST_ID (request_id),
    KEY EVENTS_CLUSTER_ISSUE_ID_NODE_LAST_IDX (cluster_issue_id, node_id, last_timestamp),
    KEY EVENTS_APP_ID_IDX (app_id), KEY EVENTS_STATS_IDX (node_id, last_timestamp), KEY EVENTS_AGG_KEY_IDX (agg_key));
CREATE TABLE cluster_issues (id INT NOT NULL PRIMARY KEY AUTO_INCREMENT, agg_key VARCHAR(32) NOT NULL UNIQUE);
CREATE TABLE func_args (id INT NOT NULL PRIMARY KEY AUTO_INCREMENT, event_id INT NOT NULL, argno INT NOT NULL, argvalue MEDIUMBLOB,
    KEY FUNCARGS_EVENT_ID_IDX (event_id));
CREATE TABLE request_components (id INT NOT NULL PRIMARY KEY AUTO_INCREMENT, cluster_issue_id INT NOT NULL,
    comp_name VARCHAR(128) NOT NULL, comp_value VARCHAR(128), unique_hash VARBINARY(20) NOT NULL,
    UNIQUE KEY IDX_MONITOR_ROUTE_HASH (unique_hash), KEY REQUEST_COMPONENTS_IDX (comp_value),
    KEY REQUEST_COMPONENTS_IDX2 (cluster_issue_id));
CREATE TABLE requests (id INT NOT NULL PRIMARY KEY AUTO_INCREMENT, host INT NOT NULL, https INT DEFAULT NULL, full_url TEXT,
    `get` MEDIUMTEXT, post MEDIUMTEXT, cookie TEXT, var_server MEDIUMTEXT, session MEDIUMTEXT, uri TEXT, raw_post_data MEDIUMTEXT,
    files TEXT, env MEDIUMTEXT, php_version VARCHAR(32), KEY REQUEST_PHP_VERSION_IDX (php_version));
CREATE TABLE scripts (id INT NOT NULL PRIMARY KEY AUTO_INCREMENT, script_name TEXT);
CREATE TABLE vhosts (id INT NOT NULL PRIMARY KEY AUTO_INCREMENT, vhost_name TEXT NOT NULL);
CREATE TABLE matched_rules (event_id INT NOT NULL PRIMARY KEY, id INT NOT NULL, rule_name TEXT, rule_description TEXT);
CREATE TABLE event_tags (event_id INT NOT NULL PRIMARY KEY, tag TEXT);
CREATE TABLE events_jobs (event_id INT NOT NULL PRIMARY KEY, job_id INT, KEY EVENTS_JOBS_IDX (job_id));
CREATE TABLE event_actions (event_id INT NOT NULL PRIMARY KEY, url VARCHAR(256) DEFAULT NULL, email VARCHAR(128) DEFAULT NULL);
CREATE TABLE issues (id INT NOT NULL PRIMARY KEY AUTO_INCREMENT, agg_key VARCHAR(32) NOT NULL, node_id INT, rule_name TEXT NOT NULL,
    event_type INT NOT NULL, severity INT NOT NULL, repeats INT NOT NULL, first_timestamp BIGINT NOT NULL,
    last_timestamp BIGINT NOT NULL, agg_hint TEXT, full_url TEXT NOT NULL, function_name TEXT, file_name TEXT, line INT,
    events_per_hour INT NOT NULL DEFAULT 0, status INT NOT NULL, cluster_issue_id INT NOT NULL,
    KEY RULE_NAME_IDX (rule_name(64)), KEY EVENT_TYPE_IDX (event_type), KEY ISSUES_NODE_ID_STATUS_IDX (node_id, status),
    KEY ISSUES_CLUSTER_ISSUE_ID_SEVERITY_IDX (cluster_issue_id, severity), KEY ISSUES_AGG_KEY_IDX (agg_key));
CREATE TABLE request_uid_to_event_id (request_id_str VARCHAR(64), request_id INT, event_id INT, last_updated BIGINT,
    KEY REQUEST_UID_TO_EVENT_ID_IDX1 (request_id_str), KEY REQUEST_UID_TO_EVENT_ID_IDX2 (request_id),
    KEY REQUEST_UID_TO_EVENT_ID_IDX3 (last_updated));
CREATE TABLE trace_files (id INT NOT NULL PRIMARY KEY AUTO_INCREMENT, trace_id VARCHAR(255) NOT NULL, filepath VARCHAR(1024) NOT NULL,
    host VARCHAR(255), originating_url TEXT, final_url TEXT NOT NULL, trace_size INT NOT NULL, reason INT NOT NULL,
    trace_time INT NOT NULL, node_id INT, app_id INT NOT NULL, trace_type INT NOT NULL DEFAULT 0,
    KEY TRACE_FILES_IDX1 (app_id), KEY TRACE_FILES_IDX1_PATH (filepath(255)));
CREATE TABLE tracing_properties (name VARCHAR(100) NOT NULL PRIMARY KEY, value VARCHAR(1024));
INSERT INTO tracing_properties (name, value) VALUES ('version', '2019.0.0');
