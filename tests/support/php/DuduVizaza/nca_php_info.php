<?php
// The PHP information page of the node's PHP.
require __DIR__ . '/_control.php';
if (nca_control_begin('nca_php_info')) {
    phpinfo();
}
