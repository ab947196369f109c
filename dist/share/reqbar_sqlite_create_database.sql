/* The inspection toolbar's database (reqbar.db): the requests it kept with
   their URLs, SQL queries and statements, processing breakdown, log entries,
   function statistics, monitor events, super-global samples, backtraces,
   exceptions, extension data and metadata, the access tokens and the schema
   version. */
CREATE TABLE IF NOT EXISTS reqbar_requests (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    page_id VARCHAR(64) NOT NULL,
    url_id INTEGER,
    status_code INTEGER,
    method VARCHAR(8) NOT NULL,
    start_time INTEGER,
    request_time INTEGER,
    is_primary_page INTEGER,
    peak_memory_usage INTEGER,
    data_size INTEGER,
    memory_limit INTEGER,
    http_raw_post_data MEDIUMBLOB,
    raw_output MEDIUMBLOB,
    response_headers MEDIUMBLOB,
    request_headers MEDIUMBLOB
);
CREATE INDEX IF NOT EXISTS IDX_REQBAR_REQUESTS_PAGE_ID ON reqbar_requests (page_id);
CREATE INDEX IF NOT EXISTS IDX_REQBAR_REQUESTS_URL_ID ON reqbar_requests (url_id);
CREATE TABLE IF NOT EXISTS reqbar_requests_urls (
    id INTEGER PRIMARY KEY,
    url_hash TINYBLOB NOT NULL,
    url VARCHAR(2048) NOT NULL
);
CREATE UNIQUE INDEX IDX_REQBAR_REQUESTS_URLS_HASH ON reqbar_requests_urls (url_hash);
CREATE TABLE IF NOT EXISTS reqbar_sql_queries (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    request_id INTEGER NOT NULL,
    prepared_statement_id INTEGER,
    resolved_statement TEXT,
    status INTEGER,
    rows_affected INTEGER,
    query_time INTEGER,
    error_message VARCHAR(1024),
    transaction_id INTEGER,
    file_name VARCHAR(1024),
    line_number INTEGER,
    backtrace_id INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS IDX_REQBAR_SQL_QUERIES_REQUEST_ID ON reqbar_sql_queries (request_id);
CREATE INDEX IF NOT EXISTS IDX_REQBAR_SQL_QUERIES_TRANSACTION_ID ON reqbar_sql_queries (transaction_id);
CREATE INDEX IF NOT EXISTS IDX_REQBAR_SQL_QUERIES_STMT_ID ON reqbar_sql_queries (prepared_statement_id);
CREATE INDEX IF NOT EXISTS IDX_REQBAR_SQL_QUERIES_BACKTRACE_ID ON reqbar_sql_queries (backtrace_id);
CREATE TABLE IF NOT EXISTS reqbar_sql_statements (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    statement_hash TINYBLOB NOT NULL,
    prepared_statement VARCHAR(2048) NOT NULL,
    statement_explain VARCHAR(2048)
);
CREATE UNIQUE INDEX IDX_REQBAR_SQL_STATEMENTS_HASH ON reqbar_sql_statements (statement_hash);
CREATE TABLE IF NOT EXISTS reqbar_processing_breakdown (
    request_id INTEGER PRIMARY KEY NOT NULL,
    database_time INTEGER,
    network_time INTEGER,
    local_time INTEGER,
    php_time INTEGER
);
CREATE INDEX IDX_REQBAR_PROCESSING_BREAKDOWN_REQUEST_ID ON reqbar_processing_breakdown (request_id);
CREATE TABLE IF NOT EXISTS reqbar_properties (
    name VARCHAR(100) NOT NULL PRIMARY KEY,
    value VARCHAR(1024) UNIQUE
);
INSERT OR IGNORE INTO reqbar_properties (name, value) VALUES ('SCHEMA_VERSION', '2019.0.0');
CREATE TABLE IF NOT EXISTS reqbar_user_agent (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name VARCHAR(64) NOT NULL,
    version VARCHAR(64),
    user_agent_string VARCHAR(128)
);
CREATE UNIQUE INDEX IF NOT EXISTS IDX_BROWSERS_DICTIONARY_UNIQUE ON reqbar_user_agent (name, version);
CREATE TABLE IF NOT EXISTS reqbar_log_entries (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    entry_time INTEGER,
    request_id INTEGER NOT NULL,
    type VARCHAR(32),
    message VARCHAR(2048),
    filename VARCHAR(1024),
    line INTEGER,
    silenced INTEGER,
    backtrace_id INTEGER NOT NULL,
    sequence_id INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS IDX_REQBAR_LOG_ENTRIES_TYPE ON reqbar_log_entries (type);
CREATE INDEX IF NOT EXISTS IDX_REQBAR_LOG_ENTRIES_REQUEST_ID ON reqbar_log_entries (request_id);
CREATE INDEX IF NOT EXISTS IDX_REQBAR_LOG_ENTRIES_BACKTRACE_ID ON reqbar_log_entries (backtrace_id);
CREATE INDEX IF NOT EXISTS IDX_REQBAR_LOG_ENTRIES_SEQ_ID ON reqbar_log_entries (sequence_id);
CREATE TABLE IF NOT EXISTS reqbar_functions_stats (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    request_id INTEGER NOT NULL DEFAULT 0,
    function_name VARCHAR(512) NOT NULL DEFAULT '',
    function_scope VARCHAR(128) NOT NULL DEFAULT '',
    times_called INTEGER DEFAULT 0,
    time_exclusive INTEGER DEFAULT 0,
    time_inclusive INTEGER DEFAULT 0,
    filename VARCHAR(1024) NOT NULL DEFAULT '',
    line INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS IDX_REQBAR_FUNCTIONS_STATS_REQUEST ON reqbar_functions_stats (request_id);
CREATE TABLE IF NOT EXISTS reqbar_monitor_events (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    request_id INTEGER NOT NULL DEFAULT 0,
    agg_key VARCHAR(32) NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS IDX_REQBAR_MONITOR_EVENTS ON reqbar_monitor_events (request_id, agg_key);
CREATE TABLE IF NOT EXISTS reqbar_superglobals_data (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    request_id INTEGER NOT NULL,
    sg_name VARCHAR(16) NOT NULL,
    data MEDIUMBLOB,
    sample_type VARCHAR(16) NOT NULL
);
CREATE INDEX IF NOT EXISTS IDX_REQBAR_SUPERGLOBALS_DATA_REQUEST_SG_NAME ON reqbar_superglobals_data (request_id, sg_name);
CREATE TABLE IF NOT EXISTS reqbar_tokens (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    token_id VARCHAR(128) NOT NULL,
    allowed_hosts TEXT,
    ttl INTEGER DEFAULT 0,
    base_url TEXT,
    title VARCHAR(255) DEFAULT ''
);
CREATE INDEX IF NOT EXISTS IDX_REQBAR_REQBAR_TOKENS_1 ON reqbar_tokens (token_id);
CREATE TABLE IF NOT EXISTS reqbar_backtrace (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    backtrace TEXT
);
CREATE TABLE IF NOT EXISTS reqbar_exceptions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    request_id INTEGER NOT NULL,
    created_at INTEGER NOT NULL,
    exception_text MEDIUMTEXT DEFAULT '',
    exception_code TEXT DEFAULT '',
    class_type TEXT DEFAULT '',
    file_name TEXT DEFAULT '',
    line_number INTEGER DEFAULT -1,
    backtrace_id INTEGER NOT NULL,
    sequence_id INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS IDX_reqbar_exceptions_1 ON reqbar_exceptions (request_id);
CREATE INDEX IF NOT EXISTS IDX_reqbar_exceptions_2 ON reqbar_exceptions (backtrace_id);
CREATE INDEX IF NOT EXISTS IDX_reqbar_exceptions_3 ON reqbar_exceptions (sequence_id);
CREATE TABLE IF NOT EXISTS reqbar_user_data (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    request_id INTEGER NOT NULL,
    namespace VARCHAR(255) DEFAULT '',
    data_type VARCHAR(255) DEFAULT '',
    row_index VARCHAR(255) DEFAULT '',
    serialized_data MEDIUMBLOB
);
CREATE INDEX IF NOT EXISTS IDX_reqbar_user_data_1 ON reqbar_user_data (data_type);
CREATE INDEX IF NOT EXISTS IDX_reqbar_user_data_2 ON reqbar_user_data (request_id);
CREATE INDEX IF NOT EXISTS IDX_reqbar_user_data_3 ON reqbar_user_data (namespace);
CREATE INDEX IF NOT EXISTS IDX_reqbar_user_data_4 ON reqbar_user_data (row_index);
CREATE TABLE IF NOT EXISTS reqbar_extension_metadata (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    request_id INTEGER NOT NULL,
    namespace VARCHAR(255) DEFAULT '',
    serialized_data MEDIUMBLOB
);
CREATE INDEX IF NOT EXISTS IDX_reqbar_extension_metadata_1 ON reqbar_extension_metadata (request_id);
CREATE INDEX IF NOT EXISTS IDX_reqbar_extension_metadata_2 ON reqbar_extension_metadata (namespace);
CREATE TABLE IF NOT EXISTS reqbar_access_tokens (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT DEFAULT '',
    token VARCHAR(255) DEFAULT '',
    run_actions INTEGER NOT NULL DEFAULT 0,
    inject INTEGER NOT NULL DEFAULT 0,
    allowed_hosts TEXT,
    base_url TEXT,
    ttl INTEGER
);
CREATE INDEX IF NOT EXISTS IDX_reqbar_access_tokens_1 ON reqbar_access_tokens (name);
