-- The page cache's purge rules (pagecache_purge.db), one per node.
-- The child tables' unique keys make the store's repeated REPLACE of a rule
-- replace its rows instead of adding new ones.
CREATE TABLE IF NOT EXISTS pagecache_purge_rules (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL DEFAULT '',
    rule_creation_time INTEGER NOT NULL DEFAULT 4294967295,
    application_name TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS pagecache_purge_urls (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    rule_id INTEGER NOT NULL,
    url TEXT NOT NULL,
    url_hash BLOB NOT NULL,
    UNIQUE (rule_id, url_hash)
);
CREATE TABLE IF NOT EXISTS pagecache_purge_urls_regexes (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    rule_id INTEGER NOT NULL,
    regex TEXT NOT NULL,
    regex_hash BLOB NOT NULL,
    UNIQUE (rule_id, regex_hash)
);
CREATE TABLE IF NOT EXISTS pagecache_purge_creation_time (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    rule_id INTEGER NOT NULL,
    creation_time INTEGER NOT NULL,
    UNIQUE (rule_id)
);
CREATE TABLE IF NOT EXISTS pagecache_purge_response_headers (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    rule_id INTEGER NOT NULL,
    name TEXT NOT NULL DEFAULT '',
    op TEXT NOT NULL DEFAULT '',
    value TEXT NOT NULL DEFAULT '',
    UNIQUE (rule_id, name, op, value)
);
