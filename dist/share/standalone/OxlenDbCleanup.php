<?php
/**
 * Clean-up of a standalone site's toolbar database, run by the statistics
 * module about once an hour:
 *     php OxlenDbCleanup.php DATABASE
 * Deletes expired access tokens and the requests older than the history
 * time of oxlen.ini (oxlen.history_time, days), keeping the requests of the
 * latest oxlen.cleanup_keep_urls URLs, then shrinks the file when it grew
 * beyond oxlen.max_db_size (GB). Exit code 0 on success.
 */
require_once __DIR__ . '/DirectiveWriter.php';
require_once __DIR__ . '/OxlenToken.php';

if ($argc < 2 || $argv[1] !== 'DATABASE') {
    fwrite(STDERR, "usage: php OxlenDbCleanup.php DATABASE\n");
    exit(2);
}

$root = dirname(dirname(__DIR__));
$settings = @parse_ini_file($root . '/etc/cfg/oxlen.ini', false, INI_SCANNER_RAW);
if ($settings === false) {
    $settings = array();
}
$historyDays = isset($settings['oxlen.history_time']) ? max(1, (int) $settings['oxlen.history_time']) : 7;
$keepUrls = isset($settings['oxlen.cleanup_keep_urls']) ? max(0, (int) $settings['oxlen.cleanup_keep_urls']) : 7;
$maxGb = isset($settings['oxlen.max_db_size']) ? max(1, (int) $settings['oxlen.max_db_size']) : 1;

$file = $root . '/data/db/reqbar.db';
if (!is_file($file)) {
    exit(0);
}
try {
    $db = new PDO('sqlite:' . $file);
    $db->setAttribute(PDO::ATTR_ERRMODE, PDO::ERRMODE_EXCEPTION);
    $db->exec('PRAGMA busy_timeout = 60000');
    $now = time();
    $db->beginTransaction();
    $db->prepare('DELETE FROM reqbar_tokens WHERE ttl <= :now')->execute(array(':now' => $now));
    $keep = $db->prepare('SELECT url_id FROM reqbar_requests GROUP BY url_id ORDER BY MAX(start_time) DESC LIMIT :keep');
    $keep->bindValue(':keep', $keepUrls, PDO::PARAM_INT);
    $keep->execute();
    $kept = array_map('intval', $keep->fetchAll(PDO::FETCH_COLUMN));
    $old = 'start_time < :cutoff' . ($kept ? ' AND url_id NOT IN (' . implode(',', $kept) . ')' : '');
    $cutoff = array(':cutoff' => $now - $historyDays * 86400);
    foreach (array('reqbar_sql_queries', 'reqbar_log_entries', 'reqbar_functions_stats', 'reqbar_monitor_events',
                   'reqbar_superglobals_data', 'reqbar_exceptions', 'reqbar_user_data', 'reqbar_extension_metadata',
                   'reqbar_processing_breakdown') as $table) {
        $db->prepare("DELETE FROM $table WHERE request_id IN (SELECT id FROM reqbar_requests WHERE $old)")->execute($cutoff);
    }
    $db->prepare("DELETE FROM reqbar_requests WHERE $old")->execute($cutoff);
    $db->commit();
    clearstatcache();
    if (filesize($file) > $maxGb * 1024 * 1024 * 1024) {
        $db->exec('VACUUM');
    }
} catch (Exception $e) {
    fwrite(STDERR, 'Clean-up failed: ' . $e->getMessage() . "\n");
    exit(1);
}
exit(0);
