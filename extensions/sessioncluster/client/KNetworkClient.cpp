/*
 * Carries bytes to and from the session daemon over TCP or a Unix socket, blocking until a whole
 * buffer is through or throwing KException. Connecting is done with system calls on a plain
 * descriptor, which a fresh QTcpSocket then adopts for reading and writing. With a deadline per
 * request, connecting, sending and receiving all draw their waiting time from one budget kept by
 * nextWaitMs. The peer is checked before a Unix socket is adopted, and _peer is asked again at the
 * start of each send.
 */
#include "KNetworkClient.h"

#include "KDaemonPeer.h"
#include "KException.h"
#include "sess_cluster_globals.h"

#include <QtCore/QFile>
#include <QtNetwork/QTcpSocket>

#include <sys/time.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

QString systemText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

/// Closes the descriptor unless it was handed on.
class DescriptorGuard
{
public:
    explicit DescriptorGuard(int fd) : _fd(fd) {}
    ~DescriptorGuard()
    {
        if (_fd >= 0)
            ::close(_fd);
    }
    DescriptorGuard(const DescriptorGuard&) = delete;
    DescriptorGuard& operator=(const DescriptorGuard&) = delete;
    // The caller owns the descriptor from here on; with -1 left behind, the destructor closes
    // nothing.
    int release()
    {
        const int fd = _fd;
        _fd = -1;
        return fd;
    }

private:
    int _fd;
};

void setSendTimeout(int fd, int milliseconds)
{
    // 1500 ms becomes 1 s and 500000 µs.
    timeval limit{milliseconds / 1000, (milliseconds % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// A connect interrupted by a signal goes on in the kernel: wait for it to
// finish and take its outcome. With a limit (ms, -1 for none) a listener
// that takes no connections cannot hold the connect longer: the send
// time-out bounds the kernel's wait, and the limit the wait after a signal.
int connectWithInterruptSupport(int fd, const sockaddr* address, socklen_t length, int limitMs)
{
    // Started before connect, so a wait after a signal gets only what is left of the limit.
    const QDeadlineTimer deadline = limitMs < 0 ? QDeadlineTimer(QDeadlineTimer::Forever) : QDeadlineTimer(limitMs);
    if (limitMs >= 0)
        setSendTimeout(fd, qMax(1, limitMs)); // 0 would mean no limit
    if (::connect(fd, address, length) != 0) {
        int error = errno;
        if (error != EINTR) {
            // The send time-out ran out: EAGAIN on a Unix socket, EINPROGRESS over TCP.
            if (limitMs >= 0 && (error == EAGAIN || error == EINPROGRESS))
                error = ETIMEDOUT;
            throw KException(QStringLiteral("connect() failed: ") + systemText(error));
        }
        // POLLOUT reports that the connect has ended, well or badly; SO_ERROR below tells which.
        pollfd p{fd, POLLOUT, 0};
        for (;;) {
            const int ready = ::poll(&p, 1, deadline.isForever() ? -1 : int(deadline.remainingTime()));
            if (ready > 0)
                break;
            if (ready == 0)
                throw KException(QStringLiteral("connect() failed: ") + systemText(ETIMEDOUT));
            // A further signal only repeats the poll, with the time that remains.
            if (errno != EINTR)
                throw KException(QStringLiteral("poll() failed: ") + systemText(errno));
        }
        int pending = 0;
        socklen_t size = sizeof pending;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &size) != 0)
            throw KException(QStringLiteral("getsockopt() failed: ") + systemText(errno));
        if (pending != 0)
            throw KException(QStringLiteral("connect() failed: ") + systemText(pending));
    }
    // The limit was for connecting only; left in place, it would stay on the descriptor that the
    // caller goes on to use.
    if (limitMs >= 0)
        setSendTimeout(fd, 0);
    return fd;
}

} // namespace

KNetworkClient::KNetworkClient() : _socket(new QTcpSocket)
{
}

KNetworkClient::~KNetworkClient()
{
    if (connected()) {
        // An exception that left the destructor would end the program.
        try {
            disconnect();
        } catch (const KException&) {
        }
    }
    delete _socket;
}

bool KNetworkClient::connected() const
{
    return _socket->state() == QAbstractSocket::ConnectedState;
}

QString KNetworkClient::errorString() const
{
    return _socket->errorString();
}

bool KNetworkClient::deadlineExpired() const
{
    return _deadlineRunning && _deadline.hasExpired();
}

qint64 KNetworkClient::deadlineRemaining() const
{
    return _deadlineRunning ? qMax<qint64>(0, _deadline.remainingTime()) : -1;
}

// The first call under a deadline per request starts the budget, later ones get the rest: with
// 5000 ms and 1200 ms gone, the next wait is 3800 ms. A negative _waitMs stays negative and sets
// no limit.
int KNetworkClient::nextWaitMs()
{
    if (!_deadlinePerRequest || _waitMs < 0)
        return _waitMs;
    if (!_deadlineRunning) {
        _deadline = QDeadlineTimer(_waitMs);
        _deadlineRunning = true;
    }
    // Kept at 0 or above, because Qt takes -1 as waiting without end.
    return int(qBound<qint64>(0, _deadline.remainingTime(), _waitMs));
}

