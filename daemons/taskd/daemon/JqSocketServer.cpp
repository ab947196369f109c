#include "JqSocketServer.h"

#include "JqConfig.h"
#include "JqEventLoop.h"
#include "JqLog.h"
#include "JqRequest.h"
#include "JqWalSync.h"
#include "KException.h"
#include "KFileUtils.h"

#include <event2/event.h>

#include <QtCore/QByteArray>
#include <QtCore/QFile>
#include <QtCore/QMutexLocker>
#include <QtCore/QUrl>
#include <QtCore/QUrlQuery>
#include <QtCore/QVector>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <list>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <optional>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace
{
// Listener state. The descriptors and registrations are the loop thread's;
// the mutex guards what a reload on another thread writes and the
// callbacks read (time limits, allowed hosts, peer rules).
std::mutex g_stateMutex;
int _listen_fd = -1;
QByteArray _listen_name;
QByteArray _binding;
bool _listen_tcp = false;
event* ev_accept = nullptr;
QVector<uint32_t> _allowed_hosts;
uid_t g_httpdUid = 0;
gid_t g_httpdGid = 0;
qint64 g_maxMessageBytes = 63 * 1024;

timeval JQ_READ_HEADER_TIMEOUT = {3600, 0};
timeval JQ_READ_BODY_TIMEOUT = {10, 0};
timeval JQ_WRITE_TIMEOUT = {10, 0};
timeval JQ_HTTP_JOB_CONNECTION_TIMEOUT = {10, 0};
timeval JQ_IDLE_TIMEOUT = {0, 50000};

const qint64 kInitialBuffer = 1024;

/// One client connection: one buffer for its whole life, holding the
/// request and then the framed reply.
struct _jq_event {
    event* ev = nullptr;
    timeval limit = {0, 0};
    qint64 offset = 0;
    qint64 filled = 0;
    qint64 capacity = 0;
    /// While reading a body: where the request ends in the buffer.
    qint64 end = 0;
    char* buffer = nullptr;
    /// While its job creation waits for the shared commit.
    bool storing = false;
    /// Bytes a client sent beyond the request being answered (it did not
    /// wait for the reply); they start the next request.
    QByteArray extra;
};

void jq_read_header(evutil_socket_t fd, short what, void* arg);
void jq_read_body(evutil_socket_t fd, short what, void* arg);
void jq_write(evutil_socket_t fd, short what, void* arg);
void replySent(int fd, _jq_event* conn);

timeval limitOf(const timeval& value)
{
    std::lock_guard<std::mutex> lock(g_stateMutex);
    return value;
}

/// Client connections open now (loop thread only).
int g_openConnections = 0;

void closeConnection(int fd, _jq_event* conn)
{
    --g_openConnections;
    if (conn->ev)
        event_free(conn->ev);
    ::close(fd);
    std::free(conn->buffer);
    delete conn;
}

void switchTo(int fd, _jq_event* conn, event_callback_fn callback, short events, const timeval& limit)
{
    event_del(conn->ev);
    event_assign(conn->ev, jqEventBase(), fd, events, callback, conn);
    conn->limit = limit;
    event_add(conn->ev, &conn->limit);
}

/// Waits for the next request with the keep-alive limit. The registration
/// for a header persists across requests, so a connection that goes on
/// talking costs no registration change per request: only its limit is set.
void waitForHeader(int fd, _jq_event* conn)
{
    if (event_get_callback(conn->ev) == jq_read_header) {
        conn->limit = limitOf(JQ_READ_HEADER_TIMEOUT);
        event_add(conn->ev, &conn->limit);
        return;
    }
    switchTo(fd, conn, jq_read_header, EV_READ | EV_PERSIST, limitOf(JQ_READ_HEADER_TIMEOUT));
}

bool growBuffer(_jq_event* conn, qint64 size)
{
    if (conn->capacity >= size && conn->buffer)
        return true;
    char* grown = static_cast<char*>(std::realloc(conn->buffer, static_cast<size_t>(size)));
    if (!grown) {
        KLOG(JQ, KDebug::KERROR) << "Insufficient memory";
        return false;
    }
    conn->buffer = grown;
    conn->capacity = size;
    return true;
}

/// Closes a connection whose read or write waited past its limit.
bool timedOut(int fd, short what, _jq_event* conn, const char* message)
{
    if (!(what & EV_TIMEOUT))
        return false;
    KLOG(JQ, KDebug::KNOTICE) << message << fd;
    closeConnection(fd, conn);
    return true;
}

bool wouldWait()
{
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}

/// Frames the reply into the connection's buffer; `owned` replies were
/// allocated with new[] and are deleted here. False: the connection is closed.
bool frameReply(int fd, _jq_event* conn, const char* reply, int replyLength, bool owned)
{
    const QByteArray prefix = QByteArray::number(replyLength) + ':';
    const qint64 framed = prefix.size() + replyLength;
    if (!growBuffer(conn, framed)) {
        if (owned)
            delete[] reply;
        closeConnection(fd, conn);
        return false;
    }
    std::memcpy(conn->buffer, prefix.constData(), size_t(prefix.size()));
    std::memcpy(conn->buffer + prefix.size(), reply, size_t(replyLength));
    conn->filled = framed;
    conn->offset = 0;
    if (owned)
        delete[] reply;
    return true;
}

/// Sends the framed reply.
void sendReply(int fd, _jq_event* conn)
{
    // The socket almost always takes a small reply at once: send it now and
    // keep waiting for the next request on the registration in place. A reply
    // the socket cannot take whole waits for it to drain; so do the replies of
    // a client that sent more requests ahead (one loop pass each, no nesting).
    if (!conn->extra.isEmpty()) {
        switchTo(fd, conn, jq_write, EV_WRITE, limitOf(JQ_WRITE_TIMEOUT));
        return;
    }
    // Sent here in place of the write callback, and traffic as that
    // callback's send is: the tick after an answer runs no scheduling pass.
    jqMarkTraffic();
    const ssize_t count = ::send(fd, conn->buffer, size_t(conn->filled), MSG_NOSIGNAL);
    if (count < 0 && !wouldWait()) {
        jq_socket_error("Failed to write() response to connection", fd);
        closeConnection(fd, conn);
        return;
    }
    if (count > 0)
        conn->offset = count;
    if (conn->offset < conn->filled) {
        switchTo(fd, conn, jq_write, EV_WRITE, limitOf(JQ_WRITE_TIMEOUT));
        return;
    }
    replySent(fd, conn);
}

/// Connections whose job creation waits for the commit it shares with the
/// creations that arrived in the same pass of the loop, in arrival order.
struct Waiting {
    int fd;
    _jq_event* conn;
};
QVector<Waiting> g_waiting;
event* g_storeWaiting = nullptr;

/// Gives each waiting client its job's id (or its error), in arrival order.
void answerWaiting(const QVector<Waiting>& waiting, const QVector<JqDb::NewJob>& jobs, const QString& syncError)
{
    QVector<QByteArray> replies;
    replies.reserve(jobs.size());
    {
        QMutexLocker locker(&JqConfig::instance()->mutex());
        for (const JqDb::NewJob& job : jobs)
            replies.append(JqRequest::answerStored(job, syncError));
    }
    for (int i = 0; i < waiting.size(); ++i) {
        if (_debug_level > 3)
            KLOG(JQ, KDebug::KDBG2) << "Response on connection" << waiting[i].fd << replies.value(i);
        const QByteArray reply = replies.value(i);
        waiting[i].conn->storing = false;
        if (frameReply(waiting[i].fd, waiting[i].conn, reply.constData(), reply.size(), false))
            sendReply(waiting[i].fd, waiting[i].conn);
    }
}

/// Creations committed whose sync runs on the log's thread: answered on the
/// loop thread once it has ended (or at shutdown, after waiting for it).
struct SyncingBatch {
    QVector<Waiting> waiting;
    QVector<JqDb::NewJob> jobs;
    QString error; ///< set by the log's thread before the answer is queued
};
std::list<std::shared_ptr<SyncingBatch>> g_syncing;

/// By value: the caller may pass the list's own element, erased here.
void answerSynced(std::shared_ptr<SyncingBatch> batch)
{
    const auto at = std::find(g_syncing.begin(), g_syncing.end(), batch);
    if (at == g_syncing.end())
        return;
    g_syncing.erase(at);
    answerWaiting(batch->waiting, batch->jobs, batch->error);
}

/// Runs after the requests the loop found ready with the first waiting
/// creation: one commit stores them all; once one sync has put it on disk,
/// each client gets its job's id. With other clients connected the sync runs
/// on the log's own thread, so that the loop commits their creations
/// meanwhile and the next sync covers them all; the waiting connections read
/// nothing until answered. A lone client's sync stays here: handing it over
/// and back would only add two wake-ups to its wait.
void storeWaiting(evutil_socket_t, short, void*)
{
    QVector<Waiting> waiting;
    waiting.swap(g_waiting);
    QVector<JqDb::NewJob> jobs;
    std::optional<JqWalSync::Deferral> deferral;
    if (g_openConnections > 1)
        deferral.emplace();
    {
        QMutexLocker locker(&JqConfig::instance()->mutex());
        jobs = JqRequest::storeDeferred();
    }
    if (!deferral || !deferral->owed()) {
        answerWaiting(waiting, jobs, QString());
        return;
    }
    auto batch = std::make_shared<SyncingBatch>();
    batch->waiting = std::move(waiting);
    batch->jobs = std::move(jobs);
    g_syncing.push_back(batch);
    // The answer is queued after the error is set: the queue's lock orders
    // the two for the loop thread.
    JqWalSync::syncLater(*deferral, [batch](const QString& error) {
        batch->error = error;
        jqRunOnLoopThread([batch] { answerSynced(batch); });
    });
}

/// Holds a connection until its creation is stored: it reads nothing more
/// meanwhile, so its requests keep their order.
void waitForStore(int fd, _jq_event* conn)
{
    // The read registration stays in place: a client waits for its answer
    // and sends nothing meanwhile, so dropping and adding it again would cost
    // two registration changes a creation. A read (or the registration's
    // limit) that comes anyway stops it until the answer (jq_read_header).
    conn->storing = true;
    g_waiting.append({fd, conn});
    if (g_waiting.size() > 1)
        return;
    if (!g_storeWaiting)
        g_storeWaiting = event_new(jqEventBase(), -1, 0, storeWaiting, nullptr);
    // Active now, it runs after the events already active in this pass: the
    // other clients' requests that arrived with this one.
    event_active(g_storeWaiting, EV_TIMEOUT, 0);
}

void jq_process_request(int fd, _jq_event* conn)
{
    char* body = conn->buffer + conn->offset;
    const int length = static_cast<int>(conn->filled - conn->offset);
    if (_debug_level > 3)
        KLOG(JQ, KDebug::KDBG2) << "Request on connection" << fd << QByteArray(body, length);

    KLOG(JQ, KDebug::KDBG3) << "jq_process_request: Trying to lock the mutex ... ";
    QMutexLocker locker(&JqConfig::instance()->mutex());
    KLOG(JQ, KDebug::KDBG3) << "jq_process_request: Locked the mutex";

    const char* reply = nullptr;
    int replyLength = 0;
    bool deferred = false;
    const bool done = JqRequest::process(body, length, &reply, &replyLength, &deferred);
    if (deferred) {
        locker.unlock();
        waitForStore(fd, conn);
        return;
    }
    if (done) {
        if (_debug_level > 3)
            KLOG(JQ, KDebug::KDBG2) << "Response on connection" << fd << QByteArray(reply, replyLength);
    } else if (replyLength <= 0) {
        KLOG(JQ, KDebug::KWARNING) << "Fail to process request on connection" << fd;
        closeConnection(fd, conn);
        return;
    }
    // The reply points into the request layer's buffer: framed before the
    // configuration mutex goes.
    if (!frameReply(fd, conn, reply, replyLength, !done))
        return;
    locker.unlock();
    sendReply(fd, conn);
}

/// Reads the frame header from what the buffer holds; processes a complete
/// request, or goes on to read its body.
void consumeHeader(int fd, _jq_event* conn)
{
    qint64 maxBytes;
    {
        std::lock_guard<std::mutex> lock(g_stateMutex);
        maxBytes = g_maxMessageBytes;
    }
    int64_t bodyOffset = 0;
    int64_t value = 0;
    switch (jqReadFrameHeader(conn->buffer, conn->filled, maxBytes, bodyOffset, value)) {
    case JqFrameHeader::NeedMore:
        event_add(conn->ev, &conn->limit);
        return;
    case JqFrameHeader::TooLarge:
        KLOG(JQ, KDebug::KWARNING) << "JQ request message exceeded maximum size of" << maxBytes / 1024 << "KBytes";
        closeConnection(fd, conn);
        return;
    case JqFrameHeader::Malformed:
        KLOG(JQ, KDebug::KWARNING) << "Malformed request on connection" << fd;
        closeConnection(fd, conn);
        return;
    case JqFrameHeader::Complete:
        break;
    }
    conn->offset = bodyOffset;
    const qint64 end = conn->offset + value;
    conn->end = end;
    if (conn->filled >= end) {
        if (conn->filled > end)
            conn->extra = QByteArray(conn->buffer + end, int(conn->filled - end));
        conn->filled = end;
        jq_process_request(fd, conn);
        return;
    }
    if (!growBuffer(conn, end)) {
        closeConnection(fd, conn);
        return;
    }
    switchTo(fd, conn, jq_read_body, EV_READ, limitOf(JQ_READ_BODY_TIMEOUT));
}

/// One read into the buffer up to `limit` bytes in all; false when the
/// connection was closed or has to wait.
bool readSome(int fd, _jq_event* conn, qint64 limit, const char* failure)
{
    const ssize_t count = ::read(fd, conn->buffer + conn->filled, size_t(limit - conn->filled));
    if (count < 0) {
        if (wouldWait()) {
            event_add(conn->ev, &conn->limit);
            return false;
        }
        jq_socket_error(failure, fd);
        closeConnection(fd, conn);
        return false;
    }
    if (count == 0) {
        if (_debug_level > 4)
            KLOG(JQ, KDebug::KDBG3) << "EOF on connection" << fd;
        closeConnection(fd, conn);
        return false;
    }
    if (_debug_level > 4)
        KLOG(JQ, KDebug::KDBG3) << "Read" << qint64(count) << "bytes on connection" << fd;
    conn->filled += count;
    return true;
}

void jq_read_header(evutil_socket_t fd, short what, void* arg)
{
    auto* conn = static_cast<_jq_event*>(arg);
    if (conn->storing) {
        // Nothing is read, and no limit runs, until the creation is answered.
        event_del(conn->ev);
        return;
    }
    jqMarkTraffic();
    if (timedOut(fd, what, conn, "read() timeout exceeded on connection"))
        return;
    if (!conn->buffer && !growBuffer(conn, kInitialBuffer)) {
        closeConnection(fd, conn);
        return;
    }
    if (!readSome(fd, conn, conn->capacity, "Failed to read() request header on connection"))
        return;
    consumeHeader(fd, conn);
}

void jq_read_body(evutil_socket_t fd, short what, void* arg)
{
    auto* conn = static_cast<_jq_event*>(arg);
    jqMarkTraffic();
    if (timedOut(fd, what, conn, "read() timeout exceeded on connection"))
        return;
    // The buffer may be larger than this request (an earlier reply grew it).
    if (!readSome(fd, conn, conn->end, "Failed to read() request body on connection"))
        return;
    if (conn->filled >= conn->end) {
        jq_process_request(fd, conn);
        return;
    }
    event_add(conn->ev, &conn->limit);
}

void jq_write(evutil_socket_t fd, short what, void* arg)
{
    auto* conn = static_cast<_jq_event*>(arg);
    jqMarkTraffic();
    if (timedOut(fd, what, conn, "write() timeout exceeded on connection"))
        return;
    const ssize_t count = ::send(fd, conn->buffer + conn->offset, size_t(conn->filled - conn->offset), MSG_NOSIGNAL);
    if (count < 0) {
        if (wouldWait()) {
            event_add(conn->ev, &conn->limit);
            return;
        }
        jq_socket_error("Failed to write() response to connection", fd);
        closeConnection(fd, conn);
        return;
    }
    if (_debug_level > 4)
        KLOG(JQ, KDebug::KDBG3) << "Writen" << qint64(count) << "bytes on connection" << int(fd);
    conn->offset += count;
    if (conn->offset < conn->filled) {
        event_add(conn->ev, &conn->limit);
        return;
    }
    replySent(fd, conn);
}

void replySent(int fd, _jq_event* conn)
{
    conn->offset = 0;
    conn->filled = 0;
    waitForHeader(fd, conn);
    if (!conn->extra.isEmpty()) {
        // The next request had already arrived with the previous one.
        const QByteArray extra = conn->extra;
        conn->extra.clear();
        if (!growBuffer(conn, qMax<qint64>(kInitialBuffer, extra.size()))) {
            closeConnection(fd, conn);
            return;
        }
        std::memcpy(conn->buffer, extra.constData(), size_t(extra.size()));
        conn->filled = extra.size();
        consumeHeader(fd, conn);
    }
}

/// A Unix peer must be root, the daemon's own user, or the web server's
/// user or group: the socket runs commands as the daemon's user.
bool unixPeerAllowed(int fd)
{
    ucred cred;
    socklen_t length = sizeof(cred);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0)
        return false;
    std::lock_guard<std::mutex> lock(g_stateMutex);
    if (cred.uid == 0 || cred.uid == geteuid())
        return true;
    if (g_httpdUid != 0 && cred.uid == g_httpdUid)
        return true;
    if (g_httpdGid != 0 && cred.gid == g_httpdGid)
        return true;
    KLOG(JQ, KDebug::KWARNING) << "Connection from disallowed user" << uint(cred.uid) << "group" << uint(cred.gid);
    return false;
}

