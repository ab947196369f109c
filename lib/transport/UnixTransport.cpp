#include "UnixTransport.h"

#include "AbstractUnixConnectionContext.h"
#include "KDOLog.h"
#include "KReadException.h"
#include "KWriteException.h"
#include "TransportErrorHandler.h"
#include "TransportMessageHandler.h"
#include "TransportMessages.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QtEndian>

#include <cerrno>
#include <csignal>
#include <mutex>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
const short RequestedEvents = POLLIN | POLLHUP;
const qint32 PrefixSize = 4;
} // namespace

UnixTransport::UnixTransport()
    : _stop(false),
      _draining(false),
      _maxMessageSize(TransportMessages::DefaultMaxMessageSize),
      _pendingBytesBudget(TransportMessages::DefaultMaxMessageSize),
      _pendingBytes(0),
      _pollTimeoutMs(PollTimeoutMs),
      _wakeFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
{
    // A write to a connection whose peer has gone fails with EPIPE instead of ending the process.
    ::signal(SIGPIPE, SIG_IGN);
    if (_wakeFd < 0)
        KLOG(KDO, KDebug::KWARNING) << KDO_LOCATION << "Transport has no wake-up descriptor, new connections wait"
                                    << "for the next poll:" << kSafeNetworkErrorStr();
    // Without a descriptor poll skips the entry (a negative fd).
    pollfd entry;
    entry.fd = _wakeFd;
    entry.events = POLLIN;
    entry.revents = 0;
    _pollSet.append(entry);
}

UnixTransport::~UnixTransport()
{
    // Normally exec() has closed everything; this covers a transport that
    // never ran or whose contexts were read without the loop. The order is
    // the loop's: requested additions, then requested removals.
    for (AbstractUnixConnectionContext* context : qAsConst(_toAdd))
        reallyAddConnectionContext(context);
    _toAdd.clear();
    for (AbstractUnixConnectionContext* context : qAsConst(_toRemove))
        reallyRemoveConnectionContext(context);
    _toRemove.clear();
    while (!_contextsByFd.isEmpty())
        reallyRemoveConnectionContext(_contextsByFd.begin().value());
    if (_wakeFd >= 0)
        ::close(_wakeFd);
}

void UnixTransport::wake()
{
    if (_wakeFd < 0)
        return;
    const quint64 one = 1;
    // A full counter (never in practice) already wakes the poll.
    const ssize_t written = ::write(_wakeFd, &one, sizeof one);
    Q_UNUSED(written);
}

void UnixTransport::clearWake()
{
    quint64 count;
    const ssize_t got = ::read(_wakeFd, &count, sizeof count);
    Q_UNUSED(got);
}

void UnixTransport::addConnectionContext(ConnectionContext* context)
{
    requestToAddConnectionContext(static_cast<AbstractUnixConnectionContext*>(context));
}

void UnixTransport::removeConnectionContext(ConnectionContext* context)
{
    requestToRemoveConnectionContext(static_cast<AbstractUnixConnectionContext*>(context));
}

void UnixTransport::disconnect(ConnectionContext* context)
{
    requestToRemoveConnectionContext(static_cast<AbstractUnixConnectionContext*>(context));
}

void UnixTransport::shutdown()
{
    _stop = true;
    wake();
}

void UnixTransport::requestToAddConnectionContext(AbstractUnixConnectionContext* context)
{
    KLOG(KDO, KDebug::KDBG3) << KDO_LOCATION << "requested to add actx" << static_cast<const void*>(context)
                             << ", type" << static_cast<int>(context->connectionType());
    std::lock_guard<KMutex> guard(_addMutex);
    _toAdd.insert(context);
    KLOG(KDO, KDebug::KDBG3) << KDO_LOCATION << "till now" << _toAdd.size() << "contexts to add";
    wake();
}

void UnixTransport::reallyAddConnectionContext(AbstractUnixConnectionContext* context)
{
    KLOG(KDO, KDebug::KDBG3) << KDO_LOCATION << "adding ctx" << static_cast<const void*>(context) << ", type"
                             << static_cast<int>(context->connectionType()) << ", state" << context->_state;
    pollfd entry;
    entry.fd = context->fd();
    entry.events = RequestedEvents;
    entry.revents = 0;
    _pollSet.append(entry);
    _contextsByFd.insert(entry.fd, context);
    context->_pollIndex = _pollSet.size() - 1;
}

