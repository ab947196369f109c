#include "KNamedPipe.h"

#include "KGlobals.h"

#include <QtCore/QFile>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
qint64 monotonicMs()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}
} // namespace

KNamedPipe::KNamedPipe(const QByteArray& path) : _path(path), _fd(-1), _lastError(0) {}

KNamedPipe::~KNamedPipe() = default;

bool KNamedPipe::write(const void* data, quint64 size, quint64& written, qint64 /*timeout*/)
{
    // send() with MSG_NOSIGNAL: a peer that has gone must give EPIPE, whatever
    // the calling thread does with SIGPIPE.
    const ssize_t result = ::send(_fd, data, size_t(size), MSG_NOSIGNAL);
    if (result < 0) {
        _lastError = errno;
        return false;
    }
    written = quint64(result);
    return true;
}

bool KNamedPipe::read(void* buffer, quint64 capacity, quint64& count, qint64 timeoutMs)
{
    pollfd entry;
    entry.fd = _fd;
    entry.events = POLLIN;
    entry.revents = 0;
    errno = 0;
    const int ready = ::poll(&entry, 1, int(qBound<qint64>(0, timeoutMs, 0x7fffffff)));
    if (ready == 0) {
        _lastError = TimedOut;
        return false;
    }
    if (ready < 0) {
        _lastError = errno;
        return false;
    }
    if (entry.revents & POLLIN) {
        errno = 0;
        const ssize_t result = ::read(_fd, buffer, size_t(capacity));
        if (result < 0) {
            // A peer that closed with our data still unread resets the
            // connection: it has gone all the same.
            _lastError = errno == ECONNRESET ? EPIPE : errno;
            return false;
        }
        if (result == 0) {
            _lastError = EPIPE;
            return false;
        }
        count = quint64(result);
        return true;
    }
    if (entry.revents & POLLHUP) {
        _lastError = EPIPE;
        return false;
    }
    if (entry.revents & POLLNVAL)
        _lastError = EBADF;
    return false;
}

bool KNamedPipe::readMsg(quint64 size, QByteArray& out, qint64 timeoutSec)
{
    if (size > MaxMessageSize) {
        _lastError = EMSGSIZE;
        return false;
    }
    if (size == 0) {
        out.clear();
        return true;
    }
    QByteArray buffer(int(size), Qt::Uninitialized);
    quint64 collected = 0;
    // A monotonic clock: a change of the wall clock must not stretch or cut the wait.
    const qint64 deadline = monotonicMs() + qMax<qint64>(0, timeoutSec) * 1000;
    qint64 now = monotonicMs();
    while (collected < size && now < deadline) {
        quint64 count = 0;
        if (read(buffer.data() + collected, size - collected, count, qMin<qint64>(1000, deadline - now))) {
            collected += count;
        } else if (_lastError != TimedOut) {
            // A hang-up or a broken descriptor stays so: waiting on it would only spin.
            break;
        }
        now = monotonicMs();
    }
    if (collected != size)
        return false;
    out = buffer;
    return true;
}

QString KNamedPipe::getLastErrorString() const
{
    if (_lastError == TimedOut)
        return QStringLiteral("Operation timed out");
    if (_lastError == 0)
        return QString();
    char text[256];
    // The GNU variant returns the text, which need not be in the buffer.
    return QString::fromLocal8Bit(::strerror_r(_lastError, text, sizeof(text)));
}

bool KNamedPipe::isLostConnection() const
{
    return _lastError == EPIPE;
}

QByteArray KNamedPipe::socketPath(const QByteArray& channelName, const QByteArray& dir)
{
    const QString directory = dir.isNull() ? KGlobals::tempDirectory() : QFile::decodeName(dir);
    QString path = QStringLiteral("%1/%2").arg(directory, QFile::decodeName(channelName));
    if (qEnvironmentVariableIsSet("INSTALLATION_UID"))
        path += QString::fromLocal8Bit(qgetenv("INSTALLATION_UID"));
    path += QLatin1String(".sock");
    return QFile::encodeName(path);
}
