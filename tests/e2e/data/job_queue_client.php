<?php
// The job queue client a PHP application carries: one connection to the
// daemon's socket, each request framed as "<length>:<json>" and each reply
// read in the same framing.
//
// As a program it runs calls read from standard input, one JSON array a line:
// the method's name and its arguments, e.g.
//   ["createHttpJob", "http://127.0.0.1:8080/job.php", {"a": 1}, {"name": "nightly"}]
// and prints each call's result as one JSON line.
// Usage: php job_queue_client.php <address>   (unix:///path or tcp://host:port)

final class JobQueueClient
{
    private $socket;

    public function __construct(string $address, float $timeout = 10.0)
    {
        $this->socket = stream_socket_client($address, $errno, $error, $timeout);
        if ($this->socket === false) {
            throw new RuntimeException("cannot connect to $address: $error");
        }
        stream_set_timeout($this->socket, 60);
    }

    public function __destruct()
    {
        if (is_resource($this->socket)) {
            fclose($this->socket);
        }
    }

    /** The new job's id, or the daemon's refusal as it answered. */
    public function createHttpJob(string $url, ?array $vars = null, array $options = [])
    {
        return $this->create('createHttpJob', $url, $vars === null ? null : (object)$vars, $options);
    }

    public function createCliJob(string $command, array $options = [])
    {
        return $this->create('createCliJob', $command, null, $options);
    }

    /** `$arguments` reach the script as its command-line arguments. */
    public function createPHPCliJob(string $script, ?array $arguments = null, array $options = [])
    {
        return $this->create('createPHPCliJob', $script, $arguments, $options);
    }

    public function getJobStatus(int $id)
    {
        return $this->call(['cmd' => 'getJobStatus', 'job_id' => $id]);
    }

    public function getJobInfo(int $id)
    {
        return $this->call(['cmd' => 'getJobInfo', 'job_id' => $id]);
    }

    public function getDependentJobs(int $id)
    {
        return $this->call(['cmd' => 'getDependentJobs', 'job_id' => $id]);
    }

    public function getJobsList(array $query)
    {
        return $this->call(['cmd' => 'getJobsList', 'query' => (object)$query]);
    }

    private function create(string $command, string $script, $vars, array $options)
    {
        $request = ['cmd' => $command, 'script' => $script];
        if ($vars !== null) {
            $request['vars'] = $vars;
        }
        if ($options) {
            $request['options'] = (object)$options;
        }
        return $this->call($request);
    }

    private function call(array $request)
    {
        $body = json_encode($request, JSON_UNESCAPED_SLASHES);
        $frame = strlen($body) . ':' . $body;
        for ($sent = 0; $sent < strlen($frame); $sent += $n) {
            $n = fwrite($this->socket, substr($frame, $sent));
            if ($n === false || $n === 0) {
                throw new RuntimeException('the daemon closed the connection');
            }
        }
        $length = '';
        while (($c = fread($this->socket, 1)) !== ':') {
            if ($c === false || $c === '' || strlen($length) > 20) {
                throw new RuntimeException('the daemon closed the connection');
            }
            $length .= $c;
        }
        $reply = '';
        while (strlen($reply) < (int)$length) {
            $chunk = fread($this->socket, (int)$length - strlen($reply));
            if ($chunk === false || $chunk === '') {
                throw new RuntimeException('the daemon closed the connection');
            }
            $reply .= $chunk;
        }
        $decoded = json_decode($reply, true);
        return $decoded === null && $reply !== 'null' ? $reply : $decoded;
    }
}

if (PHP_SAPI === 'cli' && realpath($argv[0]) === __FILE__) {
    try {
        $client = new JobQueueClient($argv[1]);
        while (($line = fgets(STDIN)) !== false) {
            if (trim($line) === '') {
                continue;
            }
            $call = json_decode($line, true);
            $method = array_shift($call);
            echo json_encode($client->$method(...$call), JSON_UNESCAPED_SLASHES), "\n";
        }
    } catch (Throwable $e) {
        fwrite(STDERR, $e->getMessage() . "\n");
        exit(2);
    }
}
