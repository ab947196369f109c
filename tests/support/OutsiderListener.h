#ifndef OUTSIDERLISTENER_H
#define OUTSIDERLISTENER_H

// Another user (uid and gid 65534; a member of the web server's group when the
// test says so) listening at the names of daemons' sockets in a shared folder
// while the daemons are stopped: it takes every connection, keeps what comes
// in, and answers the first bytes of each connection with a reply of its
// choosing (a daemon's "all is well"). A client that checks its peer connects
// (the outsider counts it) and sends nothing. Needs root, to become that user; isPossible() says whether it is.
#include "OtherUserLocks.h"

#include <QtCore/QByteArray>
#include <QtCore/QFile>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

class OutsiderListener
{
public:
    static constexpr uid_t Uid = 65534;

    static bool isPossible() { return OtherUserProcess::isPossible(); }

    /// The frame a channel daemon answers a status query with, status 0.
    static QByteArray channelStatusReply()
    {
        const QByteArray body("{\"statusCode\": 0, \"customStatusCode\": 0, \"customStatusString\": \"\"}");
        const qint32 length = body.size();
        return QByteArray(reinterpret_cast<const char*>(&length), sizeof(length)) + body;
    }

    /// Listens at every path of `paths` (their folders must let the user in,
    /// as a member of `group` when one is given); ready() says whether it
    /// does at all of them. `user`: another user than 65534 (the web
    /// server's, say), then of `group` alone.
    explicit OutsiderListener(const QStringList& paths, const QByteArray& reply = QByteArray(), gid_t group = gid_t(-1),
                              uid_t user = Uid)
    {
        std::vector<QByteArray> native;
        for (const QString& path : paths)
            native.push_back(QFile::encodeName(path));
        if (::pipe(_report) != 0)
            return;
        _pid = ForkedChild::start([&]() {
            _ready.closeReadEnd();
            _release.closeWriteEnd();
            ::close(_report[0]);
            const bool became = user == Uid ? OtherUserProcess::become(group)
                                            : group != gid_t(-1) && ::setgroups(1, &group) == 0 &&
                                                  ::setgid(group) == 0 && ::setuid(user) == 0;
            if (!became) {
                std::perror("become the listening user");
                return 1;
            }
            std::vector<int> listeners;
            for (const QByteArray& path : native) {
                const int fd = listenAt(path);
                if (fd < 0) {
                    std::fprintf(stderr, "the outsider cannot listen at %s: %s\n", path.constData(),
                                 std::strerror(errno));
                    return 1;
                }
                listeners.push_back(fd);
            }
            _ready.open();
            serve(listeners, reply, _release, _report[1]);
            return 0;
        });
        ::close(_report[1]);
        _report[1] = -1;
        _ready.closeWriteEnd();
        _release.closeReadEnd();
        _isReady = _pid > 0 && _ready.waitOpen(30000);
    }
    ~OutsiderListener()
    {
        stop();
        if (_report[0] >= 0)
            ::close(_report[0]);
    }
    OutsiderListener(const OutsiderListener&) = delete;
    OutsiderListener& operator=(const OutsiderListener&) = delete;

    bool ready() const { return _isReady; }

    /// Stops the outsider and takes its account; false when it did not give
    /// one (it died, or did not end in time).
    bool stop()
    {
        if (_pid <= 0)
            return _stopped;
        _release.open();
        char text[64] = {};
        size_t filled = 0;
        pollfd entry{_report[0], POLLIN, 0};
        while (filled < sizeof(text) - 1 && ::poll(&entry, 1, 30000) > 0) {
            const ssize_t n = ::read(_report[0], text + filled, sizeof(text) - 1 - filled);
            if (n <= 0)
                break;
            filled += size_t(n);
        }
        const int code = ForkedChild::wait(_pid, 30000);
        _pid = -1;
        long long received = -1;
        _stopped = code == 0 && std::sscanf(text, "%d %lld", &_connections, &received) == 2;
        _received = received;
        return _stopped;
    }

    /// After stop(): the connections made to it, and the bytes they brought.
    int connections() const { return _connections; }
    qint64 received() const { return _received; }

private:
    static int listenAt(const QByteArray& path)
    {
        sockaddr_un address;
        std::memset(&address, 0, sizeof address);
        address.sun_family = AF_UNIX;
        if (size_t(path.size()) >= sizeof address.sun_path)
            return -1;
        std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::chmod(path.constData(), 0777) != 0 || ::listen(fd, 64) != 0)
            return -1;
        return fd;
    }

    /// Until the test lets go: takes connections, keeps
    /// their bytes, answers each once; then takes what is still queued and
    /// writes "<connections> <bytes>" to `report`.
    static void serve(const std::vector<int>& listeners, const QByteArray& reply, ForkedChild::Gate& release,
                      int report)
    {
        struct Peer
        {
            int fd;
            bool answered;
        };
        std::vector<Peer> peers;
        int connections = 0;
        long long received = 0;
        const auto take = [&](int listener) {
            int fd;
            while ((fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
                ++connections;
                peers.push_back({fd, false});
            }
        };
        const auto drain = [&](Peer& peer) {
            char buffer[4096];
            ssize_t n;
            while ((n = ::recv(peer.fd, buffer, sizeof buffer, 0)) > 0) {
                received += n;
                if (!peer.answered && !reply.isEmpty())
                    ::send(peer.fd, reply.constData(), size_t(reply.size()), MSG_NOSIGNAL);
                peer.answered = true;
            }
            return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        };
        // Two minutes at most, and never beyond the test's own process.
        const pid_t test = ::getppid();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (std::chrono::steady_clock::now() < deadline && ::getppid() == test) {
            std::vector<pollfd> entries;
            for (int fd : listeners)
                entries.push_back({fd, POLLIN, 0});
            for (const Peer& peer : peers)
                entries.push_back({peer.fd, POLLIN, 0});
            if (::poll(entries.data(), nfds_t(entries.size()), 0) < 0 && errno != EINTR)
                break;
            for (int fd : listeners)
                take(fd);
            for (size_t i = 0; i < peers.size();) {
                if (drain(peers[i])) {
                    ::close(peers[i].fd);
                    peers.erase(peers.begin() + long(i));
                } else {
                    ++i;
                }
            }
            // The wait between two looks.
            if (release.waitOpen(20))
                break;
        }
        for (int fd : listeners)
            take(fd);
        for (Peer& peer : peers) {
            drain(peer);
            ::close(peer.fd);
        }
        char text[64];
        const int length = std::snprintf(text, sizeof text, "%d %lld\n", connections, received);
        if (::write(report, text, size_t(length)) != length)
            std::perror("report");
    }

    ForkedChild::Gate _ready;
    ForkedChild::Gate _release;
    int _report[2] = {-1, -1};
    pid_t _pid = -1;
    bool _isReady = false;
    bool _stopped = false;
    int _connections = 0;
    qint64 _received = 0;
};

#endif // OUTSIDERLISTENER_H