void jq_accept(evutil_socket_t listener, short, void*)
{
    jqMarkTraffic();
    sockaddr_storage peer;
    socklen_t peerLength = sizeof(peer);
    const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        if (!wouldWait())
            jq_socket_error("Failed to accept() connection from client", -1);
        return;
    }
    if (peer.ss_family == AF_INET) {
        const uint32_t address = reinterpret_cast<sockaddr_in*>(&peer)->sin_addr.s_addr;
        bool allowed;
        {
            std::lock_guard<std::mutex> lock(g_stateMutex);
            allowed = _allowed_hosts.isEmpty() || _allowed_hosts.contains(address);
        }
        if (!allowed) {
            KLOG(JQ, KDebug::KWARNING) << "Connection from disallowed host";
            ::close(fd);
            return;
        }
    } else if (peer.ss_family == AF_UNIX && !unixPeerAllowed(fd)) {
        ::close(fd);
        return;
    }
    if (_debug_level > 4)
        KLOG(JQ, KDebug::KDBG3) << "Connection" << fd << "accepted";
    auto* conn = new _jq_event;
    ++g_openConnections;
    conn->limit = limitOf(JQ_READ_HEADER_TIMEOUT);
    conn->ev = event_new(jqEventBase(), fd, EV_READ | EV_PERSIST, jq_read_header, conn);
    event_add(conn->ev, &conn->limit);
}

