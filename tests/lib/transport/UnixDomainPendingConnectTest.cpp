// A program of its own: it stands in for connect(2) for everything it runs.
#include "KConnectionException.h"
#include "ThrownText.h"
#include "UnixDomainNetworkClient.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace
{
bool redirectUnixConnects = false;
quint16 closedPort = 0;

/// A loopback port nobody listens on.
quint16 findClosedPort()
{
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address;
    std::memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(probe);
    return ntohs(address.sin_port);
}
} // namespace

// The kernel never leaves a Unix-domain connect under way, so the client's
// handling of a socket error found after the wait cannot be reached with a
// real Unix socket. On request the socket is swapped for a TCP socket whose
// non-blocking connect to a closed loopback port is under way: the wait then
// ends with ECONNREFUSED pending on the socket.
extern "C" int connect(int fd, const sockaddr* address, socklen_t length)
{
    if (!redirectUnixConnects || address->sa_family != AF_UNIX)
        return int(::syscall(SYS_connect, fd, address, length));
    const int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in peer;
    std::memset(&peer, 0, sizeof(peer));
    peer.sin_family = AF_INET;
    peer.sin_port = htons(closedPort);
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int result = int(::syscall(SYS_connect, tcp, &peer, sizeof(peer)));
    const int error = errno;
    ::dup2(tcp, fd);
    ::close(tcp);
    errno = error;
    return result;
}

TEST(UnixDomainNetworkClient, ASocketErrorAfterTheWaitIsReportedAsTimeoutWithThatError)
{
    closedPort = findClosedPort();
    redirectUnixConnects = true;
    UnixDomainNetworkClient client("/nonexistent/events.sock", KDaemonPeer::Eventd);
    errno = 0;
    const QString failure = thrownText([&] { client.connect(); });
    redirectUnixConnects = false;
    EXPECT_TRUE(failure.endsWith(QStringLiteral("Connection timeout: Connection refused"))) << failure.toStdString();
    EXPECT_FALSE(client.isConnected());
}
