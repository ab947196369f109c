<?php
// Passes the task's payload (JSON) to the cache inside the PHP workers.
require __DIR__ . '/_control.php';
if (nca_control_begin('nca_pagecache_clean')) {
    nca_payload();
}
