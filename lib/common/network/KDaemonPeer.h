#ifndef KDAEMONPEER_H
#define KDAEMONPEER_H

#include "KDebug.h"

#include <QtCore/QString>

#include <sys/types.h>

/// Who may answer at a daemon's socket. The sockets lie in the installation's
/// shared temporary directory, where any user of the web server's group can
/// listen at a name while the daemon is stopped; only a process of root or of
/// this process's user (the node's daemons run as the user that starts them)
/// is a daemon of this node. A client asks on the connected socket before it
/// sends anything, and treats any other peer as no daemon at all.
class KDaemonPeer
{
public:
    /// Whether the peer of the connected Unix socket `fd` is such a process.
    /// `peerUid` (when given) receives the peer's uid, or uid_t(-1) when the
    /// system cannot tell, which is refused as well. Only system calls: usable
    /// in a crash handler.
    static bool isDaemon(int fd, uid_t* peerUid = nullptr);

    /// isDaemon, with one WARNING on `log` naming `path` and the peer's uid
    /// when the peer is refused.
    static bool check(int fd, const QString& path, KDebug::StreamId log);
};

#endif // KDAEMONPEER_H
