-- The virtual hosts table is read for the default server's name only.
CREATE TABLE IF NOT EXISTS deployment_vhosts (name TEXT);
