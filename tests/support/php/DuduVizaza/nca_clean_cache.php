<?php
// Clears a cache that lives inside the PHP workers: "cache" names which.
require __DIR__ . '/_control.php';
if (nca_control_begin('nca_clean_cache')) {
    $cache = $_GET['cache'] ?? '';
    if ($cache === '') {
        http_response_code(400);
        echo "cache missing\n";
    } elseif (function_exists('opcache_reset')) {
        opcache_reset();
    }
}
