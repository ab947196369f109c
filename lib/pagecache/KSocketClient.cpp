/*
 * Opens the client end of a stream connection from a connection string and ties a Unix peer to the
 * daemon it must be. connect() picks one of two transports; both first drop the former socket and
 * the former peer check, then share connectWithin() for the bounded wait. Failures leave as
 * KException, mostly with the text of errno, so errno has to survive from the failing call to
 * error(). beforeSend() repeats the peer check ahead of writes, since the answer at connect time
 * may no longer hold.
 */
#include "KSocketClient.h"

#include "KDaemonPeer.h"
#include "KException.h"
#include "KURI.h"

#include <QtCore/QDeadlineTimer>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QHostInfo>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

KSocketClient::KSocketClient(KDaemonPeer::Program daemon) : KSocketBase(-1), m_daemon(daemon) {}

KSocketClient::~KSocketClient() = default;

void KSocketClient::connect(const QString& connectionString, KDebug::StreamId log)
{
    KURI uri;
    if (!uri.parse(connectionString, log))
        throw KException(QStringLiteral("Invalid connection string: %1").arg(connectionString));
    // A string that parses but names neither transport gets the same text as one that does not
    // parse.
    switch (uri.getUriType()) {
    case KURI::kTcp:
        doConnectRemote(uri.getHost(), uri.getPort());
        break;
    case KURI::kUnix:
        doConnectLocal(uri.getPath(), log);
        break;
    default:
        throw KException(QStringLiteral("Invalid connection string: %1").arg(connectionString));
    }
}

bool KSocketClient::connectWithin(const void* address, unsigned int length)
{
    // Non-blocking from the start: a peer that does not accept must not hold
    // the caller beyond its deadline.
    const int flags = ::fcntl(m_socket, F_GETFL, 0);
    ::fcntl(m_socket, F_SETFL, flags | O_NONBLOCK);
    // Only EINPROGRESS and EINTR go on to the wait: in both cases the kernel keeps connecting by
    // itself, and a second connect() call would be wrong.
    errno = 0;
    if (::connect(m_socket, static_cast<const sockaddr*>(address), socklen_t(length)) == 0)
        return true;
    if (errno != EINPROGRESS && errno != EINTR)
        return false;
    const QDeadlineTimer deadline =
        m_timeoutMs < 0 ? QDeadlineTimer(QDeadlineTimer::Forever) : QDeadlineTimer(m_timeoutMs);
    // Each round takes the time still left, so signals cannot stretch the limit: with 1000 ms and
    // a signal after 400 ms, the next poll() waits about 600 ms.
    for (;;) {
        pollfd entry{m_socket, POLLOUT, 0};
        const int ready = ::poll(&entry, 1, deadline.isForever() ? -1 : int(deadline.remainingTime()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0) {
            // poll() does not set errno on a timeout, so the reason is put there for the caller's
            // error().
            errno = ETIMEDOUT;
            return false;
        }
        if (ready < 0)
            return false;
        // Writability only says that the attempt has ended, also when it was refused. SO_ERROR
        // holds the outcome, and 0 means connected.
        int failure = 0;
        socklen_t size = sizeof(failure);
        if (::getsockopt(m_socket, SOL_SOCKET, SO_ERROR, &failure, &size) != 0)
            return false;
        errno = failure;
        return failure == 0;
    }
}

void KSocketClient::doConnectLocal(const QString& path, KDebug::StreamId log)
{
    // The old descriptor and the old peer go together: a check made for the former socket must not
    // count for the new one.
    destroy();
    m_peer.forget();
    m_socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address;
    std::memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    const QByteArray bytes = path.toLocal8Bit();
    // The address holds 107 bytes and the zero; a longer path would name
    // another file.
    if (size_t(bytes.size()) >= sizeof(address.sun_path)) {
        errno = ENAMETOOLONG;
        throw KException(QStringLiteral("connectLocal() error: ") + error());
    }
    std::memcpy(address.sun_path, bytes.constData(), size_t(bytes.size()));
    if (m_socket == -1 || !connectWithin(&address, sizeof(address)))
        throw KException(QStringLiteral("connectLocal() error: ") + error());
    // The check needs a connected socket, and it comes before the caller can send a byte.
    if (!m_peer.check(m_socket, path, m_daemon, log)) {
        destroy();
        // Set after destroy(), whose system calls may change errno; error() reads it in the next
        // statement.
        errno = EPERM;
        throw KException(QStringLiteral("connectLocal() error: ") + error());
    }
}

void KSocketClient::doConnectRemote(const QString& host, int port)
{
    destroy();
    // A TCP peer has no user to check.
    m_peer.forget();
    const QHostInfo info = QHostInfo::fromName(host);
    if (info.addresses().isEmpty())
        throw KException(QStringLiteral("Could not resolve address: %1").arg(host));
    const QString addressText = info.addresses().first().toString();
    m_socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address;
    std::memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    // The port goes out in network order: 8080 is 0x1F90 and is stored as the bytes 1F 90.
    address.sin_port = htons(quint16(port));
    // 0 means the text is not dotted IPv4 and leaves errno alone, hence a text of its own; a
    // negative result sets errno, which error() puts into words.
    const int converted = ::inet_pton(AF_INET, addressText.toLatin1().constData(), &address.sin_addr);
    if (converted == 0)
        throw KException(QStringLiteral("connectRemote(): %1 is not presentatinon format")
                             .arg(QStringLiteral("%1:%2").arg(addressText, QString::number(port))));
    if (converted < 0)
        throw KException(QStringLiteral("connectRemote(): %1").arg(error()));
    errno = 0;
    if (m_socket == -1 || !connectWithin(&address, sizeof(address)))
        throw KException(QStringLiteral("connectRemote() error: ") + error());
}

void KSocketClient::beforeSend()
{
    if (m_peer.holds())
        return;
    destroy();
    errno = EPERM;
    throw KException(QStringLiteral("Send error: ") + error());
}
