#ifndef NCASTOREREADUSER_H
#define NCASTOREREADUSER_H

#include <string>
#include <sys/stat.h>
#include <sys/types.h>

/// The one rule the node agent and the store reader share on the web
/// server's user: a database that user may write holds that user's content,
/// whoever owns the file, and the reader reads it as that user (its user and
/// group from the installation's settings, `kovo.httpd_uid` and
/// `kovo.httpd_gid`, and no other group). The agent names that user to the
/// reader in one word before the request.
namespace NCAStoreReadUser
{
struct WebServer
{
    uid_t uid = 0;
    gid_t gid = 0;
    /// Set, another user than root in another group than root's: a group
    /// of 0 is what a missing or malformed kovo.httpd_gid reads as, and the
    /// reader never takes root's group.
    bool known() const { return uid != 0 && gid != 0; }
};

/// Whether the web server's user may write the file `info` describes: its
/// group is the web server's and may write it, or everyone may. Never for
/// a web server that is not known.
bool webServerMayWrite(const struct stat& info, const WebServer& web);

/// The reader's first word for it: "--web-server=<uid>:<gid>".
std::string option(const WebServer& web);
/// Reads that word, strictly; false for anything else (or for root's user
/// or group).
bool readOption(const std::string& word, WebServer& web);
} // namespace NCAStoreReadUser

#endif // NCASTOREREADUSER_H
