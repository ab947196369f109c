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
#include <vector>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <climits>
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
    iovec piece{const_cast<char*>(data), length};
    return sendPiecesUntil(&piece, 1, deadline);
}

void KSocketBase::waitWritable(const QDeadlineTimer& deadline)
{
    // Wait in slices, but never beyond the deadline: a peer that stopped
    // reading must not hold the sender (a PHP request) for ever.
    for (;;) {
        if (deadline.hasExpired()) {
            errno = ETIMEDOUT;
            throw KException(QStringLiteral("Send error: ") + error());
        }
        const qint64 left = deadline.isForever() ? WriteSliceMs : std::min(WriteSliceMs, deadline.remainingTime());
        if (selectWriteMS(left) == kSuccess)
            return;
    }
}

qint64 KSocketBase::sendPiecesUntil(iovec* pieces, int count, const QDeadlineTimer& deadline)
{
    checkSocket();
    beforeSend();
    ssize_t last = 0;
    while (count > 0 && pieces->iov_len == 0) {
        ++pieces;
        --count;
    }
    while (count > 0) {
        // The socket nearly always has room: the bytes go at once, and only
        // a full one makes the sender wait (the wait is waitWritable's,
        // never inside the call), without SIGPIPE, which would end a PHP
        // worker whose peer went away. The pieces go in one call.
        msghdr message{};
        message.msg_iov = pieces;
        message.msg_iovlen = size_t(std::min(count, IOV_MAX));
        last = ::sendmsg(m_socket, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (last < 0 && errno == EINTR)
            continue;
        if (last < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            waitWritable(deadline);
            continue;
        }
        if (last <= 0)
            throw KException(QStringLiteral("Send error: ") + error());
        size_t sent = size_t(last);
        while (count > 0 && sent >= pieces->iov_len) {
            sent -= pieces->iov_len;
            ++pieces;
            --count;
        }
        if (count > 0) {
            pieces->iov_base = static_cast<char*>(pieces->iov_base) + sent;
            pieces->iov_len -= sent;
        }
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
    // One deadline and one call for the length and the body: the frame as a
    // whole.
    const QDeadlineTimer deadline =
        m_timeoutMs < 0 ? QDeadlineTimer(QDeadlineTimer::Forever) : QDeadlineTimer(m_timeoutMs);
    quint64 length = quint64(qint64(data.size()));
    iovec pieces[2] = {{&length, sizeof(length)}, {const_cast<char*>(data.constData()), size_t(data.size())}};
    sendPiecesUntil(pieces, 2, deadline);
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
    writeMessages(messages, nullptr, 0, 0,
                  m_timeoutMs < 0 ? QDeadlineTimer(QDeadlineTimer::Forever) : QDeadlineTimer(m_timeoutMs));
}

void KSocketBase::writeMessages(const KMessageList& messages, const iovec* frames, int frameCount, int framesCount,
                                const QDeadlineTimer& deadline)
{
    checkSocket();
    const qint32 count = qint32(messages.size()) + framesCount;
    quint64 framesBytes = 0;
    for (int i = 0; i < frameCount; ++i)
        framesBytes += frames[i].iov_len;
    // Written as the data stream would, without one: a stream per message
    // cost more than the message itself. Messages that know their lengths
    // are written in place, into a body of the right size; frames already
    // written go as they lie, behind it.
    QByteArray body;
    qint64 total = 4;
    for (const KMessagePtr& message : messages) {
        const int size = message->frameSize();
        if (size < 0 || total > std::numeric_limits<int>::max() - size) {
            total = -1;
            break;
        }
        total += size;
    }
    char head[12];
    quint64 length = 0;
    if (total > 0) {
        length = quint64(total) + framesBytes;
        qToBigEndian(count, head + 8);
        if (!messages.isEmpty()) {
            body.resize(int(total - 4));
            char* out = body.data();
            for (const KMessagePtr& message : messages)
                out += message->writeFrame(out);
        }
    } else {
        body.reserve(messages.size() * 64);
        for (const KMessagePtr& message : messages)
            message->appendToFrame(body);
        qToBigEndian(count, head + 8);
        length = 4 + quint64(body.size()) + framesBytes;
    }
    std::memcpy(head, &length, sizeof(length));
    // The length and count, the body, the frames: a few pieces need no
    // allocation.
    iovec few[10];
    std::vector<iovec> many;
    iovec* pieces = few;
    if (size_t(2 + frameCount) > sizeof(few) / sizeof(few[0])) {
        many.resize(size_t(2 + frameCount));
        pieces = many.data();
    }
    pieces[0] = iovec{head, sizeof(head)};
    pieces[1] = iovec{const_cast<char*>(body.constData()), size_t(body.size())};
    for (int i = 0; i < frameCount; ++i)
        pieces[2 + i] = frames[i];
    sendPiecesUntil(pieces, 2 + frameCount, deadline);
}
