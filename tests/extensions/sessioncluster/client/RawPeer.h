#ifndef RAWPEER_H
#define RAWPEER_H

#include <QtCore/QByteArray>
#include <QtCore/QTemporaryDir>

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

/// A bare peer on a Unix socket in a private directory: accepts one client
/// and exchanges raw bytes with it, every wait bounded.
class RawPeer
{
public:
    RawPeer() : _path(QFile::encodeName(_dir.filePath(QStringLiteral("peer.sock"))))
    {
        _listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, _path.constData(), size_t(_path.size()) + 1);
        if (::bind(_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(_listener, 8) != 0) {
            ::close(_listener);
            _listener = -1;
        }
    }
    ~RawPeer()
    {
        closeClient();
        if (_listener >= 0)
            ::close(_listener);
    }
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    bool listening() const { return _listener >= 0; }
    const QByteArray& path() const { return _path; }

    /// Takes the waiting client; false when none comes in time.
    bool accept(int timeoutMs = 10000)
    {
        pollfd p{_listener, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) != 1)
            return false;
        _client = ::accept4(_listener, nullptr, nullptr, SOCK_CLOEXEC);
        return _client >= 0;
    }
    int client() const { return _client; }
    void closeClient()
    {
        if (_client >= 0)
            ::close(_client);
        _client = -1;
    }

    bool send(const QByteArray& bytes) const
    {
        return ::send(_client, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL) == bytes.size();
    }

    /// Up to `size` bytes, reading until that many came, the client closed, or
    /// nothing arrived for `quietMs`.
    QByteArray read(int size, int quietMs = 10000) const
    {
        QByteArray got;
        char buffer[4096];
        while (got.size() < size) {
            pollfd p{_client, POLLIN, 0};
            if (::poll(&p, 1, quietMs) != 1)
                break;
            const ssize_t n = ::recv(_client, buffer, std::min<size_t>(sizeof buffer, size_t(size - got.size())), 0);
            if (n <= 0)
                break;
            got.append(buffer, int(n));
        }
        return got;
    }

private:
    QTemporaryDir _dir;
    QByteArray _path;
    int _listener = -1;
    int _client = -1;
};

#endif // RAWPEER_H
