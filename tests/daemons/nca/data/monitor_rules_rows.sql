-- Monitor rules of the global set and of two applications (10 and 20).
-- Rule 2 is replaced for application 10 by its rule 3; rule 4 has no trigger.
INSERT INTO NCA_MONITOR_RULES VALUES (1, 'function-error', -1, -1, 'Function error', 1, 'Errors of any function', 'http://gui/rules/1', 1);
INSERT INTO NCA_MONITOR_RULES VALUES (2, 'request-slow-exec', -1, -1, 'Slow request', 0, 'Requests over 2 s', '', 1);
INSERT INTO NCA_MONITOR_RULES VALUES (3, 'request-slow-exec', 2, 10, 'Shop <slow> & "fast"', 5, 'Replaces ]]> the global', 'http://shop/?a=1&b=2', 2);
INSERT INTO NCA_MONITOR_RULES VALUES (4, 'function-error', -1, 10, 'Shop errors', 1, '', NULL, 2);
INSERT INTO NCA_MONITOR_RULES VALUES (5, 'custom', -1, 20, 'Blog custom', 1, 'Blog', '', 2);
-- Rule 1: two severities, stored lowest first.
INSERT INTO NCA_MONITOR_RULE_TRIGGERS VALUES (1, 1, 1);
INSERT INTO NCA_MONITOR_RULE_TRIGGERS VALUES (2, 1, 2);
INSERT INTO NCA_MONITOR_RULE_TRIGGERS VALUES (3, 2, 1);
INSERT INTO NCA_MONITOR_RULE_TRIGGERS VALUES (4, 3, 2);
INSERT INTO NCA_MONITOR_RULE_TRIGGERS VALUES (5, 5, 0);
-- Rule 1: the same rule-level condition twice, and one row that carries both
-- the rule id and trigger 2's id.
INSERT INTO NCA_MONITOR_RULE_CONDITIONS VALUES (1, 1, 0, 'string-match', 'function-name', 'mysql_query');
INSERT INTO NCA_MONITOR_RULE_CONDITIONS VALUES (2, 1, 0, 'string-match', 'function-name', 'mysql_query');
INSERT INTO NCA_MONITOR_RULE_CONDITIONS VALUES (3, 1, 2, 'number-greater-than', 'error-type', '4');
INSERT INTO NCA_MONITOR_RULE_CONDITIONS VALUES (4, 3, 0, 'number-greater-than', 'exec-time', '2000');
INSERT INTO NCA_MONITOR_RULE_CONDITIONS VALUES (5, 0, 4, 'string-contains', 'uri', 'a&b<c>');
INSERT INTO NCA_MONITOR_RULE_CONDITIONS VALUES (6, 4, 0, 'string-starts-with', 'uri', '/shop');
-- Rule 5: two rule conditions and three of its trigger's own.
INSERT INTO NCA_MONITOR_RULE_CONDITIONS VALUES (7, 5, 0, 'string-ends-with', 'uri', '.php');
INSERT INTO NCA_MONITOR_RULE_CONDITIONS VALUES (8, 5, 0, 'string-contains', 'uri', 'blog');
INSERT INTO NCA_MONITOR_RULE_CONDITIONS VALUES (9, 0, 5, 'string-match', 'function-name', 'a');
INSERT INTO NCA_MONITOR_RULE_CONDITIONS VALUES (10, 0, 5, 'string-match', 'function-name', 'b');
INSERT INTO NCA_MONITOR_RULE_CONDITIONS VALUES (11, 0, 5, 'string-match', 'function-name', 'c');
INSERT INTO NCA_MONITOR_ACTIONS VALUES (1, 1, 0, '', 'ops@example.com', 0);
INSERT INTO NCA_MONITOR_ACTIONS VALUES (2, 2, 0, '', 'ops@example.com, dev@example.com', 0);
INSERT INTO NCA_MONITOR_ACTIONS VALUES (3, 2, 3, 'http://hook/?x=1&y=<2>', '', 0);
INSERT INTO NCA_MONITOR_ACTIONS VALUES (4, 3, 1, '', '', 30);
INSERT INTO NCA_MONITOR_ACTIONS VALUES (5, 4, 3, 'http://shop/hook', '', 0);
