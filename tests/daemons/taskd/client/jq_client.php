<?php
// A job queue client as an application writes one: one connection, each
// request framed as "<length>:<json>", each reply read in the same framing.
// Usage: php jq_client.php <address> <requests file>
//   address: unix:///path/to.sock or tcp://127.0.0.1:port
//   requests file: one request body a line; a line "RAW:<text>" is sent as
//   it is (no framing), with "\n" in it standing for a newline.
// Prints one line per request: the reply body, or "CLOSED" when the daemon
// closed the connection instead of replying (then stops).

$address = $argv[1];
$lines = file($argv[2], FILE_IGNORE_NEW_LINES);
$socket = stream_socket_client($address, $errno, $errstr, 10);
if ($socket === false) {
    fwrite(STDERR, "connect failed: $errstr\n");
    exit(2);
}
stream_set_timeout($socket, 30);

function read_reply($socket)
{
    $length = '';
    while (true) {
        $c = fread($socket, 1);
        if ($c === false || $c === '') {
            return null;
        }
        if ($c === ':') {
            break;
        }
        $length .= $c;
    }
    $body = '';
    $want = (int)$length;
    while (strlen($body) < $want) {
        $chunk = fread($socket, $want - strlen($body));
        if ($chunk === false || $chunk === '') {
            return null;
        }
        $body .= $chunk;
    }
    return $body;
}

foreach ($lines as $line) {
    if ($line === '') {
        continue;
    }
    if (strncmp($line, 'RAW:', 4) === 0) {
        fwrite($socket, str_replace('\n', "\n", substr($line, 4)));
    } else {
        fwrite($socket, strlen($line) . ':' . $line);
    }
    $reply = read_reply($socket);
    if ($reply === null) {
        echo "CLOSED\n";
        break;
    }
    echo $reply, "\n";
}
fclose($socket);
