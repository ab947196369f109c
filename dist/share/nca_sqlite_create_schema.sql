-- The node agent's own database on a single server (nca.db).

-- The node task queue: one row per task for a node (-1 = any node), claimed
-- by the node that runs it and deleted when done. Read by column position:
-- keep the order.
CREATE TABLE IF NOT EXISTS NCA_TASKS (
    NCA_TASKS_SEQUENCE INTEGER PRIMARY KEY AUTOINCREMENT,
    NODE_ID INTEGER NOT NULL DEFAULT -1,
    TASK_ID INTEGER NOT NULL,
    EXTRA_DATA BLOB,
    AUDIT_ID INTEGER DEFAULT -1,
    IN_PROGRESS INTEGER NOT NULL DEFAULT 0,
    OWNER_NODE_ID INTEGER DEFAULT -1
);
CREATE INDEX IF NOT EXISTS NCA_TASKS_NODE_ID_IDX ON NCA_TASKS (NODE_ID);
