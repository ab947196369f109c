#include "TransportListener.h"

#include "AbstractUnixConnectionContext.h"
#include "KConnectionException.h"
#include "KDOLog.h"
#include "KException.h"
#include "Transport.h"
#include "TransportAcceptHandler.h"
#include "TransportMessages.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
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
    : _stopping(false), _acceptHandler(acceptHandler), _transport(transport), _uuid(QUuid::createUuid())
{
}

TransportListener::~TransportListener()
{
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
    _stop = true;
}

int TransportListener::acceptNext(int socketFd)
{
    if (_stopping)
        return -1;
    // A connection accepted while the stop comes is handed over all the
    // same: it may be a peer's that waited in the backlog ahead of the stop's
    // own wake-up connection, with frames the peer counts as delivered.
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
