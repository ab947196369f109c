#include "TransportListener.h"

#include "AbstractUnixConnectionContext.h"
#include "KConnectionException.h"
#include "KDOLog.h"
#include "KException.h"
#include "Transport.h"
#include "TransportAcceptHandler.h"
#include "TransportMessages.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
/// The wait for a connection when the listener has no wake-up descriptor.
const int kStopCheckMs = 500;

/// Closes an accepted descriptor and throws, keeping the failure's errno text.
[[noreturn]] void failAccepted(int fd, const QString& format, const char* file, unsigned int line)
{
    const int error = errno;
    ::close(fd);
    errno = error;
    throw KConnectionException(TransportMessages::withSystemError(format), file, line);
}
} // namespace

TransportListener::TransportListener(TransportAcceptHandler* acceptHandler, Transport* transport)
    : _stopping(false),
      _wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      _acceptHandler(acceptHandler),
      _transport(transport),
      _uuid(QUuid::createUuid())
{
}

TransportListener::~TransportListener()
{
    if (_wakeFd != -1)
        ::close(_wakeFd);
    if (_transport) {
        try {
            _transport->removeListener(this);
        } catch (const KException&) {
            // Only a broken mutex fails here; nothing is left to undo.
        }
    }
}

void TransportListener::stop()
{
    _stopping = true;
    _stop = true;
    if (_wakeFd != -1) {
        const std::uint64_t one = 1;
        const ssize_t written = ::write(_wakeFd, &one, sizeof(one));
        (void)written;
    }
}

int TransportListener::acceptNext(int socketFd)
{
    if (_stopping)
        return -1;
    // Waiting beside the wake-up descriptor rather than in accept: a stop
    // reaches the thread whatever became of the socket's file or address.
    // Connections still in the backlog at the stop go over in postProcess.
    struct pollfd watch[2] = {{socketFd, POLLIN, 0}, {_wakeFd, POLLIN, 0}};
    const int ready = ::poll(watch, _wakeFd != -1 ? 2 : 1, _wakeFd != -1 ? -1 : kStopCheckMs);
    if (ready < 0 && errno != EINTR)
        throw KConnectionException(TransportMessages::withSystemError(
                                       TransportMessages::messageFormat(TransportMessages::KN_ACCEPT_FAILED)),
                                   __FILE__, __LINE__);
    // A fault of the listening socket itself (POLLERR, POLLNVAL) is left
    // for accept to name.
    if (ready <= 0 || _stopping || watch[0].revents == 0)
        return -1;
    const int fd = ::accept4(socketFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd != -1)
        return fd;
    if (errno == EINTR || errno == EAGAIN)
        return -1;
    if (errno == ENFILE || errno == EMFILE) {
        ::sleep(ExhaustedPauseSeconds);
        return -1;
    }
    throw KConnectionException(TransportMessages::withSystemError(
                                   TransportMessages::messageFormat(TransportMessages::KN_ACCEPT_FAILED)),
                               __FILE__, __LINE__);
}

void TransportListener::handOverBacklog(int socketFd, ConnectionContext::ConnectionType type)
{
    const int flags = ::fcntl(socketFd, F_GETFL, 0);
    if (flags == -1 || ::fcntl(socketFd, F_SETFL, flags | O_NONBLOCK) == -1)
        return;
    while (true) {
        const int fd = ::accept4(socketFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd == -1) {
            if (errno == EINTR)
                continue;
            return;
        }
        try {
            handOver(fd, type);
        } catch (const KException& error) {
            KLOG(KDO, KDebug::KWARNING) << KDO_LOCATION << "A connection waiting at the stop was lost:" << error.what();
        }
    }
}

bool TransportListener::handOver(int fd, ConnectionContext::ConnectionType type)
{
    const int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags == -1)
        failAccepted(fd,
                     TransportMessages::messageFormat(TransportMessages::KN_FCNTL_FAILED).arg(QStringLiteral("F_GETFL")),
                     __FILE__, __LINE__);
    if (::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1)
        failAccepted(fd,
                     TransportMessages::messageFormat(TransportMessages::KN_SETSOCKOPT_FAILED)
                         .arg(QStringLiteral("F_SETFL O_NONBLOCK")),
                     __FILE__, __LINE__);

    AbstractUnixConnectionContext* context = new AbstractUnixConnectionContext(new int(fd), type, _uuid);
    if (!_acceptHandler || _acceptHandler->acceptConnection(context)) {
        _transport->addConnectionContext(context);
        return true;
    }
    delete context;
    ::close(fd);
    return false;
}
