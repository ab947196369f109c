#include "KSocketBase.h"

#include "KException.h"
#include "KMessageGenerator.h"
#include "KSocketClosedException.h"

#include <QtCore/QDataStream>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QtEndian>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
bool s_initialized = false;
const qint64 WriteSliceMs = 1000;

timeval toTimeval(qint64 ms)
{
    timeval tv;
    tv.tv_sec = time_t(ms / 1000);
    tv.tv_usec = suseconds_t((ms % 1000) * 1000);
    return tv;
}
} // namespace

KSocketBase::KSocketBase(socket_t fd) : m_socket(fd), m_closeOnExit(true), m_timeoutMs(DefaultTimeoutMs) {}

KSocketBase::~KSocketBase()
{
    destroy();
}

void KSocketBase::initialize()
{
    if (!s_initialized)
        s_initialized = true;
}

bool KSocketBase::isInitialized()
{
    return s_initialized;
}

QString KSocketBase::error()
{
    return QString::fromUtf8(std::strerror(errno));
}

KSocketBase::socket_t KSocketBase::release()
{
    const socket_t fd = m_socket;
    m_socket = -1;
    return fd;
}

void KSocketBase::destroy()
{
    if (m_socket == -1)
        return;
    ::shutdown(m_socket, SHUT_RDWR);
    ::close(m_socket);
    m_socket = -1;
}

void KSocketBase::makeSocketBlocking(bool flag)
{
    const int flags = ::fcntl(m_socket, F_GETFL, 0);
    if (flags == -1)
        return;
    ::fcntl(m_socket, F_SETFL, flag ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK));
}

void KSocketBase::checkSocket() const
{
    if (m_socket == -1)
        throw KException("Invalid socket!");
}

KSocketBase::eStatus KSocketBase::selectMS(qint64 ms, bool forWrite)
{
    if (ms == -1)
        return kSuccess;
    checkSocket();
    timeval tv = toTimeval(ms);
    for (;;) {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(m_socket, &set);
        errno = 0;
        const int result = ::select(m_socket + 1, forWrite ? nullptr : &set, forWrite ? &set : nullptr, nullptr, &tv);
        if (result == 0)
            return kTimeout;
        if (result > 0)
            return kSuccess;
        if (errno != EINTR)
            throw KException((forWrite ? QStringLiteral("SelectWriteMS failed: ") : QStringLiteral("SelectRead failed: ")) +
                             error());
    }
}

KSocketBase::eStatus KSocketBase::selectReadMS(qint64 ms)
{
    return selectMS(ms, false);
}

KSocketBase::eStatus KSocketBase::selectWriteMS(qint64 ms)
{
    return selectMS(ms, true);
}

KSocketBase::eStatus KSocketBase::selectReadMS(const QList<socket_t>& fds, QList<socket_t>& readable, qint64 ms)
{
    if (fds.isEmpty())
        return kSuccess;
    timeval tv = toTimeval(ms);
    for (;;) {
        fd_set set;
        FD_ZERO(&set);
        socket_t highest = -1;
        for (socket_t fd : fds) {
            FD_SET(fd, &set);
            highest = std::max(highest, fd);
        }
        errno = 0;
        const int result = ::select(highest + 1, &set, nullptr, nullptr, ms == -1 ? nullptr : &tv);
        if (result == 0)
            return kTimeout;
        if (result > 0) {
            for (socket_t fd : fds)
                if (FD_ISSET(fd, &set))
                    readable.append(fd);
            return kSuccess;
        }
        if (errno != EINTR)
            throw KException(QStringLiteral("selectReadMS failed: ") + error());
    }
}

KSocketBase::eStatus KSocketBase::read(char* buffer, size_t size, quint64& count)
{
    checkSocket();
    std::memset(buffer, 0, size);
    const ssize_t result = ::recv(m_socket, buffer, size, 0);
    count = quint64(result);
    return result == 0 ? kConnectionClosed : kSuccess;
}

qint64 KSocketBase::send(const char* data, size_t length)
{
    checkSocket();
    return sendUntil(data, length, m_timeoutMs < 0 ? QDeadlineTimer(QDeadlineTimer::Forever) : QDeadlineTimer(m_timeoutMs));
}