void UnixTransport::requestToRemoveConnectionContext(AbstractUnixConnectionContext* context)
{
    KLOG(KDO, KDebug::KDBG3) << KDO_LOCATION << "requested to remove ctx" << static_cast<const void*>(context)
                             << ", type" << static_cast<int>(context->connectionType());
    std::lock_guard<KMutex> guard(_removeMutex);
    _toRemove.insert(context);
    KLOG(KDO, KDebug::KDBG3) << KDO_LOCATION << "till now" << _toRemove.size() << "contexts to remove";
    wake();
}

void UnixTransport::removeNow(AbstractUnixConnectionContext* context)
{
    {
        std::lock_guard<KMutex> guard(_removeMutex);
        _toRemove.remove(context);
    }
    reallyRemoveConnectionContext(context);
}

void UnixTransport::reallyRemoveConnectionContext(AbstractUnixConnectionContext* context)
{
    KLOG(KDO, KDebug::KDBG3) << KDO_LOCATION << "removing actx" << static_cast<const void*>(context) << ", type"
                             << static_cast<int>(context->connectionType());
    const int fd = context->fd();
    if (context->_readLength > 0)
        _pendingBytes -= context->_readOffset;
    // The wake-up entry stays first.
    for (int i = 1; i < _pollSet.size(); ++i) {
        if (_pollSet.at(i).fd != fd)
            continue;
        const int last = _pollSet.size() - 1;
        if (i != last) {
            _pollSet[i] = _pollSet.at(last);
            AbstractUnixConnectionContext* moved = _contextsByFd.value(_pollSet.at(i).fd);
            if (moved)
                moved->_pollIndex = i;
        }
        _pollSet.removeLast();
        _contextsByFd.remove(fd);
        break;
    }
    delete context;
    ::close(fd);
}

void UnixTransport::exec()
{
    Transport::exec();
    while (!_stop)
        runPassReporting(_pollTimeoutMs);

    try {
        stopAllListeners();
    } catch (const KException& error) {
        _errorHandler->connectionError(error, nullptr);
        return;
    }
    drainReadable();
    while (!_contextsByFd.isEmpty())
        reallyRemoveConnectionContext(_contextsByFd.begin().value());
    std::lock_guard<KMutex> guard(_removeMutex);
    _toRemove.clear();
}

void UnixTransport::drainReadable()
{
    // A sender counts a frame it wrote as delivered, so what is already in
    // the sockets (and in connections the listeners took from their backlog)
    // is read before the connections close.
    _draining = true;
    QElapsedTimer timer;
    timer.start();
    int ready = 1;
    while (ready > 0 && timer.elapsed() < StopDrainLimitMs)
        ready = runPassReporting(0);
    if (ready > 0)
        KLOG(KDO, KDebug::KWARNING) << KDO_LOCATION << "Transport stopped reading after" << StopDrainLimitMs
                                    << "ms of frames still arriving";
    _draining = false;
}

int UnixTransport::runPassReporting(int timeoutMs)
{
    try {
        return runPass(timeoutMs);
    } catch (const KNetworkException& error) {
        _errorHandler->connectionClosed(error, nullptr);
    } catch (const KException& error) {
        _errorHandler->connectionError(error, nullptr);
    }
    return 1; // the pass did not finish: more may be ready
}

int UnixTransport::runPass(int timeoutMs)
{
    {
        std::lock_guard<KMutex> guard(_addMutex);
        for (AbstractUnixConnectionContext* context : qAsConst(_toAdd))
            reallyAddConnectionContext(context);
        _toAdd.clear();
    }

    const int ready = ::poll(_pollSet.data(), static_cast<nfds_t>(_pollSet.size()), timeoutMs);
    const int pollError = errno;

    {
        std::lock_guard<KMutex> guard(_removeMutex);
        for (AbstractUnixConnectionContext* context : qAsConst(_toRemove))
            reallyRemoveConnectionContext(context);
        _toRemove.clear();
    }

    if (ready < 0) {
        if (pollError == EINTR)
            return 1;
        errno = pollError;
        throw KNetworkException(TransportMessages::withSystemError(
                                    TransportMessages::messageFormat(TransportMessages::KN_POLL_FAILED)),
                                __FILE__, __LINE__);
    }
    if (ready == 0)
        return 0;

    if (_pollSet.at(0).revents & POLLIN)
        clearWake(); // what woke it (additions, removals, a stop) is taken at the next pass
    for (int i = 1; i < _pollSet.size(); ++i) {
        if (_stop && !_draining)
            return ready;
        const pollfd entry = _pollSet.at(i);
        AbstractUnixConnectionContext* context = _contextsByFd.value(entry.fd);
        if (!context)
            continue;
        if (entry.revents & POLLIN) {
            if (entry.revents & POLLERR) {
                removeNow(context);
                continue;
            }
            // A peer that hung up may have left several frames behind; each
            // pass reads one, and the read that meets the end of its data
            // retires the connection.
            read(context);
        } else if (entry.revents & (POLLHUP | POLLERR | POLLNVAL)) {
            removeNow(context);
        } else if (entry.revents & POLLOUT) {
            write(context);
        }
    }
    return ready;
}

