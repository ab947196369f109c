<?php
// A PHP command-line job as applications write one: it tells the job queue
// how far it got and how it ended through the daemon's status socket, and
// notes each run in the file named by its first argument.
// Arguments: <runs file> <label> [fail]

function report(array $message)
{
    $message = array_merge(['formatVersion' => '9.2.0', 'jobId' => (int)getenv('X-Kovo-Job-ID')], $message);
    $socket = stream_socket_client('unix://' . getenv('KOVO_TMPDIR') . '/jobqueue_cli_status', $errno, $error, 5);
    if ($socket === false) {
        fwrite(STDERR, "no status socket: $error\n");
        exit(3);
    }
    fread($socket, 74); // the daemon's greeting
    $json = json_encode($message);
    fwrite($socket, strlen($json) . ':' . $json);
    fclose($socket);
}

[$self, $runs, $label] = $argv + [null, null, 'job'];
// The daemon stores the newest progress once a second.
report(['msgType' => 4, 'percentage' => 25, 'message' => 'started']);
usleep(1300000);
report(['msgType' => 4, 'percentage' => 75, 'message' => 'three quarters']);
usleep(1300000);
file_put_contents($runs, $label . "\n", FILE_APPEND | LOCK_EX);
if (($argv[3] ?? '') === 'fail') {
    report(['msgType' => 1, 'filename' => __FILE__, 'line' => __LINE__, 'reason' => 'no stock for ' . $label]);
    exit(0);
}
report(['msgType' => 2, 'filename' => '', 'line' => 0, 'reason' => '']);
echo "processed $label\n";
