/*
 * Relays TCP bytes between test clients and a server through one background thread that polls the
 * listener and both ends of each connection. The constructor opens the listener and learns its
 * port before it starts the thread; from then on the descriptors belong to that thread until the
 * destructor has joined it. The test's thread asks for an outage or its end through one atomic
 * flag and waits for a second one to follow.
 */
#ifndef TESTTCPPROXY_H
#define TESTTCPPROXY_H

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
/// database outage without touching the server itself.
class TestTcpProxy
{
public:
    TestTcpProxy(const char* targetIp, int targetPort) : _targetPort(targetPort)
    {
        inet_pton(AF_INET, targetIp, &_targetAddr);
        // Port 0 lets the kernel pick a free port, which getsockname then reports; restore() binds
        // that same number again.
        _listenFd = openListener(0);
        sockaddr_in addr{};
        socklen_t len = sizeof(addr);
        getsockname(_listenFd, reinterpret_cast<sockaddr*>(&addr), &len);
        _port = ntohs(addr.sin_port);
        _thread = std::thread([this] { loop(); });
    }
    ~TestTcpProxy()
    {
        // The order matters: loop() sees the flag at its next pass, and only after the join may
        // this thread touch the descriptors.
        _stop = true;
        _thread.join();
        closeAll();
    }
    TestTcpProxy(const TestTcpProxy&) = delete;
    TestTcpProxy& operator=(const TestTcpProxy&) = delete;

    int port() const { return _port; }
    void cut() { setUp(false); }
    void restore() { setUp(true); }

private:
    // Waits up to 6000 x 10 ms, about a minute, for loop() to reach the wanted state.
    void setUp(bool up)
    {
        _wantUp = up;
        // Bounded: a proxy thread that is gone leaves the test to fail on
        // the connection instead of hanging it.
        for (int i = 0; i < 6000 && _isUp != up; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    int openListener(int port)
    {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        // Lets restore() bind the port while connections from before the cut linger in TIME_WAIT.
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
        // Tells loop() there is no listener, and keeps the destructor from closing it again after
        // a cut.
        _listenFd = -1;
        for (const auto& pair : _pairs) {
            close(pair.first);
            close(pair.second);
        }
        _pairs.clear();
    }

    void accept()
    {
        const int client = ::accept4(_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            return;
        const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(uint16_t(_targetPort));
        addr.sin_addr = _targetAddr;
        // The client is already accepted here, so with the target down it sees its connection
        // close, not a refusal.
        if (connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
            close(client);
            close(server);
            return;
        }
        _pairs.emplace_back(client, server);
    }

    // Copies what one side sent to the other; false when the side closed.
    static bool relay(int from, int to)
    {
        char buffer[16384];
        const ssize_t n = read(from, buffer, sizeof(buffer));
        if (n <= 0)
            return false;
        // write may take fewer bytes than offered, so it continues from the first unsent one.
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
            for (const auto& pair : _pairs) {
                fds.push_back({pair.first, POLLIN, 0});
                fds.push_back({pair.second, POLLIN, 0});
            }
            // The timeout bounds how long an idle relay overlooks a cut or stop; after a cut
            // nothing is polled and this is a plain 20 ms sleep.
            if (poll(fds.data(), fds.size(), 20) <= 0)
                continue;
            // Counted before accept() appends a pair that has no entries in fds. With a listener
            // and two pairs, fds holds the listener at 0 and the pairs at 1-2 and 3-4.
            const size_t polled = _pairs.size();
            size_t i = 0;
            if (_listenFd >= 0 && (fds[i++].revents & POLLIN))
                accept();
            std::vector<std::pair<int, int>> alive;
            for (size_t p = 0; p < polled; ++p, i += 2) {
                const auto pair = _pairs[p];
                bool ok = true;
                // Any event counts, not just POLLIN: on a hang-up or error, the read in relay()
                // finds out and the pair is dropped.
                if (fds[i].revents)
                    ok = relay(pair.first, pair.second);
                if (ok && fds[i + 1].revents)
                    ok = relay(pair.second, pair.first);
                if (ok) {
                    alive.push_back(pair);
                } else {
                    close(pair.first);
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
    // Starts true because the constructor has already opened the listener; otherwise loop() would
    // open a second one.
    std::atomic<bool> _isUp{true};
    std::thread _thread;
};

#endif // TESTTCPPROXY_H
