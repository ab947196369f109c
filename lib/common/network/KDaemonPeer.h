#ifndef KDAEMONPEER_H
#define KDAEMONPEER_H

#include "KDebug.h"

#include <QtCore/QString>

#include <sys/types.h>

/// Who may answer at a daemon's socket. The sockets lie in the installation's
/// shared temporary directory, where any user of the web server's group can
/// listen at a name while the daemon is stopped. A daemon of this node runs as
/// the user that starts it: root, this process's user, or one of the users the
/// installation itself names, which no mere member of that group can be: the
/// owner of its etc/ directory, and the web server's user as that owner's
/// KovoGlobalDirectives.ini names it (kovo.httpd_uid). A client asks on the
/// connected socket before it sends anything, and treats any other peer as no
/// daemon at all.
class KDaemonPeer
{
public:
    /// Whether the peer of the connected Unix socket `fd` is such a process.
    /// `peerUid` (when given) receives the peer's uid, or uid_t(-1) when the
    /// system cannot tell, which is refused as well. Only system calls: usable
    /// in a crash handler (the installation's users are read beforehand, by
    /// trustInstallation).
    static bool isDaemon(int fd, uid_t* peerUid = nullptr);

    /// The users an installation names for its daemons; uid_t(-1) for none.
    struct Users
    {
        uid_t owner;
        uid_t webServer;
    };

    /// Whether `uid` is one of those users: root, this process's effective
    /// user, or one the installation names (uid_t(-1) never is). Only system
    /// calls, like isDaemon. Also for what a daemon leaves in the shared
    /// folders (its pid file).
    static bool isDaemonUser(uid_t uid);
    /// The same with the users of `users` in place of those taken by
    /// trustInstallation.
    static bool isDaemonUser(uid_t uid, const Users& users);

    /// isDaemon, with one WARNING on `log` naming `path` and the peer's uid
    /// when the peer is refused.
    static bool check(int fd, const QString& path, KDebug::StreamId log);

    /// Reads the users of the installation whose etc/ directory is `etcDir`
    /// (replacing those of an earlier call; an empty text forgets them). The
    /// owner counts only when neither etc/ nor the directory holding it can
    /// be written by anyone but their owner, and the directory holding it is
    /// root's or etc/'s owner's; the web server's user only when, besides,
    /// the global directives file is a plain file of root or of that owner
    /// that no one else can write. Why a user the installation names was not
    /// taken, for the caller's log; empty when nothing was left out (a
    /// missing directory or file names no one).
    static QString trustInstallation(const QString& etcDir);
    /// What trustInstallation reads, without taking it: the users, and in
    /// `problem` (when given) the text it would hand back.
    static Users installationUsers(const QString& etcDir, QString* problem = nullptr);
    /// The users taken by trustInstallation; uid_t(-1) for none.
    static uid_t installationOwner();
    static uid_t webServerUser();
};

#endif // KDAEMONPEER_H
