-- The toolbar's table that a cluster shares: the access tokens the GUI gives
-- out, from which every node's agent writes the selective-access file its PHP
-- workers read. The toolbar's request data stays in each node's reqbar.db.
CREATE TABLE IF NOT EXISTS reqbar_access_tokens (
    id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
    name VARCHAR(255) DEFAULT '',
    token VARCHAR(255) DEFAULT '',
    run_actions INT NOT NULL DEFAULT 0,
    inject INT NOT NULL DEFAULT 0,
    allowed_hosts TEXT,
    base_url TEXT,
    ttl BIGINT,
    KEY IDX_reqbar_access_tokens_1 (name)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
