<?php
// Shared by the node agent's internal web server scripts. The tests steer a
// script through files in the directory named by KOVO_PHP_CONTROL_DIR:
// "<script>.status" (HTTP status to answer), "<script>.delay_ms" (wait first)
// and "<script>.body" (answer instead of the script's own); every call's raw
// query is appended to "<script>.queries".
function nca_control_begin($script)
{
    $dir = getenv('KOVO_PHP_CONTROL_DIR');
    if ($dir === false || $dir === '') {
        return true;
    }
    $base = $dir . '/' . $script;
    file_put_contents($base . '.queries', ($_SERVER['QUERY_STRING'] ?? '') . "\n", FILE_APPEND | LOCK_EX);
    if (is_file($base . '.delay_ms')) {
        usleep(1000 * (int)trim(file_get_contents($base . '.delay_ms')));
    }
    if (is_file($base . '.status')) {
        http_response_code((int)trim(file_get_contents($base . '.status')));
    }
    if (is_file($base . '.body')) {
        echo file_get_contents($base . '.body');
        return false;
    }
    return true;
}

// A payload parameter must be JSON; anything else is refused.
function nca_payload()
{
    $payload = $_GET['payload'] ?? null;
    if ($payload === null || json_decode($payload, true) === null) {
        http_response_code(400);
        echo "payload missing or not JSON\n";
        return null;
    }
    return json_decode($payload, true);
}
