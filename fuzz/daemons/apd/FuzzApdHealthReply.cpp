// An application's answer to apd's health check: the input's first line is
// the health check path of the application's descriptor, the rest is the
// bytes a server on this machine sends back to the request (and closes).
// Whatever they hold, the check ends within its time limit, passes only for a
// status from 200 to 399 and otherwise says why it failed.
#include "KDCommon.h"
#include "KDeplAppStatus.h"
#include "KStatusReporter.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace
{
/// Answers every connection with the current reply and closes it.
class Server
{
public:
    Server()
    {
        _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (_fd < 0 || ::bind(_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
            || ::listen(_fd, 16) != 0 || ::getsockname(_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            std::abort();
        _port = ntohs(address.sin_port);
        _thread = std::thread([this] { serve(); });
    }
    ~Server()
    {
        _stop = true;
        _thread.join();
        ::close(_fd);
    }

    int port() const { return _port; }
    void setReply(const QByteArray& reply)
    {
        std::lock_guard<std::mutex> guard(_lock);
        _reply = reply;
    }

private:
    void serve()
    {
        while (!_stop) {
            pollfd listening{_fd, POLLIN, 0};
            if (::poll(&listening, 1, 100) <= 0)
                continue;
            const int client = ::accept4(_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            // The request up to its blank line (or what comes within a second).
            QByteArray request;
            char buffer[4096];
            pollfd peer{client, POLLIN, 0};
            while (!request.contains("\r\n\r\n") && request.size() < 65536 && ::poll(&peer, 1, 1000) > 0) {
                const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
                if (n <= 0)
                    break;
                request.append(buffer, int(n));
            }
            QByteArray reply;
            {
                std::lock_guard<std::mutex> guard(_lock);
                reply = _reply;
            }
            for (int at = 0; at < reply.size();) {
                const ssize_t n = ::send(client, reply.constData() + at, size_t(reply.size() - at), MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                at += int(n);
            }
            ::shutdown(client, SHUT_WR);
            // Until the client has gone: a reset would cut the reply short.
            while (::poll(&peer, 1, 1000) > 0 && ::recv(client, buffer, sizeof buffer, 0) > 0) {
            }
            ::close(client);
        }
    }

    int _fd = -1;
    int _port = 0;
    std::atomic<bool> _stop{false};
    std::mutex _lock;
    QByteArray _reply;
    std::thread _thread;
};

Server* server = nullptr;

void stopServer()
{
    delete server;
    server = nullptr;
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    static int argc = 1;
    static char name[] = "fuzz";
    static char* argv[] = {name, nullptr};
    static QCoreApplication application(argc, argv);
    KD_LOG = KDebug::DEVNULL;
    KStatusReporter::healthCheckTimeoutMs = 3000;
    server = new Server;
    std::atexit(stopServer);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1 << 16)
        return 0;
    const QByteArray input(reinterpret_cast<const char*>(data), int(size));
    const int newline = input.indexOf('\n');
    const QByteArray path = newline < 0 ? input : input.left(newline);
    // The base URL ends with "/": no path can name another server.
    if (path.size() > 1024)
        return 0;
    server->setReply(newline < 0 ? QByteArray() : input.mid(newline + 1));

    KDeplAppStatus row;
    row.version.app.base_url = QStringLiteral("http://127.0.0.1:%1/").arg(server->port());
    row.version.health_check_path = QString::fromUtf8(path);
    QByteArray error;
    QElapsedTimer timer;
    timer.start();
    const bool ok = KStatusReporter::checkAppHealth(row, error, false);
    if (timer.elapsed() > KStatusReporter::healthCheckTimeoutMs + 5000) {
        std::fprintf(stderr, "the check took %lld ms\n", static_cast<long long>(timer.elapsed()));
        std::abort();
    }
    if (!ok && error.isEmpty())
        std::abort();
    return 0;
}
