#include "UnixDomainTransportListener.h"

#include "KConnectionException.h"
#include "KDOLog.h"
#include "KFileUtils.h"
#include "NetworkClient.h"
#include "TransportMessages.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace
{
QString failure(quint32 id)
{
    return TransportMessages::withSystemError(TransportMessages::messageFormat(id));
}

/// Message 200 for a socket name that cannot be had, with what is there.
QString unusableName(const QString& path, const QString& problem)
{
    return TransportMessages::messageFormat(TransportMessages::KN_FATAL)
               .arg(QStringLiteral("can't remove the socket file: %1").arg(path)) +
           QStringLiteral("(%1)").arg(problem);
}
} // namespace

UnixDomainTransportListener::UnixDomainTransportListener(TransportAcceptHandler* acceptHandler, Transport* transport,
                                                         const QString& path)
    : TransportListener(acceptHandler, transport),
      _socketPath(path),
      _socketFd(-1),
      _ownerGid(::getgid()),
      _ownerUid(::getuid())
{
}

UnixDomainTransportListener::~UnixDomainTransportListener() = default;

void UnixDomainTransportListener::setSocketFileOwner(unsigned int uid, unsigned int gid)
{
    _ownerUid = uid;
    _ownerGid = gid;
}

void UnixDomainTransportListener::clearSocketPath() const
{
    // A socket left by an earlier run goes, and so does whatever else
    // another user put at the name (its socket, a link, a FIFO, a file or a
    // directory with all it holds); a file or a directory of our own at a
    // path set by mistake stays.
    QString problem;
    if (!KFileUtils::clearSharedName(_socketPath, KFileUtils::ConfiguredSocket, &problem))
        throw KConnectionException(unusableName(_socketPath, problem), __FILE__, __LINE__);
}

int UnixDomainTransportListener::bindSocket(QString& problem) const
{
    // A cut path would bind another file: refuse it before anything is made.
    if (_socketPath.toLocal8Bit().size() >= static_cast<int>(sizeof(sockaddr_un::sun_path))) {
        errno = ENAMETOOLONG;
        problem = failure(TransportMessages::KN_UNIX_DOMAIN_BIND_FAILED).arg(_socketPath);
        return -1;
    }

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd == -1) {
        problem = failure(TransportMessages::KN_UNIX_DOMAIN_CREATE);
        return -1;
    }

    // Bound over whatever stands at the name in one step: what another user
    // puts there after the daemon's start-up looked cannot leave it deaf.
    QString what;
    if (!KFileUtils::bindSocketOver(fd, _socketPath, KFileUtils::ConfiguredSocket, &what)) {
        problem = errno == EEXIST ? unusableName(_socketPath, what)
                                  : failure(TransportMessages::KN_UNIX_DOMAIN_BIND_FAILED).arg(_socketPath);
        ::close(fd);
        return -1;
    }
    return fd;
}

QString UnixDomainTransportListener::bindProblem()
{
    QString problem;
    const int fd = bindSocket(problem);
    if (fd != -1) {
        // Until the thread binds it, a client finds no socket, as before.
        ::unlink(_socketPath.toLocal8Bit().constData());
        ::close(fd);
    }
    return problem;
}

void UnixDomainTransportListener::preProcess()
{
    const QByteArray path = _socketPath.toLocal8Bit();
    QString problem;
    _socketFd = bindSocket(problem);
    if (_socketFd == -1)
        throw KConnectionException(problem, __FILE__, __LINE__);

    KLOG(KDO, KDebug::KDBG2) << "Changing socket file" << _socketPath << "ownership to" << _ownerUid << ":"
                             << _ownerGid;
    // The name holds our socket now, which nobody else can replace.
    if (::lchown(path.constData(), _ownerUid, _ownerGid) != 0)
        KLOG(KDO, KDebug::KERROR) << "Unable to chown" << _socketPath << kSafeNetworkErrorStr();
    ::chmod(path.constData(), 0660);

    if (::listen(_socketFd, ListenBacklog) != 0)
        throw KConnectionException(failure(TransportMessages::KN_UNIX_DOMAIN_LISTEN), __FILE__, __LINE__);
    KLOG(KDO, KDebug::KDBG1) << KDO_LOCATION << "created a new UnixDomainTransportListener listening on socket file"
                             << _socketPath;
}

void UnixDomainTransportListener::processIteration()
{
    const int fd = acceptNext(_socketFd);
    if (fd == -1)
        return;
    if (!handOver(fd, ConnectionContext::UNIX_DOMAIN_SOCKET))
        KLOG(KDO, KDebug::KWARNING) << KDO_LOCATION << "Transport refused new connection on socket file"
                                    << _socketPath << " - closing fd" << fd;
}

void UnixDomainTransportListener::postProcess()
{
    if (_socketFd != -1) {
        handOverBacklog(_socketFd, ConnectionContext::UNIX_DOMAIN_SOCKET);
        const int fd = _socketFd;
        _socketFd = -1;
        if (::close(fd) != 0)
            throw KConnectionException(QStringLiteral("close() error: %1").arg(kSafeNetworkErrorStr()), __FILE__,
                                       __LINE__);
    }
    KLOG(KDO, KDebug::KDBG1) << KDO_LOCATION << "Terminated UnixDomainTransportListener listening on socket file"
                             << _socketPath;
}

void UnixDomainTransportListener::handleError(const KException& error)
{
    KLOG(KDO, KDebug::KERROR) << KDO_LOCATION << "Exception: " << error.what();
}
