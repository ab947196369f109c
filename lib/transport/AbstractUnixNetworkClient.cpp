/*
 * Sends and receives length-prefixed messages over a blocking stream socket held in _fd, where -1
 * means no connection. A message goes out as a four-byte big-endian length and then its body, and
 * both directions run through loops that carry on after partial transfers until the buffers are
 * done. Failures surface as exceptions carrying the system's error text. connectWithTimeout works
 * on a socket already stored in _fd and must succeed before messages flow; it also applies the
 * time-outs that bound each later send and receive.
 */
#include "AbstractUnixNetworkClient.h"

#include "KConnectionException.h"
#include "KDOLog.h"
#include "KReadException.h"
#include "KWriteException.h"

#include <QtCore/QtEndian>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace
{
/// Marks `done` bytes as transferred: buffers wholly covered are skipped and
/// the first partly covered one starts past what went.
void consume(iovec* buffers, quint32& first, quint32 count, size_t done)
{
    // With buffers of 4 and 10 bytes and 6 done, the first is skipped and the second starts at its
    // byte 2 with 8 left. Because the comparison includes equality, a call with 0 done skips
    // leading empty buffers.
    while (first < count && done >= buffers[first].iov_len) {
        done -= buffers[first].iov_len;
        ++first;
    }
    if (first < count) {
        buffers[first].iov_base = static_cast<char*>(buffers[first].iov_base) + done;
        buffers[first].iov_len -= done;
    }
}

// A negative length counts as an empty buffer.
QVector<iovec> toIovecs(const QVector<NetworkClient::NetworkClientBuffer>& buffers)
{
    QVector<iovec> vector(buffers.size());
    for (int i = 0; i < buffers.size(); ++i) {
        vector[i].iov_base = buffers.at(i).data;
        vector[i].iov_len = buffers.at(i).length > 0 ? static_cast<size_t>(buffers.at(i).length) : 0;
    }
    return vector;
}

QString inParentheses(const QString& text)
{
    return QLatin1Char('(') + text + QLatin1Char(')');
}
} // namespace

QString kSafeNetworkErrorStr()
{
    // errno is copied first, before another call can change it.
    const int error = errno;
    char buffer[256];
    // The GNU variant returns the text, which need not be in the buffer.
    return QString::fromLocal8Bit(::strerror_r(error, buffer, sizeof(buffer)));
}

AbstractUnixNetworkClient::AbstractUnixNetworkClient()
    : _fd(-1), _maxMessageSize(DefaultMaxMessageSize), _receiveTimeoutMs(IoTimeoutMs)
{
    loadCatalogue();
}

namespace
{
// Splits milliseconds because tv_usec must stay below one million: 1500 gives 1 second and 500000
// microseconds.
timeval toTimeval(int ms)
{
    timeval timeout;
    timeout.tv_sec = ms / 1000;
    timeout.tv_usec = (ms % 1000) * 1000;
    return timeout;
}
} // namespace

