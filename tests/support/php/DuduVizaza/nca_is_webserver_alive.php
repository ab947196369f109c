<?php
// Answers 200 while PHP runs in the web server.
require __DIR__ . '/_control.php';
if (nca_control_begin('nca_is_webserver_alive')) {
    echo 'OK';
}