/// Puts the listener in place on the loop thread: the new socket is
/// listening before the old one is closed.
void switchListener(int fd, const QByteArray& unixPath, bool initial)
{
    if (!_listen_name.isEmpty()) {
        ::unlink(_listen_name.constData());
        _listen_name.clear();
    }
    _listen_name = unixPath;
    if (_listen_fd >= 0) {
        ::close(_listen_fd);
        _listen_fd = -1;
        if (ev_accept) {
            event_free(ev_accept);
            ev_accept = nullptr;
        }
    }
    _listen_fd = fd;
    if (!initial)
        jqSocketStartAccepting();
}

void setTime(timeval& target, int seconds)
{
    if (seconds >= 0)
        target = {seconds, 0};
}

bool isLoopback(uint32_t address)
{
    return (ntohl(address) >> 24) == 127;
}

/// The message with the whole binding and where it is set: the reason a
/// start ends, as the operator needs it to mend the file.
QString bindingProblem(const char* message, const QByteArray& binding, const JqConfig* config)
{
    const QString where = config->whereSet("binding");
    return QStringLiteral("%1 %2 (kovo_jobqueue.binding%3)")
        .arg(QString::fromLatin1(message), QString::fromUtf8(binding),
             where.isEmpty() ? QString() : QStringLiteral(" at ") + where);
}

