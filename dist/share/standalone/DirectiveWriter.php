<?php
/**
 * Rewrites "key = value" directives of an ini file in place, keeping its
 * comments and line order; a key the file lacks is appended. The file is
 * replaced through a temporary file and a rename, under a lock.
 */
class DirectiveWriter
{
    private $file;

    public function __construct($file)
    {
        $this->file = $file;
    }

    public function write(array $directives)
    {
        $lock = fopen($this->file . '.lock', 'c');
        if ($lock === false || !flock($lock, LOCK_EX)) {
            throw new RuntimeException("Cannot lock {$this->file}");
        }
        try {
            $lines = is_file($this->file) ? file($this->file, FILE_IGNORE_NEW_LINES) : array();
            $eol = (is_file($this->file) && strpos(file_get_contents($this->file), "\r\n") !== false) ? "\r\n" : "\n";
            foreach ($lines as $i => $line) {
                $line = rtrim($line, "\r");
                $lines[$i] = $line;
                if (!preg_match('/^\s*([A-Za-z0-9_.\-]+)\s*=/', $line, $m)) {
                    continue;
                }
                if (array_key_exists($m[1], $directives)) {
                    $lines[$i] = $m[1] . ' = ' . self::quote($directives[$m[1]]);
                    unset($directives[$m[1]]);
                }
            }
            foreach ($directives as $key => $value) {
                $lines[] = $key . ' = ' . self::quote($value);
            }
            $temp = $this->file . '.new';
            if (file_put_contents($temp, implode($eol, $lines) . $eol) === false || !rename($temp, $this->file)) {
                throw new RuntimeException("Cannot write {$this->file}");
            }
        } finally {
            flock($lock, LOCK_UN);
            fclose($lock);
        }
    }

    private static function quote($value)
    {
        $value = (string) $value;
        return ($value === '' || preg_match('/^[A-Za-z0-9_.\/:\-]+$/', $value)) ? $value : '"' . addcslashes($value, '"\\') . '"';
    }
}
