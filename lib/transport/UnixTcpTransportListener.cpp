#include "UnixTcpTransportListener.h"

#include "KConnectionException.h"
#include "KDOLog.h"
#include "NetworkClient.h"
#include "TransportMessages.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
QString failure(quint32 id)
{
    return TransportMessages::withSystemError(TransportMessages::messageFormat(id));
}
} // namespace

UnixTcpTransportListener::UnixTcpTransportListener(TransportAcceptHandler* acceptHandler, Transport* transport,
                                                   unsigned short port, const QHostAddress& hostAddress)
    : TransportListener(acceptHandler, transport),
      _listenPort(port),
      _hostAddress(hostAddress),
      _socketFd(-1)
{
}

UnixTcpTransportListener::~UnixTcpTransportListener() = default;

int UnixTcpTransportListener::bindSocket(QString& problem) const
{
    bool isIPv4 = false;
    const quint32 host = _hostAddress.toIPv4Address(&isIPv4);
    if (!isIPv4) {
        problem = TransportMessages::messageFormat(TransportMessages::KN_TCP_BIND_FAILED).arg(_listenPort) +
                  QStringLiteral("(not an IPv4 address: '%1')").arg(_hostAddress.toString());
        return -1;
    }

    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd == -1) {
        problem = failure(TransportMessages::KN_TCP_CREATE);
        return -1;
    }
    const int on = 1;
    sockaddr_in address;
    std::memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_port = htons(_listenPort);
    address.sin_addr.s_addr = htonl(host);
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0)
        problem = failure(TransportMessages::KN_SETSOCKOPT_FAILED).arg(QStringLiteral("SO_REUSEADDR"));
    else if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
        problem = failure(TransportMessages::KN_TCP_BIND_FAILED).arg(_listenPort);
    else
        return fd;
    ::close(fd);
    return -1;
}

QString UnixTcpTransportListener::bindProblem()
{
    QString problem;
    const int fd = bindSocket(problem);
    if (fd != -1)
        ::close(fd);
    return problem;
}

void UnixTcpTransportListener::preProcess()
{
    QString problem;
    _socketFd = bindSocket(problem);
    if (_socketFd == -1)
        throw KConnectionException(problem, __FILE__, __LINE__);
    if (::listen(_socketFd, ListenBacklog) != 0)
        throw KConnectionException(failure(TransportMessages::KN_TCP_LISTEN), __FILE__, __LINE__);

    sockaddr_in address;
    socklen_t length = sizeof(address);
    if (::getsockname(_socketFd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        _listenPort = ntohs(address.sin_port);
    // Every peer that can reach the address may send reports and commands.
    if (!_hostAddress.isLoopback())
        KLOG(KDO, KDebug::KWARNING) << KDO_LOCATION << "TCP transport listens on the non-loopback address"
                                    << _hostAddress.toString() << "port" << port()
                                    << ": any host that reaches it can send reports and commands";
    KLOG(KDO, KDebug::KNOTICE) << KDO_LOCATION << "created a new UnixTcpTransportListener listening on port"
                               << port();
}

void UnixTcpTransportListener::processIteration()
{
    const int fd = acceptNext(_socketFd);
    if (fd == -1)
        return;
    const int on = 1;
    if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) != 0) {
        const QString error = kSafeNetworkErrorStr();
        ::close(fd);
        throw KConnectionException(TransportMessages::messageFormat(TransportMessages::KN_SETSOCKOPT_FAILED)
                                           .arg(QStringLiteral("TCP_NODELAY")) +
                                       QLatin1Char('(') + error + QLatin1Char(')'),
                                   __FILE__, __LINE__);
    }
    if (!handOver(fd, ConnectionContext::TCP_SOCKET))
        KLOG(KDO, KDebug::KWARNING) << KDO_LOCATION << "Transport refused new connection on port" << port()
                                    << " - closing fd" << fd;
}

void UnixTcpTransportListener::postProcess()
{
    if (_socketFd != -1) {
        handOverBacklog(_socketFd, ConnectionContext::TCP_SOCKET);
        const int fd = _socketFd;
        _socketFd = -1;
        if (::close(fd) != 0)
            throw KConnectionException(failure(TransportMessages::KN_TCP_CLOSE), __FILE__, __LINE__);
    }
    KLOG(KDO, KDebug::KNOTICE) << KDO_LOCATION << "Terminated UnixTcpTransportListener listening on port" << port();
}

void UnixTcpTransportListener::handleError(const KException& error)
{
    KLOG(KDO, KDebug::KERROR) << KDO_LOCATION << "Exception: " << error.what();
}
