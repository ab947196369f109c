#ifndef TRANSPORTTESTSUPPORT_H
#define TRANSPORTTESTSUPPORT_H

#include "ConnectionContext.h"
#include "TestWait.h"
#include "TransportMessageHandler.h"

#include <QtCore/QByteArray>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QtEndian>

#include <arpa/inet.h>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

/// Raw peers and a recording message handler for tests of the server side of
/// the socket transport. Waits poll with generous limits; nothing sleeps as
/// synchronisation.
namespace TransportTest
{
const int WaitMs = 10000;

inline QByteArray frame(const QByteArray& body)
{
    const quint32 raw = qToBigEndian(static_cast<quint32>(body.size()));
    return QByteArray(reinterpret_cast<const char*>(&raw), 4) + body;
}

inline QByteArray prefix(quint32 length)
{
    const quint32 raw = qToBigEndian(length);
    return QByteArray(reinterpret_cast<const char*>(&raw), 4);
}

/// Polls `condition` until it holds or `ms` pass.
inline bool waitUntil(const std::function<bool()>& condition, int ms = WaitMs)
{
    return TestWait::waitUntil(condition, ms, 2);
}

/// A descriptor connected to the address, retried until the listener is up; -1 on time-out.
inline int connectRetrying(int domain, const sockaddr* address, socklen_t length)
{
    int fd = -1;
    waitUntil([&] {
        fd = ::socket(domain, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(fd, address, length) == 0)
            return true;
        ::close(fd);
        fd = -1;
        return false;
    });
    return fd;
}

inline int connectUnix(const QString& path)
{
    sockaddr_un address;
    std::memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    const QByteArray bytes = path.toLocal8Bit();
    std::memcpy(address.sun_path, bytes.constData(), std::min(sizeof(address.sun_path) - 1, size_t(bytes.size())));
    return connectRetrying(AF_UNIX, reinterpret_cast<sockaddr*>(&address), sizeof(address));
}

/// Waits until the Unix socket at `path` accepts a connection (closed at
/// once); false on time-out, or as soon as `alive` says its server is gone.
inline bool waitUntilAccepting(const QString& path, const std::function<bool()>& alive, int ms = WaitMs)
{
    if (!waitUntil([&] { return QFile::exists(path) || !alive(); }, ms) || !alive())
        return false;
    const int peer = connectUnix(path);
    if (peer == -1)
        return false;
    ::close(peer);
    return true;
}

/// A loopback port nothing listens on at the moment (0 when none was found).
inline int freeLoopbackPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    int port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    if (fd >= 0)
        ::close(fd);
    return port;
}

inline int connectTcp(quint16 port)
{
    sockaddr_in address;
    std::memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return connectRetrying(AF_INET, reinterpret_cast<sockaddr*>(&address), sizeof(address));
}

inline bool writeAll(int fd, const QByteArray& bytes)
{
    return ::send(fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL) == bytes.size();
}

/// Reads until `count` bytes came, the peer closed or `ms` passed.
inline QByteArray readBytes(int fd, int count, int ms = WaitMs)
{
    QByteArray data;
    QElapsedTimer timer;
    timer.start();
    while (data.size() < count && timer.elapsed() < ms) {
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, 50) <= 0)
            continue;
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, std::min<size_t>(sizeof(buffer), size_t(count - data.size())), 0);
        if (n <= 0)
            break;
        data.append(buffer, int(n));
    }
    return data;
}

/// True once the server has closed the connection (end of stream or reset).
inline bool closedByServer(int fd, int ms = WaitMs)
{
    return waitUntil(
        [fd] {
            pollfd entry{fd, POLLIN, 0};
            if (::poll(&entry, 1, 0) <= 0)
                return false;
            char byte;
            return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
        },
        ms);
}

/// Keeps every message with the listener id of its connection; may answer
/// each message through `onMessage`.
class RecordingHandler : public TransportMessageHandler
{
public:
    void messageReceived(CommMessage message, ConnectionContext* context) override
    {
        {
            std::lock_guard<std::mutex> guard(_mutex);
            _messages.append(message);
            _listenerIds.append(context->parentId());
        }
        _arrived.notify_all();
        if (onMessage)
            onMessage(message, context);
    }
    bool waitFor(int count, int ms = WaitMs)
    {
        std::unique_lock<std::mutex> lock(_mutex);
        return _arrived.wait_for(lock, std::chrono::milliseconds(ms), [&] { return _messages.size() >= count; });
    }
    QList<QByteArray> messages() const
    {
        std::lock_guard<std::mutex> guard(_mutex);
        return _messages;
    }
    QList<QUuid> listenerIds() const
    {
        std::lock_guard<std::mutex> guard(_mutex);
        return _listenerIds;
    }

    std::function<void(const CommMessage&, ConnectionContext*)> onMessage;

private:
    mutable std::mutex _mutex;
    std::condition_variable _arrived;
    QList<QByteArray> _messages;
    QList<QUuid> _listenerIds;
};
} // namespace TransportTest

#endif // TRANSPORTTESTSUPPORT_H
