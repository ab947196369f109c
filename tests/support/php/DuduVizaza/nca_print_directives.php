<?php
// Every ini directive of the running PHP with its current value, as a JSON
// array of {"name", "value"}; with ?extension=<name> only that extension's.
require __DIR__ . '/_control.php';
if (nca_control_begin('nca_print_directives')) {
    header('Content-Type: application/json');
    $extension = $_GET['extension'] ?? '';
    $all = $extension === '' ? ini_get_all(null, false) : @ini_get_all($extension, false);
    $list = [];
    foreach ($all === false ? [] : $all as $name => $value) {
        $list[] = ['name' => $name, 'value' => $value];
    }
    echo json_encode($list);
}
