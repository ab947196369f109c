/* The rows of the user-agent dictionaries. The classification takes the first
   row whose expression is found in a user agent (case ignored), so the more
   particular expressions come first: Edge and Opera before Chrome, Chrome
   before Safari; iOS, Android and Windows Phone before the desktop systems
   whose names their user agents also carry. */
INSERT OR IGNORE INTO stats_browsers_dictionary (id, name, version, user_agent_string) VALUES (1, 'Other', '', '');
INSERT OR IGNORE INTO stats_browsers_dictionary (id, name, version, user_agent_string) VALUES (2, 'Edge', '', 'Edge?/');
INSERT OR IGNORE INTO stats_browsers_dictionary (id, name, version, user_agent_string) VALUES (3, 'Opera', '', 'OPR/|Opera');
INSERT OR IGNORE INTO stats_browsers_dictionary (id, name, version, user_agent_string) VALUES (4, 'Chrome', '', 'Chrome/|CriOS/');
INSERT OR IGNORE INTO stats_browsers_dictionary (id, name, version, user_agent_string) VALUES (5, 'Firefox', '', 'Firefox/|FxiOS/');
INSERT OR IGNORE INTO stats_browsers_dictionary (id, name, version, user_agent_string) VALUES (6, 'Safari', '', 'Safari/');
INSERT OR IGNORE INTO stats_browsers_dictionary (id, name, version, user_agent_string) VALUES (7, 'Internet Explorer', '', 'MSIE |Trident/');
INSERT OR IGNORE INTO stats_os_dictionary (id, name, version, user_agent_string, mobile) VALUES (1, 'Other', '', '', 0);
INSERT OR IGNORE INTO stats_os_dictionary (id, name, version, user_agent_string, mobile) VALUES (2, 'iOS', '', 'iPhone|iPad|iPod', 1);
INSERT OR IGNORE INTO stats_os_dictionary (id, name, version, user_agent_string, mobile) VALUES (3, 'Android', '', 'Android', 1);
INSERT OR IGNORE INTO stats_os_dictionary (id, name, version, user_agent_string, mobile) VALUES (4, 'Windows Phone', '', 'Windows Phone', 1);
INSERT OR IGNORE INTO stats_os_dictionary (id, name, version, user_agent_string, mobile) VALUES (5, 'Windows', '', 'Windows', 0);
INSERT OR IGNORE INTO stats_os_dictionary (id, name, version, user_agent_string, mobile) VALUES (6, 'Mac OS X', '', 'Mac OS X|Macintosh', 0);
INSERT OR IGNORE INTO stats_os_dictionary (id, name, version, user_agent_string, mobile) VALUES (7, 'Linux', '', 'Linux|X11', 0);