void UnixTransport::postMessage(CommMessage message, ConnectionContext* context)
{
    // An empty frame would never complete on the writer's side; the reader skips it anyway.
    if (message.isEmpty())
        throw KWriteException(TransportMessages::messageFormat(TransportMessages::KN_EMPTY_MESSAGE), __FILE__,
                              __LINE__);
    AbstractUnixConnectionContext* unixContext = static_cast<AbstractUnixConnectionContext*>(context);
    {
        std::lock_guard<KMutex> guard(unixContext->_sendQueueMutex);
        unixContext->_sendQueue.append(message);
    }
    write(unixContext);
}

void UnixTransport::setWriteInterest(AbstractUnixConnectionContext* context, bool on)
{
    if (context->_pollIndex < 0 || context->_pollIndex >= _pollSet.size())
        return;
    pollfd& entry = _pollSet[context->_pollIndex];
    entry.events = on ? (entry.events | POLLOUT) : (entry.events & ~POLLOUT);
}

void UnixTransport::failRead(AbstractUnixConnectionContext* context, const char* part)
{
    const int error = errno;
    KLOG(KDO, KDebug::KERROR) << KDO_LOCATION << "read() error:" << kSafeNetworkErrorStr();
    requestToRemoveConnectionContext(context);
    errno = error;
    throw KReadException(TransportMessages::withSystemError(
                             TransportMessages::messageFormat(TransportMessages::KN_READ_FAILED).arg(QLatin1String(part))),
                         __FILE__, __LINE__);
}

void UnixTransport::failWrite(AbstractUnixConnectionContext* context, const char* part)
{
    const int error = errno;
    KLOG(KDO, KDebug::KERROR) << KDO_LOCATION << "write() error:" << kSafeNetworkErrorStr();
    requestToRemoveConnectionContext(context);
    errno = error;
    throw KWriteException(TransportMessages::withSystemError(
                              TransportMessages::messageFormat(TransportMessages::KN_WRITE_FAILED).arg(QLatin1String(part))),
                          __FILE__, __LINE__);
}

bool UnixTransport::readAvailable(ConnectionContext* context)
{
    auto* unixContext = static_cast<AbstractUnixConnectionContext*>(context);
    const auto ended = [this, unixContext] {
        std::lock_guard<KMutex> guard(_removeMutex);
        return _toRemove.contains(unixContext);
    };
    try {
        while (read(unixContext)) {
            if (ended()) {
                removeNow(unixContext);
                return false;
            }
        }
    } catch (const KException&) {
        removeNow(unixContext);
        throw;
    }
    return true;
}