[[noreturn]] void bindingError(const char* message, const QByteArray& binding, const JqConfig* config)
{
    KLOG(JQ, KDebug::KERROR) << message << binding;
    throw KException(bindingProblem(message, binding, config));
}

/// Whether a process of this user accepts connections on the Unix socket at
/// `address`: such a file is another live daemon's and must not be
/// replaced. Another user's listener there is a leftover, and so is a link
/// (the probe would follow it to whatever socket it names). The probe never
/// waits: a listener that lets its backlog fill is nobody's daemon.
bool ownSocketAnswers(const sockaddr_un& address, socklen_t length)
{
    struct stat info;
    if (::lstat(address.sun_path, &info) != 0 || !S_ISSOCK(info.st_mode) || info.st_uid != ::geteuid())
        return false;
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (probe < 0)
        return false;
    bool ours = false;
    if (::connect(probe, reinterpret_cast<const sockaddr*>(&address), length) == 0) {
        ucred peer;
        socklen_t size = sizeof(peer);
        ours = ::getsockopt(probe, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::geteuid();
    }
    ::close(probe);
    return ours;
}
} // namespace

JqFrameHeader jqReadFrameHeader(const char* data, int64_t filled, int64_t maxBytes, int64_t& bodyOffset,
                                int64_t& bodyLength)
{
    int64_t value = 0;
    int64_t digits = 0;
    while (digits < filled && data[digits] >= '0' && data[digits] <= '9') {
        // 18 digits always fit; a longer length is over any limit anyway.
        if (digits >= 18)
            return JqFrameHeader::TooLarge;
        value = value * 10 + (data[digits] - '0');
        ++digits;
        // The length only grows with more digits: refuse it at once.
        if (value > maxBytes)
            return JqFrameHeader::TooLarge;
    }
    if (digits == filled)
        return JqFrameHeader::NeedMore;
    if (digits == 0 || data[digits] != ':' || value == 0)
        return JqFrameHeader::Malformed;
    bodyOffset = digits + 1;
    bodyLength = value;
    return JqFrameHeader::Complete;
}

