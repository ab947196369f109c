<?php
// Every loaded extension with its version, as a JSON array of {"name", "version"}.
require __DIR__ . '/_control.php';
if (nca_control_begin('nca_print_extensions')) {
    header('Content-Type: application/json');
    $list = [];
    foreach (get_loaded_extensions() as $name) {
        $version = phpversion($name);
        $list[] = ['name' => $name, 'version' => $version === false ? '' : $version];
    }
    echo json_encode($list);
}
