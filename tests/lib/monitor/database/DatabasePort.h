/*
 * Relays TCP connections on the loopback address to a database server, and can be switched on and
 * off while its port number stays the same. The constructor binds a socket without listening,
 * which reserves the port while connections are refused. forward() listens and starts pump() on a
 * thread; refuse() stops that thread and closes the socket, and a later forward() binds the same
 * port again. The listening descriptor changes only while no pump runs, so _stop is the one value
 * both threads use at the same time.
 */
#ifndef DATABASEPORT_H
#define DATABASEPORT_H

#include <QtCore/QByteArray>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

/// A TCP port on 127.0.0.1 that refuses connections, as a stopped database
/// server does, until it is told to forward them to the real server.
class DatabasePort
{
public:
    explicit DatabasePort(quint16 targetPort) : _targetPort(targetPort)
    {
        // Port 0 lets the kernel pick a free port; getsockname() reads back which one it took.
        _listener = bound(0);
        sockaddr_in address;
        socklen_t length = sizeof(address);
        ::getsockname(_listener, reinterpret_cast<sockaddr*>(&address), &length);
        _port = ntohs(address.sin_port);
    }
    // Also joins the pump: destroying a std::thread that is still joinable would end the process.
    ~DatabasePort() { refuse(); }

    quint16 port() const { return _port; }

    /// Connections reach the server from now on.
    void forward()
    {
        if (_listener == -1)
            _listener = bound(_port);
        ASSERT_EQ(::listen(_listener, 16), 0);
        // Cleared before the thread starts, or a pump started after refuse() would leave its loop
        // at once.
        _stop = false;
        _thread = std::thread([this] { pump(); });
    }
    /// Open connections are cut and new ones refused.
    void refuse()
    {
        _stop = true;
        if (_thread.joinable())
            _thread.join();
        // Closed only after the join, because the pump polls and accepts on this descriptor.
        if (_listener != -1)
            ::close(_listener);
        _listener = -1;
    }

private:
    static int bound(quint16 port)
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Without SO_REUSEADDR, binding the same port again could fail while earlier connections
        // linger in TIME_WAIT.
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in address;
        std::memset(&address, 0, sizeof(address));
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0) << std::strerror(errno);
        return fd;
    }

    static int connectTo(quint16 port)
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address;
        std::memset(&address, 0, sizeof(address));
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd != -1 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    void pump()
    {
        std::vector<std::pair<int, int>> pairs;
        while (!_stop) {
            // Rebuilt each round: entry 0 is the listener, and pair i has its client at 1 + 2i and
            // its server at 2 + 2i, so pair 1 uses entries 3 and 4.
            std::vector<pollfd> fds{{_listener, POLLIN, 0}};
            for (const auto& pair : pairs) {
                fds.push_back({pair.first, POLLIN, 0});
                fds.push_back({pair.second, POLLIN, 0});
            }
            // The 50 ms limit lets an idle pump notice _stop.
            if (::poll(fds.data(), fds.size(), 50) <= 0)
                continue;
            // Only the pairs that were polled have entries in fds; a pair
            // accepted now is kept as it is.
            std::vector<std::pair<int, int>> open;
            if (fds[0].revents & POLLIN) {
                const int client = ::accept4(_listener, nullptr, nullptr, SOCK_CLOEXEC);
                const int server = connectTo(_targetPort);
                if (client != -1 && server != -1) {
                    open.emplace_back(client, server);
                } else {
                    if (client != -1)
                        ::close(client);
                    if (server != -1)
                        ::close(server);
                }
            }
            for (size_t i = 0; i < pairs.size(); ++i) {
                bool closed = false;
                for (int side = 0; side < 2; ++side) {
                    const pollfd& entry = fds[1 + 2 * i + side];
                    if (!(entry.revents & (POLLIN | POLLHUP | POLLERR)))
                        continue;
                    char buffer[65536];
                    const ssize_t n = ::recv(entry.fd, buffer, sizeof(buffer), 0);
                    const int to = side == 0 ? pairs[i].second : pairs[i].first;
                    // Zero means the peer closed and a negative value an error. A short send also
                    // ends the pair, as the rest of the buffer would be lost. MSG_NOSIGNAL keeps a
                    // closed peer from raising SIGPIPE in the test process.
                    if (n <= 0 || ::send(to, buffer, size_t(n), MSG_NOSIGNAL) != n)
                        closed = true;
                }
                if (closed) {
                    ::close(pairs[i].first);
                    ::close(pairs[i].second);
                } else {
                    open.push_back(pairs[i]);
                }
            }
            pairs.swap(open);
        }
        for (const auto& pair : pairs) {
            ::close(pair.first);
            ::close(pair.second);
        }
    }

    quint16 _targetPort;
    quint16 _port = 0;
    int _listener = -1;
    std::atomic<bool> _stop{false};
    std::thread _thread;
};

#endif // DATABASEPORT_H
