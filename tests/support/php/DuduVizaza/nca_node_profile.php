<?php
// This node's facts as the node agent records them in its profile.
require __DIR__ . '/_control.php';
if (nca_control_begin('nca_node_profile')) {
    header('Content-Type: application/json');
    $server = $_SERVER['SERVER_SOFTWARE'] ?? '';
    echo json_encode([
        'os' => PHP_OS,
        'arch' => php_uname('m'),
        'phpversion' => PHP_MAJOR_VERSION . '.' . PHP_MINOR_VERSION . '.' . PHP_RELEASE_VERSION,
        'webserver' => stripos($server, 'nginx') !== false ? 'nginx' : (stripos($server, 'apache') !== false ? 'apache' : $server),
    ]);
}