void KNetworkClient::renewSocket()
{
    // What was learned about the peer belongs to the old connection and must not carry over to the
    // next.
    _peer.forget();
    delete _socket;
    _socket = new QTcpSocket;
}

void KNetworkClient::adopt(int descriptor)
{
    if (!_socket->setSocketDescriptor(descriptor, QAbstractSocket::ConnectedState, QIODevice::ReadWrite)) {
        // Read before renewSocket deletes the socket that holds it.
        const QString text = _socket->errorString();
        ::close(descriptor);
        renewSocket();
        throw KException(QStringLiteral("Can't set socket descriptor: ") + text);
    }
}

void KNetworkClient::connect(const char* ip, quint16 port)
{
    if (connected())
        throw KException("The socket is already connected. Please disconnect first.");
    renewSocket();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw KException(QStringLiteral("Can't create a socket: ") + systemText(errno));
    DescriptorGuard guard(fd);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    // Takes numeric IPv4 addresses only; a host name fails here with EINVAL.
    if (!ip || ::inet_pton(AF_INET, ip, &address.sin_addr) != 1)
        throw KException(QStringLiteral("connect() failed: ") + systemText(EINVAL));
    connectWithInterruptSupport(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address,
                                _deadlinePerRequest ? nextWaitMs() : -1);
    // Released first because adopt closes the descriptor itself on failure; the guard would close
    // it a second time.
    adopt(guard.release());
}

void KNetworkClient::connect(const char* path)
{
    if (connected())
        throw KException("The socket is already connected. Please disconnect first.");
    renewSocket();
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw KException("connectToPeer: can't create socket");
    DescriptorGuard guard(fd);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path and its terminating zero must fit the address: refused before any copy.
    const size_t length = path ? std::strlen(path) : 0;
    if (!path || length >= sizeof address.sun_path)
        throw KException(QStringLiteral("connect() failed: ") + systemText(path ? ENAMETOOLONG : EINVAL));
    std::memcpy(address.sun_path, path, length + 1);
    connectWithInterruptSupport(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address,
                                _deadlinePerRequest ? nextWaitMs() : -1);
    // The handshake answers the peer's challenge with the password: only the
    // node's own daemon may be the peer.
    if (!_peer.check(fd, QFile::decodeName(path), KDaemonPeer::Sessd, SC))
        throw KException(QStringLiteral("connect() failed: ") + systemText(EPERM));
    adopt(guard.release());
}

void KNetworkClient::disconnect()
{
    // Gives unsent data up to a second to leave, then drops the connection. The fresh socket lets
    // the object connect again.
    _socket->disconnectFromHost();
    if (_socket->state() != QAbstractSocket::UnconnectedState && !_socket->waitForDisconnected(1000))
        _socket->abort();
    renewSocket();
}

void KNetworkClient::failAndDisconnect(const char* prefix)
{
    // Must come before disconnect, which replaces the socket and its error text. This method
    // always throws, so callers need no return after it.
    const QString text = _socket->errorString();
    disconnect();
    throw KException(QLatin1String(prefix) + text);
}

void KNetworkClient::sendBuffer(const void* buffer, quint64 size)
{
    if (!_peer.holds()) {
        disconnect();
        throw KException(QStringLiteral("Write error: ") + systemText(EPERM));
    }
    const char* at = static_cast<const char*>(buffer);
    quint64 left = size;
    while (left > 0) {
        kDebug3(SC) << "sending buffer:" << ". Size" << left;
        // Qt would warn on standard error about a socket that is not open.
        const qint64 written = connected() ? _socket->write(at, qint64(left)) : -1;
        // Running out of time while sending also ends the connection, since part of the buffer may
        // already be out.
        if (written < 0 || !_socket->waitForBytesWritten(nextWaitMs()))
            failAndDisconnect("Write error: ");
        at += written;
        left -= quint64(written);
    }
}

void KNetworkClient::receiveBuffer(void* buffer, quint64 size)
{
    char* at = static_cast<char*>(buffer);
    quint64 left = size;
    while (left > 0) {
        // Bytes already buffered are used first: waitForReadyRead waits for new data and could
        // time out with the answer already here.
        if (_socket->bytesAvailable() <= 0 && !_socket->waitForReadyRead(nextWaitMs())) {
            // A time-out leaves the connection open; other errors close it. Either way the buffer
            // may be partly filled.
            if (_socket->error() == QAbstractSocket::SocketTimeoutError)
                throw KException(QStringLiteral("Network timeout error (%1)").arg(_waitMs));
            failAndDisconnect("Network error while waiting for read: ");
        }
        // With 10 bytes wanted and 4 there, this reads 4 and the loop waits for the other 6.
        const qint64 count = _socket->read(at, qint64(qMin<quint64>(left, quint64(_socket->bytesAvailable()))));
        if (count < 0)
            failAndDisconnect("Read network error: ");
        at += count;
        left -= quint64(count);
    }
}
