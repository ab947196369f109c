#include "UnixDomainNetworkClient.h"

#include "KConnectionException.h"
#include "KDOLog.h"
#include "KDaemonPeer.h"
#include "KWriteException.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>

UnixDomainNetworkClient::UnixDomainNetworkClient(const char* path, KDaemonPeer::Program daemon)
    : _path(QString::fromLocal8Bit(path)), _daemon(daemon)
{
}

UnixDomainNetworkClient::~UnixDomainNetworkClient() = default;

void UnixDomainNetworkClient::connect()
{
    const QByteArray path = _path.toLocal8Bit();
    sockaddr_un address;
    std::memset(&address, 0, sizeof(address));
    // A cut path would name another socket: refuse it instead.
    if (path.size() >= static_cast<int>(sizeof(address.sun_path))) {
        errno = ENAMETOOLONG;
        throw KConnectionException(messageFormat(KN_CONNECT_FAILED).arg(_path) + QLatin1Char('(') +
                                       kSafeNetworkErrorStr() + QLatin1Char(')'),
                                   __FILE__, __LINE__);
    }
    disconnect();
    _fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (_fd == -1)
        throw KConnectionException(messageFormat(KN_UNIX_DOMAIN_CREATE) + QLatin1Char('(') + kSafeNetworkErrorStr() +
                                       QLatin1Char(')'),
                                   __FILE__, __LINE__);
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.constData(), static_cast<size_t>(path.size()));
    connectWithTimeout(&address, sizeof(address), _path, PendingErrorReport::ConnectionTimeout);
    if (!_peer.check(_fd, _path, _daemon, KDO)) {
        disconnect();
        errno = EPERM;
        throw KConnectionException(messageFormat(KN_CONNECT_FAILED).arg(_path) + QLatin1Char('(') +
                                       kSafeNetworkErrorStr() + QLatin1Char(')'),
                                   __FILE__, __LINE__);
    }
}

void UnixDomainNetworkClient::beforeSend()
{
    if (_peer.holds())
        return;
    disconnect();
    errno = EPERM;
    throw KWriteException(messageFormat(KN_WRITE_FAILED).arg(_path) + QLatin1Char('(') + kSafeNetworkErrorStr() +
                              QLatin1Char(')'),
                          __FILE__, __LINE__);
}