void jq_socket_error(const char* message, int fd)
{
    const int error = errno;
    if (fd != -1)
        KLOG(JQ, KDebug::KWARNING) << message << fd << "[" << error << "]" << std::strerror(error);
    else
        KLOG(JQ, KDebug::KWARNING) << message << "[" << error << "]" << std::strerror(error);
}

uint32_t jqResolveAddr(const char* host)
{
    KLOG(JQ, KDebug::KDBG3) << "Resolving host -" << host;
    in_addr address;
    if (inet_pton(AF_INET, host, &address) == 1)
        return address.s_addr;
    addrinfo hints;
    std::memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &found) == 0 && found) {
        const uint32_t first = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
        freeaddrinfo(found);
        return first;
    }
    KLOG(JQ, KDebug::KDBG3) << "Host" << host << "not found";
    return 0xFFFFFFFFu;
}

void jqReloadConfigEx(JqConfig* config, int initial)
{
    const QByteArray binding = config->getStrValue("binding").toUtf8();
    const int keepAlive = config->getNumValue("client_keep_alive");
    const int readTimeout = config->getNumValue("client_read_timeout");
    const int writeTimeout = config->getNumValue("client_write_timeout");
    const int connectionTimeout = config->getNumValue("connection_timeout");
    const int restartTimeout = config->getNumValue("job_restart_timeout");

    sockaddr_storage address;
    std::memset(&address, 0, sizeof(address));
    socklen_t addressLength = 0;
    QVector<uint32_t> allowed;
    QByteArray unixPath;
    bool tcp = false;

    // "*" is not a host a URL parser takes: any local address.
    QByteArray parsable = binding;
    const bool anyHost = binding.startsWith("tcp://*:") || binding == "tcp://*";
    if (anyHost)
        parsable.replace(6, 1, "0.0.0.0");
    const QUrl url(QString::fromUtf8(parsable), QUrl::TolerantMode);
    if (!url.isValid())
        bindingError("Invalid binding -", binding, config);

    // The parser lower-cases the scheme; the binding's own letters decide.
    if (binding.startsWith("tcp://") && url.scheme() == QLatin1String("tcp") && !url.host().isEmpty()) {
        tcp = true;
        const int port = url.port(-1);
        if (port < 1)
            bindingError("Bad binding (no port)", binding, config);
        uint32_t host = htonl(INADDR_ANY);
        if (!anyHost) {
            host = jqResolveAddr(url.host(QUrl::FullyDecoded).toLatin1().constData());
            if (host == 0xFFFFFFFFu)
                bindingError("Bad binding (cannot resolve address)", binding, config);
        }
        // Allowed hosts come with the binding ("?allowed_hosts=a,b").
        const QString hosts = QUrlQuery(url).queryItemValue(QStringLiteral("allowed_hosts"), QUrl::FullyDecoded);
        for (const QString& item : hosts.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
            const QByteArray name = item.trimmed().toLatin1();
            if (name.isEmpty())
                continue;
            const uint32_t resolved = jqResolveAddr(name.constData());
            if (resolved == 0xFFFFFFFFu) {
                KLOG(JQ, KDebug::KERROR) << "Bad allowed host " + name + " (cannot resolve address)";
                throw KException(bindingProblem("Bad allowed host (cannot resolve address)", binding, config));
            }
            allowed << resolved;
        }
        // Without a list of allowed hosts only this machine may connect.
        if (allowed.isEmpty()) {
            if (anyHost) {
                host = htonl(INADDR_LOOPBACK);
                KLOG(JQ, KDebug::KWARNING) << "No allowed hosts for binding" << binding << "- listening on loopback only";
            } else if (!isLoopback(host)) {
                bindingError("Bad binding (a non-loopback address needs allowed hosts)", binding, config);
            }
        }
        auto* in = reinterpret_cast<sockaddr_in*>(&address);
        in->sin_family = AF_INET;
        in->sin_port = htons(static_cast<uint16_t>(port));
        in->sin_addr.s_addr = host;
        addressLength = sizeof(sockaddr_in);
    } else if (binding.startsWith("unix://")) {
        QByteArray path = binding.mid(7);
        if (!path.startsWith('/'))
            path = config->tempDir() + '/' + path;
        auto* un = reinterpret_cast<sockaddr_un*>(&address);
        if (path.size() >= int(sizeof(un->sun_path)))
            bindingError("Bad binding (Unix socket path too long)", binding, config);
        un->sun_family = AF_UNIX;
        std::memcpy(un->sun_path, path.constData(), size_t(path.size()));
        addressLength = socklen_t(offsetof(sockaddr_un, sun_path) + size_t(path.size()) + 1);
        if (binding != _binding) {
            if (ownSocketAnswers(*un, addressLength))
                bindingError("Bad binding (another process listens on the socket)", binding, config);
            QString problem;
            if (!KFileUtils::clearSharedName(QFile::decodeName(path), KFileUtils::ConfiguredSocket, &problem)) {
                KLOG(JQ, KDebug::KERROR) << "Cannot free the socket's name" << path << ":" << problem;
                throw KException(QStringLiteral("bind \"%1\" failed: %2 holds %3")
                                     .arg(QString::fromUtf8(binding), QFile::decodeName(path), problem));
            }
        }
        KLOG(JQ, KDebug::KDBG1) << "Using unix domain socket" << path;
        unixPath = path;
    } else {
        bindingError("Unknown binding type", binding, config);
    }

    {
        std::lock_guard<std::mutex> lock(g_stateMutex);
        _allowed_hosts = allowed;
        g_httpdUid = uid_t(config->httpdUid());
        g_httpdGid = gid_t(config->httpdGid());
        g_maxMessageBytes = qint64(config->getNumValue("max_message_size")) * 1024;
        setTime(JQ_READ_HEADER_TIMEOUT, keepAlive);
        setTime(JQ_READ_BODY_TIMEOUT, readTimeout);
        setTime(JQ_WRITE_TIMEOUT, writeTimeout);
        setTime(JQ_HTTP_JOB_CONNECTION_TIMEOUT, connectionTimeout);
        if (restartTimeout >= 0)
            JQ_IDLE_TIMEOUT = {restartTimeout / 1000000, restartTimeout % 1000000};
    }
    _debug_level = config->logLevel();

    if (binding == _binding)
        return;

    const int fd = ::socket(tcp ? AF_INET : AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        jq_socket_error("socket() failed", -1);
        throw KException(QStringLiteral("socket() failed"));
    }
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
    if (tcp)
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), addressLength) != 0) {
        jq_socket_error("bind() failed", -1);
        ::close(fd);
        throw KException(QStringLiteral("bind \"%1\" failed.").arg(QString::fromUtf8(binding)));
    }
    if (!unixPath.isEmpty()) {
        // Only the daemon's user and the web server's group may connect.
        if (config->httpdGid() != 0 && ::chown(unixPath.constData(), uid_t(-1), gid_t(config->httpdGid())) != 0)
            jq_socket_error("chown() of the socket file failed", -1);
        ::chmod(unixPath.constData(), 0660);
    }
    if (::listen(fd, 255) != 0) {
        jq_socket_error("listen() failed", -1);
        ::close(fd);
        if (!unixPath.isEmpty())
            ::unlink(unixPath.constData());
        throw KException(QStringLiteral("listen \"%1\" failed.").arg(QString::fromUtf8(binding)));
    }
    _binding = binding;
    _listen_tcp = tcp;
    if (initial || !jqEventBase())
        switchListener(fd, unixPath, true);
    else
        jqRunOnLoopThread([fd, unixPath] { switchListener(fd, unixPath, false); });
}

