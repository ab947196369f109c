<?php
// The web server modules loaded, one a line (only Apache tells them).
require __DIR__ . '/_control.php';
if (nca_control_begin('nca_loaded_modules')) {
    header('Content-Type: text/plain');
    if (function_exists('apache_get_modules')) {
        echo implode("\n", apache_get_modules()), "\n";
    }
}
