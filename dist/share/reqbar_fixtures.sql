/* The toolbar's browser dictionary: names, versions and the text that marks
   each one in a user agent. */
BEGIN;
REPLACE INTO reqbar_user_agent (id, name, version, user_agent_string) VALUES (199, 'Chrome', '', 'Chrome');
REPLACE INTO reqbar_user_agent (id, name, version, user_agent_string) VALUES (299, 'Firefox', '', 'Firefox');
REPLACE INTO reqbar_user_agent (id, name, version, user_agent_string) VALUES (399, 'Opera', '', 'Opera');
REPLACE INTO reqbar_user_agent (id, name, version, user_agent_string) VALUES (499, 'BlackBerry', '', 'BlackBerry');
REPLACE INTO reqbar_user_agent (id, name, version, user_agent_string) VALUES (599, 'Safari', '', 'Safari');
REPLACE INTO reqbar_user_agent (id, name, version, user_agent_string) VALUES (693, 'IE', '11', 'Trident/7.0');
REPLACE INTO reqbar_user_agent (id, name, version, user_agent_string) VALUES (694, 'IE', '10', 'MSIE 10');
REPLACE INTO reqbar_user_agent (id, name, version, user_agent_string) VALUES (695, 'IE', '9', 'MSIE 9');
REPLACE INTO reqbar_user_agent (id, name, version, user_agent_string) VALUES (696, 'IE', '8', 'MSIE 8');
REPLACE INTO reqbar_user_agent (id, name, version, user_agent_string) VALUES (697, 'IE', '7', 'MSIE 7');
REPLACE INTO reqbar_user_agent (id, name, version, user_agent_string) VALUES (698, 'IE', '6', 'MSIE 6');
REPLACE INTO reqbar_user_agent (id, name, version, user_agent_string) VALUES (699, 'IE', '', 'MSIE');
COMMIT;