void jqReloadConfig(JqConfig* config)
{
    jqReloadConfigEx(config, 0);
}

void jqSocketStartAccepting()
{
    if (_listen_fd < 0 || ev_accept)
        return;
    ev_accept = event_new(jqEventBase(), _listen_fd, EV_READ | EV_PERSIST, jq_accept, nullptr);
    event_add(ev_accept, nullptr);
}

void jqSocketClose()
{
    // Creations received before the end are stored and answered, as every
    // request received is.
    if (!g_waiting.isEmpty())
        storeWaiting(-1, 0, nullptr);
    if (!g_syncing.empty()) {
        JqWalSync::waitForSyncs();
        while (!g_syncing.empty())
            answerSynced(g_syncing.front());
    }
    if (g_storeWaiting) {
        event_free(g_storeWaiting);
        g_storeWaiting = nullptr;
    }
    if (ev_accept) {
        event_free(ev_accept);
        ev_accept = nullptr;
    }
    if (!_listen_name.isEmpty()) {
        ::unlink(_listen_name.constData());
        _listen_name.clear();
    }
    if (_listen_fd >= 0) {
        ::close(_listen_fd);
        _listen_fd = -1;
    }
}

timeval jqIdleTimeout()
{
    return limitOf(JQ_IDLE_TIMEOUT);
}

timeval jqHttpJobConnectionTimeout()
{
    return limitOf(JQ_HTTP_JOB_CONNECTION_TIMEOUT);
}
