-- Applications 10 and 20 are installed (20 on two nodes, in two versions);
-- 30 is on no node and 40 only an integration candidate.
INSERT INTO deployment_apps (app_id, base_url, user_app_name, is_defined) VALUES (10, 'http://<default-server>/shop', 'Shop', 0);
INSERT INTO deployment_apps (app_id, base_url, user_app_name, is_defined) VALUES (20, 'http://blog.example/', 'Blog', 0);
INSERT INTO deployment_apps (app_id, base_url, user_app_name, is_defined) VALUES (30, 'http://nowhere/', 'Nowhere', 0);
INSERT INTO deployment_apps (app_id, base_url, user_app_name, is_defined) VALUES (40, 'http://candidate/', 'Candidate', 0);
INSERT INTO deployment_apps_versions (app_version_id, app_id) VALUES (1, 10);
INSERT INTO deployment_apps_versions (app_version_id, app_id) VALUES (2, 20);
INSERT INTO deployment_apps_versions (app_version_id, app_id) VALUES (3, 20);
INSERT INTO deployment_apps_versions (app_version_id, app_id) VALUES (4, 30);
INSERT INTO deployment_apps_versions (app_version_id, app_id) VALUES (5, 40);
INSERT INTO deployment_app_status (app_version_id, status, node_id) VALUES (1, 'ACTIVE', 1);
INSERT INTO deployment_app_status (app_version_id, status, node_id) VALUES (2, 'ACTIVE', 1);
INSERT INTO deployment_app_status (app_version_id, status, node_id) VALUES (3, 'ACTIVE', 2);
INSERT INTO deployment_app_status (app_version_id, status, node_id) VALUES (4, 'ACTIVE', -1);
INSERT INTO deployment_app_status (app_version_id, status, node_id) VALUES (5, 'INTEGRATION_CANDIDATE', 1);
