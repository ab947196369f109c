/*
 * Opens the connecting end of a Unix-domain channel in two stages: reach makes the socket and
 * connects it with a bounded wait, and accepted then has the peer checked. connect runs both
 * stages, knock only the first. After that, write asks the peer object again before each send on
 * an open socket. The stages share the base class's descriptor, where -1 means closed, and every
 * failure path goes back to that value.
 */
#include "KNamedPipeClient.h"

#include "KDaemonPeer.h"

#include <QtCore/QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace
{
// The channel "nca_<program>" is served by that daemon's program; any other
// channel by none (only root and the installation's owner answer there).
KDaemonPeer::Program daemonOfChannel(const char* channelName)
{
    // ProgramCount stands for no program and stays when the prefix is absent. For "nca_taskd",
    // mid(4) drops the prefix and "taskd" is looked up.
    KDaemonPeer::Program program = KDaemonPeer::ProgramCount;
    const QString channel = QString::fromLocal8Bit(channelName);
    if (channel.startsWith(QLatin1String("nca_")))
        KDaemonPeer::programNamed(channel.mid(4), program);
    return program;
}
} // namespace

KNamedPipeClient::KNamedPipeClient(const char* channelName, QByteArray dir, KDebug::StreamId log)
    : KNamedPipe(socketPath(QByteArray(channelName), dir)), _log(log), _daemon(daemonOfChannel(channelName))
{
}

KNamedPipeClient::~KNamedPipeClient()
{
    // The base class leaves the descriptor open, so it has to be closed here.
    disconnect();
}

int KNamedPipeClient::disconnect()
{
    const int fd = descriptor();
    if (fd == -1)
        return -1;
    ::shutdown(fd, SHUT_RDWR);
    const int result = ::close(fd);
    setDescriptor(-1);
    return result;
}

bool KNamedPipeClient::connect(qint64 timeoutSec)
{
    int flags = -1;
    // The && keeps the order: the peer is checked only on a connected socket.
    return reach(timeoutSec, flags) && accepted(descriptor(), flags);
}

bool KNamedPipeClient::knock(const char* channelName, QByteArray dir)
{
    KNamedPipeClient client(channelName, dir);
    int flags = -1;
    return client.reach(0, flags);
}

bool KNamedPipeClient::reach(qint64 timeoutSec, int& flags)
{
    sockaddr_un address;
    std::memset(&address, 0, sizeof(address));
    // A path cut to the field's size would name another file, or none.
    if (size_t(path().size()) >= sizeof(address.sun_path)) {
        setLastError(ENAMETOOLONG);
        return false;
    }
    address.sun_family = AF_UNIX;
    // The size check leaves at least one zeroed byte after the path as its terminator: of Linux's
    // 108 bytes, a path may fill 107.
    std::memcpy(address.sun_path, path().constData(), size_t(path().size()));

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        setLastError(errno);
        return false;
    }
    // Stored before connecting, so that disconnect can close it on the failure paths below.
    setDescriptor(fd);
    // Non-blocking mode lets poll, not the kernel's connect, bound the wait.
    flags = ::fcntl(fd, F_GETFL, 0);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);

    errno = 0;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0)
        return true;
    if (errno != EINPROGRESS) {
        // Recorded first, because the calls in disconnect may change errno.
        setLastError(errno);
        disconnect();
        return false;
    }
    pollfd entry;
    entry.fd = fd;
    entry.events = POLLOUT;
    entry.revents = 0;
    // The clamp keeps the milliseconds within an int: at most 2147483 seconds, or 2147483000 ms. A
    // negative time-out becomes 0, a poll without waiting.
    const int ready = ::poll(&entry, 1, int(qBound<qint64>(0, timeoutSec, 0x7fffffff / 1000) * 1000));
    int pending = -1;
    socklen_t length = sizeof(pending);
    // A failed connect also makes the socket ready, so SO_ERROR has to confirm success.
    if (ready > 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length) == 0 && pending == 0)
        return true;
    disconnect();
    return false;
}

bool KNamedPipeClient::accepted(int fd, int flags)
{
    if (!_peer.check(fd, QFile::decodeName(path()), _daemon, _log)) {
        disconnect();
        setLastError(EPERM);
        return false;
    }
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags);
    return true;
}

bool KNamedPipeClient::isConnected() const
{
    return descriptor() != -1;
}

bool KNamedPipeClient::write(const void* data, quint64 size, quint64& written, qint64 timeout)
{
    if (!isConnected() || _peer.holds())
        return KNamedPipe::write(data, size, written, timeout);
    // Refused: a peer that has gone (the daemon restarted, as another user
    // perhaps) makes a broken connection, not a refusal. The next connect
    // asks whoever answers now.
    const int error = KDaemonPeer::peerHasClosed(descriptor()) ? EPIPE : EPERM;
    // The error is chosen before this call, since peerHasClosed needs the descriptor that is
    // dropped here.
    disconnect();
    written = 0;
    setLastError(error);
    return false;
}