qint64 KSocketBase::sendUntil(const char* data, size_t length, const QDeadlineTimer& deadline)
{
    checkSocket();
    qint32 remaining = qint32(length);
    ssize_t last = 0;
    while (remaining != 0) {
        // Wait in slices, but never beyond the deadline: a peer that stopped
        // reading must not hold the sender (a PHP request) for ever.
        for (;;) {
            if (deadline.hasExpired()) {
                errno = ETIMEDOUT;
                throw KException(QStringLiteral("Send error: ") + error());
            }
            const qint64 left = deadline.isForever() ? WriteSliceMs : std::min(WriteSliceMs, deadline.remainingTime());
            if (selectWriteMS(left) == kSuccess)
                break;
        }
        // Without waiting inside the call (the wait is the select above) and
        // without SIGPIPE, which would end a PHP worker whose peer went away.
        last = ::send(m_socket, data, size_t(remaining), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (last < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            continue;
        if (last <= 0)
            throw KException(QStringLiteral("Send error: ") + error());
        data += last;
        remaining -= qint32(last);
    }
    return qint64(last);
}

KSocketBase::eStatus KSocketBase::readWithTimeoutMS(QByteArray& data, qint64 ms)
{
    if (selectReadMS(ms) == kTimeout)
        return kTimeout;
    char buffer[512];
    quint64 count = 0;
    if (read(buffer, sizeof(buffer), count) == kConnectionClosed)
        return kConnectionClosed;
    if (qint64(count) > 0)
        data.append(buffer, int(count));
    return kSuccess;
}

void KSocketBase::receiveExactly(char* buffer, qint64 length)
{
    qint64 offset = 0;
    while (offset < length) {
        quint64 count = 0;
        if (read(buffer + offset, size_t(length - offset), count) == kConnectionClosed)
            throw KSocketClosedException();
        if (qint64(count) < 0)
            throw KException(QStringLiteral("KSocketBase::readByteArray() error: ") + error());
        offset += qint64(count);
    }
}

QByteArray KSocketBase::readByteArray()
{
    checkSocket();
    // All 8 length bytes, even when they arrive in parts.
    quint64 length = 0;
    receiveExactly(reinterpret_cast<char*>(&length), qint64(sizeof(length)));
    // A peer's length is not trusted with memory.
    if (length > quint64(MaxFrameLength))
        throw KException(QStringLiteral("KSocketBase::readByteArray() error: frame of %1 bytes exceeds the limit of %2")
                             .arg(length)
                             .arg(MaxFrameLength));
    QByteArray body(int(length), '\0');
    receiveExactly(body.data(), qint64(length));
    return body;
}

void KSocketBase::writeByteArray(const QByteArray& data)
{
    checkSocket();
    // One deadline for the length and the body: the frame as a whole.
    const QDeadlineTimer deadline =
        m_timeoutMs < 0 ? QDeadlineTimer(QDeadlineTimer::Forever) : QDeadlineTimer(m_timeoutMs);
    const quint64 length = quint64(qint64(data.size()));
    sendUntil(reinterpret_cast<const char*>(&length), sizeof(length), deadline);
    if (!data.isEmpty())
        sendUntil(data.constData(), size_t(data.size()), deadline);
}

KMessageList KSocketBase::readMessages(KMessageGenerator* generator)
{
    if (!generator)
        throw KException("KSocketBase::readMessages(): Null factory");
    const QByteArray body = readByteArray();
    QDataStream stream(body);
    KMessageBase::prepareStream(stream);
    qint32 count = 0;
    stream >> count;
    KMessageList messages;
    // A count beyond the body stops at its end rather than spinning on.
    for (qint32 i = 0; i < count && stream.status() == QDataStream::Ok; ++i) {
        qint32 type = 0;
        QByteArray message;
        stream >> type >> message;
        if (stream.status() != QDataStream::Ok)
            break;
        const KMessagePtr entry = generator->allocate(type);
        if (!entry)
            continue;
        entry->unserialize(message);
        messages.append(entry);
    }
    return messages;
}

void KSocketBase::writeMessages(const KMessageList& messages)
{
    // Written as the data stream would, without one: a stream per message
    // cost more than the message itself. Messages that know their lengths
    // are written in place, into a frame of the right size.
    qint64 total = 4;
    for (const KMessagePtr& message : messages) {
        const int size = message->frameSize();
        if (size < 0 || total > std::numeric_limits<int>::max() - size) {
            total = -1;
            break;
        }
        total += size;
    }
    if (total > 0) {
        QByteArray frame(int(total), Qt::Uninitialized);
        char* out = frame.data();
        qToBigEndian(qint32(messages.size()), out);
        out += 4;
        for (const KMessagePtr& message : messages)
            out += message->writeFrame(out);
        writeByteArray(frame);
        return;
    }
    QByteArray body;
    body.reserve(4 + messages.size() * 64);
    KMessageBase::appendInt32(body, qint32(messages.size()));
    for (const KMessagePtr& message : messages)
        message->appendToFrame(body);
    writeByteArray(body);
}
