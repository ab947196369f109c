#include "KDaemonPeer.h"

#include <sys/socket.h>
#include <unistd.h>

bool KDaemonPeer::isDaemon(int fd, uid_t* peerUid)
{
    ucred peer;
    socklen_t length = sizeof(peer);
    const bool known = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && length == sizeof(peer);
    const uid_t uid = known ? peer.uid : uid_t(-1);
    if (peerUid)
        *peerUid = uid;
    return known && (uid == 0 || uid == ::geteuid());
}

bool KDaemonPeer::check(int fd, const QString& path, KDebug::StreamId log)
{
    uid_t uid = 0;
    if (isDaemon(fd, &uid))
        return true;
    if (uid == uid_t(-1))
        KLOG(log, KDebug::KWARNING)
            << QStringLiteral("Not talking to %1: cannot tell which user answers there").arg(path);
    else
        KLOG(log, KDebug::KWARNING) << QStringLiteral("Not talking to %1: it is answered by user %2, not by a daemon "
                                                      "of this node")
                                           .arg(path, QString::number(uid));
    return false;
}