bool UnixTransport::read(AbstractUnixConnectionContext* context)
{
    const int fd = context->fd();
    bool progress = false;
    while (context->_readLength == 0) {
        const ssize_t count =
            ::read(fd, context->_readBuffer.data() + context->_readOffset, PrefixSize - context->_readOffset);
        if (count < 0) {
            if (errno == EAGAIN || errno == EINTR)
                return progress;
            failRead(context, "message header");
        }
        if (count == 0) {
            // The peer closed its end. A TCP peer's orderly close need not come
            // with a hang-up, so the connection is retired here.
            requestToRemoveConnectionContext(context);
            return true;
        }
        progress = true;
        context->_bytesReceived = count;
        context->_readOffset += static_cast<qint32>(count);
        context->_totalBytesReceived += count;
        if (context->_readOffset < PrefixSize)
            return true;
        const qint32 length = qFromBigEndian<qint32>(context->_readBuffer.constData());
        context->_readOffset = 0;
        if (length == 0)
            continue; // an empty frame: nothing to deliver, the next prefix follows
        if (length < 0 || length > _maxMessageSize) {
            // Nothing after a refused length can be trusted: close without delivering.
            KLOG(KDO, KDebug::KERROR) << KDO_LOCATION << "Transport refused a frame announcing" << length
                                      << "bytes (at most" << _maxMessageSize << "), closing the connection, fd"
                                      << fd;
            requestToRemoveConnectionContext(context);
            return true;
        }
        context->_readLength = length;
        // The body grows with what arrives, never ahead of it to what the length announced.
        context->_readBuffer = QByteArray();
        context->_readBuffer.reserve(qMin(length, ReadChunkBytes));
    }

    const qint64 remaining = context->_readLength - context->_readOffset;
    const qint64 budgetLeft = _pendingBytesBudget - _pendingBytes;
    const qint32 want = static_cast<qint32>(qMin(qMin<qint64>(remaining, ReadChunkBytes), budgetLeft));
    if (want <= 0) {
        KLOG(KDO, KDebug::KWARNING) << KDO_LOCATION << "Transport closed a connection whose frame of"
                                    << context->_readLength << "bytes would exceed the budget of"
                                    << _pendingBytesBudget << "bytes for partly received frames (" << _pendingBytes
                                    << "held), fd" << fd;
        requestToRemoveConnectionContext(context);
        return true;
    }
    context->_readBuffer.resize(context->_readOffset + want);
    const ssize_t count = ::read(fd, context->_readBuffer.data() + context->_readOffset, static_cast<size_t>(want));
    if (count <= 0)
        context->_readBuffer.resize(context->_readOffset);
    if (count < 0) {
        if (errno == EAGAIN || errno == EINTR)
            return progress;
        failRead(context, "message body");
    }
    if (count == 0) {
        requestToRemoveConnectionContext(context);
        return true;
    }
    context->_readBuffer.resize(context->_readOffset + static_cast<qint32>(count));
    _pendingBytes += count;
    context->_bytesReceived = count;
    context->_readOffset += static_cast<qint32>(count);
    context->_totalBytesReceived += count;
    if (context->_readOffset != context->_readLength)
        return true;

    // The body becomes the message without a copy; a grown buffer gives back what it has spare.
    CommMessage message;
    message.swap(context->_readBuffer);
    if (message.capacity() > message.size())
        message.squeeze();
    _pendingBytes -= context->_readLength;
    KLOG(KDO, KDebug::KDBG2) << KDO_LOCATION << "Transport got complete message:" << message.size();
    context->_readLength = 0;
    context->_readOffset = 0;
    context->_readBuffer = QByteArray(PrefixSize, '\0');
    if (_messageHandler)
        _messageHandler->messageReceived(message, context);
    return true;
}

void UnixTransport::write(AbstractUnixConnectionContext* context)
{
    setWriteInterest(context, true);
    CommMessage message;
    {
        std::lock_guard<KMutex> guard(context->_sendQueueMutex);
        if (context->_sendQueue.isEmpty()) {
            setWriteInterest(context, false);
            return;
        }
        message = context->_sendQueue.first();
    }
    const int fd = context->fd();

    if (context->_writeLength == 0) {
        const quint32 prefix = qToBigEndian<quint32>(static_cast<quint32>(message.size()));
        const char* prefixBytes = reinterpret_cast<const char*>(&prefix);
        const ssize_t count = ::send(fd, prefixBytes + context->_writeOffset,
                                     static_cast<size_t>(PrefixSize - context->_writeOffset), MSG_NOSIGNAL);
        if (count < 0) {
            if (errno == EAGAIN || errno == ENOSPC || errno == EINTR)
                return;
            failWrite(context, "message header");
        }
        if (count == 0) {
            requestToRemoveConnectionContext(context);
            return;
        }
        context->_bytesSent = count;
        context->_writeOffset += static_cast<qint32>(count);
        context->_totalBytesSent += count;
        if (context->_writeOffset < PrefixSize)
            return;
        context->_writeOffset = 0;
        context->_writeLength = message.size();
    }

    const ssize_t count = ::send(fd, message.constData() + context->_writeOffset,
                                 static_cast<size_t>(context->_writeLength - context->_writeOffset), MSG_NOSIGNAL);
    if (count < 0) {
        if (errno == EAGAIN || errno == ENOSPC || errno == EINTR)
            return;
        failWrite(context, "message_body");
    }
    if (count == 0)
        return;
    context->_bytesSent = count;
    context->_writeOffset += static_cast<qint32>(count);
    context->_totalBytesSent += count;
    if (context->_writeOffset != context->_writeLength)
        return;

    bool more;
    {
        std::lock_guard<KMutex> guard(context->_sendQueueMutex);
        context->_sendQueue.removeFirst();
        more = !context->_sendQueue.isEmpty();
    }
    context->_writeLength = 0;
    context->_writeOffset = 0;
    // Messages queued behind this one go out as the connection becomes writable.
    setWriteInterest(context, more);
    KLOG(KDO, KDebug::KDBG2) << KDO_LOCATION << "Transport wrote complete message:" << message.size();
    if (_messageHandler)
        _messageHandler->messageSendSuccess(message, context);
}