void AbstractUnixNetworkClient::setReceiveTimeoutMs(int ms)
{
    // Zero or less selects the default; passed on as it is, a zero time-out would make the socket
    // wait without limit.
    _receiveTimeoutMs = ms > 0 ? ms : IoTimeoutMs;
    // Without a socket the value is only remembered, and connectWithTimeout applies it later.
    if (_fd == -1)
        return;
    const timeval timeout = toTimeval(_receiveTimeoutMs);
    ::setsockopt(_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
}

AbstractUnixNetworkClient::~AbstractUnixNetworkClient()
{
    // An exception leaving a destructor would end the process, so it is logged instead.
    try {
        disconnect();
    } catch (const KException& e) {
        KLOG(KDO, KDebug::KDBG2) << "AbstractUnixNetworkClient::disconnect():" << e.what();
    }
}

void AbstractUnixNetworkClient::sendMessage(CommMessage message)
{
    if (message.isEmpty())
        throw KWriteException(messageFormat(KN_EMPTY_MESSAGE), __FILE__, __LINE__);
    // A five-byte message is preceded by the bytes 0, 0, 0, 5. The variable must live until the
    // send returns, since the first buffer points at it.
    quint32 length = qToBigEndian<quint32>(static_cast<quint32>(message.size()));
    iovec buffers[2];
    buffers[0].iov_base = &length;
    buffers[0].iov_len = sizeof(length);
    // The body goes out from the message's own bytes, without a copy.
    buffers[1].iov_base = const_cast<char*>(message.constData());
    buffers[1].iov_len = static_cast<size_t>(message.size());
    sendMultipleBuffers(buffers, 2);
}

void AbstractUnixNetworkClient::sendMultipleBuffers(const QVector<NetworkClientBuffer>& buffers)
{
    QVector<iovec> vector = toIovecs(buffers);
    sendMultipleBuffers(vector.data(), static_cast<quint32>(vector.size()));
}

CommMessage AbstractUnixNetworkClient::receiveMessage()
{
    quint32 rawLength = 0;
    iovec lengthBuffer;
    lengthBuffer.iov_base = &rawLength;
    lengthBuffer.iov_len = sizeof(rawLength);
    receiveMultipleBuffers(&lengthBuffer, 1);

    // A prefix of 0x80000000 or more turns negative here and is refused by the first test below,
    // before any memory is allocated for the body.
    const qint32 length = static_cast<qint32>(qFromBigEndian<quint32>(rawLength));
    if (length <= 0 || length > _maxMessageSize) {
        // The stream cannot be trusted past a refused frame: drop the connection.
        const int fd = _fd;
        // Sets _fd to -1, which is why the descriptor was copied for the error text.
        disconnect();
        throw KReadException(
            messageFormat(KN_READ_FAILED)
                .arg(QStringLiteral("invalid message length %1, at most %2 (fd: %3)").arg(length).arg(_maxMessageSize).arg(fd)),
            __FILE__, __LINE__);
    }
    // The bytes need no initial value: the receive below either fills them all or throws.
    CommMessage body(length, Qt::Uninitialized);
    iovec bodyBuffer;
    bodyBuffer.iov_base = body.data();
    bodyBuffer.iov_len = static_cast<size_t>(length);
    receiveMultipleBuffers(&bodyBuffer, 1);
    return body;
}

void AbstractUnixNetworkClient::receiveMultipleBuffers(QVector<NetworkClientBuffer>& buffers)
{
    // Only the descriptions are copied; the received bytes land directly in the callers' memory.
    QVector<iovec> vector = toIovecs(buffers);
    receiveMultipleBuffers(vector.data(), static_cast<quint32>(vector.size()));
}

void AbstractUnixNetworkClient::sendMultipleBuffers(iovec* buffers, quint32 count)
{
    if (_fd != -1)
        beforeSend();
    quint32 first = 0;
    // Drops leading empty buffers, so a call with nothing to send returns without touching the
    // socket.
    consume(buffers, first, count, 0);
    while (first < count) {
        msghdr message;
        std::memset(&message, 0, sizeof(message));
        message.msg_iov = buffers + first;
        message.msg_iovlen = count - first;
        // MSG_NOSIGNAL: a peer that has gone away gives an error, not SIGPIPE.
        const ssize_t sent = ::sendmsg(_fd, &message, MSG_NOSIGNAL);
        if (sent <= 0) {
            // The text is fetched before the message is built, as that work may change errno.
            const QString error = kSafeNetworkErrorStr();
            throw KWriteException(
                messageFormat(KN_WRITE_FAILED)
                        .arg(QStringLiteral("multiple buffers: %1 bytes sent (fd: %2)").arg(sent).arg(_fd)) +
                    inParentheses(error),
                __FILE__, __LINE__);
        }
        KLOG(KDO, KDebug::KDBG3) << "[AbstractUnixNetworkClient::sendMultipleBuffers]"
                                 << "total bytes sent:" << static_cast<qint64>(sent) << ", fd:" << _fd;
        // Continues after a short send. This rewrites the iovec entries, so the caller's array no
        // longer describes the original buffers afterwards.
        consume(buffers, first, count, static_cast<size_t>(sent));
    }
}

void AbstractUnixNetworkClient::receiveMultipleBuffers(iovec* buffers, quint32 count)
{
    quint32 first = 0;
    // A read into empty buffers alone would return 0, which the loop takes for a closed
    // connection, so they are skipped first.
    consume(buffers, first, count, 0);
    while (first < count) {
        const ssize_t received = ::readv(_fd, buffers + first, static_cast<int>(count - first));
        // Zero means the peer closed its side; a negative result also covers an expired receive
        // time-out.
        if (received <= 0) {
            const QString error = kSafeNetworkErrorStr();
            throw KReadException(
                messageFormat(KN_READ_FAILED)
                        .arg(QStringLiteral("multiple buffers: %1 bytes received (fd: %2)").arg(received).arg(_fd)) +
                    inParentheses(error),
                __FILE__, __LINE__);
        }
        KLOG(KDO, KDebug::KDBG3) << "[AbstractUnixNetworkClient::receiveMultipleBuffers]"
                                 << "total bytes received:" << static_cast<qint64>(received) << ", fd:" << _fd;
        consume(buffers, first, count, static_cast<size_t>(received));
    }
}

void AbstractUnixNetworkClient::disconnect()
{
    // Makes repeated calls harmless, such as the destructor's after a refused frame has already
    // dropped the connection.
    if (_fd == -1)
        return;
    ::shutdown(_fd, SHUT_RDWR);
    closeSocket();
}

void AbstractUnixNetworkClient::closeSocket()
{
    ::close(_fd);
    // Marks the client as unconnected, so the old number, which the system may hand out again, is
    // not used or closed twice.
    _fd = -1;
}

// Connects in non-blocking mode so that the wait can be bounded by poll, then returns the socket
// to blocking mode.
void AbstractUnixNetworkClient::connectWithTimeout(const void* address, unsigned int addressLength,
                                                   const QString& peer, PendingErrorReport pendingReport)
{
    const int flags = ::fcntl(_fd, F_GETFL, 0);
    if (flags == -1 || ::fcntl(_fd, F_SETFL, flags | O_NONBLOCK) == -1) {
        // Taken before closing, because close can overwrite errno.
        const QString error = kSafeNetworkErrorStr();
        closeSocket();
        throw KConnectionException(messageFormat(KN_FCNTL_FAILED).arg(error), __FILE__, __LINE__);
    }

    errno = 0;
    if (::connect(_fd, static_cast<const sockaddr*>(address), addressLength) != 0) {
        // EINPROGRESS is the normal answer of a non-blocking connect still under way; other errors
        // are final.
        if (errno != EINPROGRESS) {
            const QString error = kSafeNetworkErrorStr();
            throw KConnectionException(messageFormat(KN_CONNECT_FAILED).arg(peer) + inParentheses(error), __FILE__,
                                       __LINE__);
        }
        pollfd waiting;
        waiting.fd = _fd;
        waiting.events = POLLOUT;
        waiting.revents = 0;
        int ready;
        // A signal interrupting poll starts the wait again instead of failing the connect.
        do {
            ready = ::poll(&waiting, 1, IoTimeoutMs);
        } while (ready < 0 && errno == EINTR);
        if (ready == 0) {
            disconnect();
            throw KConnectionException(QStringLiteral("Connection timeout"), __FILE__, __LINE__);
        }
        if (ready < 0) {
            const QString error = kSafeNetworkErrorStr();
            disconnect();
            throw KConnectionException(QStringLiteral("Connect error (select): %1").arg(error), __FILE__, __LINE__);
        }
        // A socket also becomes ready when the connect has failed, so SO_ERROR tells the outcome:
        // 0 for connected, otherwise the error number.
        int pending = 0;
        socklen_t pendingLength = sizeof(pending);
        if (::getsockopt(_fd, SOL_SOCKET, SO_ERROR, &pending, &pendingLength) != 0)
            pending = errno;
        if (pending != 0) {
            // The text is that of the socket's own error, not of whatever errno
            // the wait left behind.
            errno = pending;
            const QString error = kSafeNetworkErrorStr();
            disconnect();
            // pendingReport changes only the wording; the socket is closed in both cases.
            if (pendingReport == PendingErrorReport::ConnectionTimeout)
                throw KConnectionException(QStringLiteral("Connection timeout: %1").arg(error), __FILE__, __LINE__);
            throw KConnectionException(messageFormat(KN_CONNECT_FAILED).arg(peer) + inParentheses(error), __FILE__,
                                       __LINE__);
        }
    }

    // Connected: blocking again, but never for longer than the time-out, so a
    // stalled peer cannot hold a PHP request.
    const timeval timeout = toTimeval(IoTimeoutMs);
    // The receive limit may have been set before connecting, while sending uses the fixed default.
    const timeval receiveTimeout = toTimeval(_receiveTimeoutMs);
    // Blocking mode has to be restored for the two time-outs to matter, since a non-blocking
    // socket returns at once. The first failing call skips the rest and leaves its own errno for
    // the text.
    if (::fcntl(_fd, F_SETFL, flags & ~O_NONBLOCK) == -1 ||
        ::setsockopt(_fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout)) != 0 ||
        ::setsockopt(_fd, SOL_SOCKET, SO_RCVTIMEO, &receiveTimeout, sizeof(receiveTimeout)) != 0) {
        const QString error = kSafeNetworkErrorStr();
        disconnect();
        throw KConnectionException(messageFormat(KN_SETSOCKOPT_FAILED).arg(error), __FILE__, __LINE__);
    }
}
