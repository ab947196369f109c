<?php
/**
 * One row of the toolbar database's reqbar_tokens table: an access token,
 * the hosts it admits and its expiry time (Unix seconds).
 */
class OxlenToken
{
    public $id;
    public $tokenId;
    public $allowedHosts;
    public $ttl;
    public $baseUrl;
    public $title;

    public static function fromRow(array $row)
    {
        $token = new self();
        $token->id = (int) $row['id'];
        $token->tokenId = (string) $row['token_id'];
        $token->allowedHosts = (string) $row['allowed_hosts'];
        $token->ttl = (int) $row['ttl'];
        $token->baseUrl = (string) $row['base_url'];
        $token->title = (string) $row['title'];
        return $token;
    }

    /** The tokens that have not expired at $now. */
    public static function loadValid(PDO $db, $now)
    {
        $statement = $db->prepare('SELECT * FROM reqbar_tokens WHERE ttl > :now');
        $statement->execute(array(':now' => (int) $now));
        $tokens = array();
        foreach ($statement->fetchAll(PDO::FETCH_ASSOC) as $row) {
            $tokens[] = self::fromRow($row);
        }
        return $tokens;
    }

    /** The hosts of the token, split at ",". */
    public function hosts()
    {
        return explode(',', $this->allowedHosts);
    }
}
