#ifndef TESTTCPPROXY_H
#define TESTTCPPROXY_H

#include "TestWait.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

/// A loopback TCP relay in front of a server, which a test can cut (every
/// connection dropped, new ones refused) and restore on the same port: a
/// database outage without touching the server itself. Or stall at the next
/// query a MySQL client sends: from that query on nothing is forwarded
/// either way and every socket stays open, new connections are taken and
/// never answered, as a server that stops answering in the middle of a query.
class TestTcpProxy
{
public:
    TestTcpProxy(const char* targetIp, int targetPort) : _targetPort(targetPort)
    {
        inet_pton(AF_INET, targetIp, &_targetAddr);
        _listenFd = openListener(0);
        sockaddr_in addr{};
        socklen_t len = sizeof(addr);
        getsockname(_listenFd, reinterpret_cast<sockaddr*>(&addr), &len);
        _port = ntohs(addr.sin_port);
        _thread = std::thread([this] { loop(); });
    }
    ~TestTcpProxy()
    {
        _stop = true;
        _thread.join();
        closeAll();
    }
    TestTcpProxy(const TestTcpProxy&) = delete;
    TestTcpProxy& operator=(const TestTcpProxy&) = delete;

    int port() const { return _port; }
    void cut() { setUp(false); }
    void restore() { setUp(true); }
    void stallAtTheNextQuery() { _stallArmed = true; }
    /// A query waits for its answer.
    bool isStalled() const { return _isStalled; }
    /// The bytes clients sent from the query on, which no server saw.
    long long heldBytes() const { return _held; }
    /// The connections taken so far.
    int connections() const { return _accepted; }

private:
    void setUp(bool up)
    {
        _wantUp = up;
        // Bounded: a proxy thread that is gone leaves the test to fail on
        // the connection instead of hanging it.
        TestWait::waitUntil([&] { return _isUp == up; }, 60000, 10);
    }

    int openListener(int port)
    {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(uint16_t(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        listen(fd, 16);
        return fd;
    }

    void closeAll()
    {
        if (_listenFd >= 0)
            close(_listenFd);
        _listenFd = -1;
        for (const auto& pair : _pairs) {
            close(pair.first);
            if (pair.second >= 0)
                close(pair.second);
        }
        _pairs.clear();
    }

    void accept()
    {
        const int client = ::accept4(_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            return;
        ++_accepted;
        if (_isStalled) {
            // Taken, and never a word from the server.
            _pairs.emplace_back(client, -1);
            return;
        }
        const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(uint16_t(_targetPort));
        addr.sin_addr = _targetAddr;
        if (connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
            close(client);
            close(server);
            return;
        }
        _pairs.emplace_back(client, server);
    }

    // Takes what a client sent while stalled; false when it closed.
    bool hold(int from)
    {
        char buffer[16384];
        const ssize_t n = read(from, buffer, sizeof(buffer));
        if (n <= 0)
            return false;
        _held += n;
        return true;
    }

    // A MySQL command packet that asks the server for work: the first of a
    // command's packets (sequence 0) with a query, a prepare or an execute.
    static bool isQuery(const char* data, ssize_t n)
    {
        return n > 4 && data[3] == 0 && (data[4] == 0x03 || data[4] == 0x16 || data[4] == 0x17);
    }

    // Copies what one side sent to the other; false when the side closed.
    // A client's query, once the stall is armed, is held instead.
    bool relay(int from, int to, bool fromClient)
    {
        char buffer[16384];
        const ssize_t n = read(from, buffer, sizeof(buffer));
        if (n <= 0)
            return false;
        if (fromClient && _stallArmed && isQuery(buffer, n)) {
            _held += n;
            _isStalled = true;
            return true;
        }
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = write(to, buffer + done, size_t(n - done));
            if (w <= 0)
                return false;
            done += w;
        }
        return true;
    }

    void loop()
    {
        while (!_stop) {
            if (_wantUp != _isUp) {
                if (_wantUp)
                    _listenFd = openListener(_port);
                else
                    closeAll();
                _isUp = bool(_wantUp);
            }
            std::vector<pollfd> fds;
            if (_listenFd >= 0)
                fds.push_back({_listenFd, POLLIN, 0});
            // Stalled, the servers' sides are not read: what they answer stays unsent.
            for (const auto& pair : _pairs) {
                fds.push_back({pair.first, POLLIN, 0});
                fds.push_back({_isStalled ? -1 : pair.second, POLLIN, 0});
            }
            if (poll(fds.data(), fds.size(), 20) <= 0)
                continue;
            const size_t polled = _pairs.size();
            size_t i = 0;
            if (_listenFd >= 0 && (fds[i++].revents & POLLIN))
                accept();
            std::vector<std::pair<int, int>> alive;
            for (size_t p = 0; p < polled; ++p, i += 2) {
                const auto pair = _pairs[p];
                bool ok = true;
                if (fds[i].revents)
                    ok = _isStalled ? hold(pair.first) : relay(pair.first, pair.second, true);
                if (ok && fds[i + 1].revents && !_isStalled)
                    ok = relay(pair.second, pair.first, false);
                if (ok) {
                    alive.push_back(pair);
                } else {
                    close(pair.first);
                    if (pair.second >= 0)
                        close(pair.second);
                }
            }
            // Pairs accepted in this pass were not polled yet.
            for (size_t p = polled; p < _pairs.size(); ++p)
                alive.push_back(_pairs[p]);
            _pairs = alive;
        }
    }

    int _targetPort;
    in_addr _targetAddr{};
    int _listenFd = -1;
    int _port = 0;
    std::vector<std::pair<int, int>> _pairs;
    std::atomic<bool> _stop{false};
    std::atomic<bool> _wantUp{true};
    std::atomic<bool> _isUp{true};
    std::atomic<bool> _stallArmed{false};
    std::atomic<bool> _isStalled{false};
    std::atomic<long long> _held{0};
    std::atomic<int> _accepted{0};
    std::thread _thread;
};

#endif // TESTTCPPROXY_H
