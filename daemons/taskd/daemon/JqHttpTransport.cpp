#include "JqHttpTransport.h"

#include "JqConfig.h"
#include "JqDb.h"
#include "JqEventLoop.h"
#include "JqHttpJobWrapper.h"
#include "JqJob.h"
#include "JqJobSenderObject.h"
#include "JqLog.h"
#include "JqScheduler.h"
#include "JqSocketServer.h"
#include "KException.h"

#include <QtNetwork/QSslCertificate>
#include <QtNetwork/QSslConfiguration>

#include <event2/event.h>
#include <event2/util.h>

#include <arpa/inet.h>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
/// One HTTP job in flight; owned by the callbacks until the job leaves the
/// transport.
struct _http_job_event
{
    event* ev;
    /// The callback of the phase the job is in (connect, write, read).
    event_callback_fn phase;
    /// The answer began while the request was still being written: with one
    /// edge-triggered registration, no other readiness comes for it.
    bool readable;
    timeval timeout;
    timeval job_timeout;
    uint64_t written;
    uint64_t length;
    uint64_t capacity;
    char* buffer;
    int64_t job_id;
    int32_t retry_count;
    int64_t retry_timeout;
};

QList<QSslCertificate> caCache;
time_t lastCaCacheUpdate = 0;
bool caCacheRead = false;

const timeval kDefaultWait = {10, 0};

void jq_http_job_connect(evutil_socket_t fd, short what, void* arg);
void jq_http_job_write(evutil_socket_t fd, short what, void* arg);
void jq_http_job_read(evutil_socket_t fd, short what, void* arg);
void closeLater(int fd);

/// Whether the loop's back-end reports readiness by edges (epoll does): then
/// a job's socket has one registration for its whole life, reading and
/// writing, and a change of phase changes no registration.
bool edgeTriggered()
{
    static const bool edges = (event_base_get_features(jqEventBase()) & EV_FEATURE_ET) != 0;
    return edges;
}

/// The one callback of a job's registration: the phase's, with what came.
void jq_http_job_event(evutil_socket_t fd, short what, void* arg)
{
    auto* record = static_cast<_http_job_event*>(arg);
    if (record->phase == jq_http_job_read) {
        // Writability (the request's bytes acknowledged) means nothing now.
        if (what & (EV_READ | EV_TIMEOUT))
            jq_http_job_read(fd, what, record);
        return;
    }
    // An edge of readability before the answer's phase comes only once.
    if (what & EV_READ)
        record->readable = true;
    if (record->phase == jq_http_job_connect && (what & EV_READ) && !(what & (EV_WRITE | EV_TIMEOUT)))
        what |= EV_WRITE; // a refused or reset connection: its error is read there
    if (what & (EV_WRITE | EV_TIMEOUT))
        record->phase(fd, what, record);
}

/// The readiness a phase waits for, without edges.
short levelEvents(event_callback_fn phase)
{
    return phase == jq_http_job_read ? short(EV_READ) : short(EV_WRITE);
}

/// Registers the job's socket in its first phase.
bool watch(_http_job_event* record, evutil_socket_t fd, event_callback_fn phase)
{
    record->phase = phase;
    const short what =
        edgeTriggered() ? short(EV_READ | EV_WRITE | EV_PERSIST | EV_ET) : short(levelEvents(phase) | EV_PERSIST);
    record->ev = event_new(jqEventBase(), fd, what, jq_http_job_event, record);
    return record->ev != nullptr;
}

/// Moves the job to another phase; with edges its registration stays as it is.
void switchTo(_http_job_event* record, evutil_socket_t fd, event_callback_fn phase)
{
    record->phase = phase;
    if (edgeTriggered())
        return;
    event_del(record->ev);
    event_assign(record->ev, jqEventBase(), fd, short(levelEvents(phase) | EV_PERSIST), jq_http_job_event, record);
}

/// Sets the phase's time limit (a registration in place keeps its readiness
/// and only moves its timer).
void arm(_http_job_event* record)
{
    event_add(record->ev, &record->timeout);
}

/// The registration goes before the socket: a descriptor closed first would
/// leave the loop a removal that fails.
void release(_http_job_event* record, evutil_socket_t fd)
{
    if (record->ev)
        event_free(record->ev);
    record->ev = nullptr;
    if (fd >= 0)
        ::close(fd);
    std::free(record->buffer);
    std::free(record);
}

/// Loads the job of a connection that failed to start and hands it to the
/// start failure handling. A job removed meanwhile cannot be loaded: there
/// is nothing left to fail then.
void failOnStart(int64_t id, const QString& reason)
{
    JqJob job;
    try {
        JqDb::getJob(long(id), job);
    } catch (const KException& e) {
        KLOG(JQ, KDebug::KWARNING) << "Cannot load job" << qint64(id) << "that failed to start:" << e.what();
        return;
    }
    JqScheduler::handleJobFailedOnStart(job, reason);
}

_http_job_event* newRecord(const JqJob& job, const char* request, int size)
{
    auto* record = static_cast<_http_job_event*>(std::calloc(1, sizeof(_http_job_event)));
    if (!record)
        return nullptr;
    record->buffer = static_cast<char*>(std::malloc(size_t(size > 0 ? size : 1)));
    if (!record->buffer) {
        std::free(record);
        return nullptr;
    }
    std::memcpy(record->buffer, request, size_t(size));
    record->length = uint64_t(size);
    record->capacity = uint64_t(size);
    record->job_id = job.id;
    record->retry_count = job.retryCount;
    record->retry_timeout = job.retryTimeout;
    return record;
}

void jq_http_job_connect(evutil_socket_t fd, short what, void* arg)
{
    auto* record = static_cast<_http_job_event*>(arg);
    // The database is needed only to fail the job: with it unavailable the
    // connection still goes on, and a failure is logged by the job's load.
    JqDb::init(JqConfig::instance());
    if (what & EV_WRITE) {
        int error = 0;
        socklen_t size = sizeof(error);
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
            error = errno ? errno : ECONNREFUSED;
        if (error == 0) {
            KLOG(JQ, KDebug::KDBG3) << "Connected on" << int(fd);
            switchTo(record, fd, jq_http_job_write);
            record->timeout = record->job_timeout.tv_sec >= 1 ? record->job_timeout : kDefaultWait;
            // The socket that just connected is writable: send the request
            // now rather than after another pass of the loop.
            jq_http_job_write(fd, EV_WRITE, record);
        } else if (error == EINPROGRESS) {
            // Still connecting: a persistent registration waits on as it is.
        } else {
            errno = error;
            const char* text = "Failed to connect() to backend server to perform HTTP job on connection";
            jq_socket_error(text, int(fd));
            const int64_t id = record->job_id;
            release(record, fd);
            failOnStart(id, QString::fromLatin1(text));
        }
    } else if (what & EV_TIMEOUT) {
        const int64_t id = record->job_id;
        JqJob job;
        QByteArray script;
        try {
            JqDb::getJob(long(id), job);
            script = job.script;
        } catch (const KException&) {
        }
        KLOG(JQ, KDebug::KWARNING) << "connect() exceeded its timeout of "
                                   << JqConfig::instance()->getNumValue("connection_timeout") << "seconds for job"
                                   << qint64(id) << "(" << script << ")";
        release(record, fd);
        failOnStart(id, QStringLiteral("connect() timeout exceeded"));
    }
}

void jq_http_job_write(evutil_socket_t fd, short what, void* arg)
{
    auto* record = static_cast<_http_job_event*>(arg);
    if (what & EV_WRITE) {
        ssize_t count = 0;
        // Until all is sent or the socket is full: with edges, writability
        // comes again only after it was full.
        while (record->written < record->length) {
            count =
                ::send(fd, record->buffer + record->written, size_t(record->length - record->written), MSG_NOSIGNAL);
            // Interrupted, the socket is not full: with edges no readiness
            // would come again for it.
            if (count < 0 && errno == EINTR)
                continue;
            if (count <= 0)
                break;
            KLOG(JQ, KDebug::KDBG3) << "Written" << qint64(count) << "bytes on connection" << int(fd);
            record->written += uint64_t(count);
        }
        if (record->written == record->length) {
            switchTo(record, fd, jq_http_job_read);
            if (record->job_timeout.tv_sec >= 1) {
                record->timeout = record->job_timeout;
                KLOG(JQ, KDebug::KDBG3) << "Setting job timeout of" << qint64(record->timeout.tv_sec)
                                        << "on connection connection" << int(fd);
            } else {
                record->timeout = kDefaultWait;
                KLOG(JQ, KDebug::KDBG3) << "Setting timeout of" << 10 << "on connection connection" << int(fd);
            }
            record->written = 0;
            record->length = 0;
            arm(record);
            // The answer that began during the write gives no new edge.
            if (record->readable)
                jq_http_job_read(fd, EV_READ, record);
        } else if (count == 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
            // Full: the limit runs again from this progress.
            arm(record);
        } else {
            const char* text = "Failed to write() HTTP request to perform HTTP job on connection";
            jq_socket_error(text, int(fd));
            const int64_t id = record->job_id;
            release(record, fd);
            failOnStart(id, QString::fromLatin1(text));
        }
    } else if (what & EV_TIMEOUT) {
        KLOG(JQ, KDebug::KNOTICE) << "write() timeout of" << qint64(record->timeout.tv_sec)
                                  << "seconds exceeded on connection" << int(fd);
        const int64_t id = record->job_id;
        release(record, fd);
        failOnStart(id, QStringLiteral("write() timeout exceeded on connection"));
    }
}

void jq_http_job_read(evutil_socket_t fd, short what, void* arg)
{
    auto* record = static_cast<_http_job_event*>(arg);
    if (!JqDb::init(JqConfig::instance())) {
        // Nothing can be stored: the job stays running until the daemon
        // recovers its jobs.
        KLOG(JQ, KDebug::KWARNING) << "Job database unavailable, dropping the answer of job" << qint64(record->job_id);
        release(record, fd);
        return;
    }
    if (what & EV_READ) {
        // Read what has come, up to the end when the server has closed: an
        // answer that is all there costs one pass of the loop, not one a read.
        for (;;) {
            const ssize_t count =
                ::read(fd, record->buffer + record->length, size_t(record->capacity - record->length));
            // Interrupted with the answer still there: read on (with edges no
            // readiness would come again for it).
            if (count < 0 && errno == EINTR)
                continue;
            if (count > 0) {
                KLOG(JQ, KDebug::KDBG3) << "Read" << qint64(count) << "bytes on connection" << int(fd);
                record->length += uint64_t(count);
                if (record->length == record->capacity) {
                    const uint64_t capacity = record->length >= 4096 ? record->length + 4096 : 4096;
                    char* grown = static_cast<char*>(std::realloc(record->buffer, size_t(capacity)));
                    if (!grown) {
                        KLOG(JQ, KDebug::KERROR) << "Insufficient memory";
                        const int64_t id = record->job_id;
                        release(record, fd);
                        JqScheduler::httpJobFailed(long(id), JqJob::STATUS_FAILED_TO_START, QString(),
                                                   QStringLiteral("Insufficient memory"));
                        return;
                    }
                    record->buffer = grown;
                    record->capacity = capacity;
                }
                continue;
            }
            if (count == 0) {
                KLOG(JQ, KDebug::KDBG3) << "EOF on connection" << int(fd);
                // Closed at once, by a socket thread: the back-end's side is
                // free while the answer is handled, and the loop is spared
                // the teardown.
                event_free(record->ev);
                record->ev = nullptr;
                closeLater(fd);
                try {
                    JqScheduler::httpJobCompletedLibEvent(long(record->job_id), record->retry_count,
                                                          int(record->retry_timeout), record->buffer,
                                                          int(record->length));
                } catch (const std::exception& e) {
                    KLOG(JQ, KDebug::KERROR)
                        << "Handling the answer of job" << qint64(record->job_id) << "failed:" << e.what();
                }
                release(record, -1);
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                arm(record);
            } else {
                jq_socket_error("Failed to read() response from HTTP job on connection", int(fd));
                const int64_t id = record->job_id;
                release(record, fd);
                JqScheduler::httpJobFailed(long(id), JqJob::STATUS_RUNTIME_FAILURE, QString(),
                                           QStringLiteral("Failed to read response from HTTP job on connection"));
            }
            return;
        }
    } else if (what & EV_TIMEOUT) {
        KLOG(JQ, KDebug::KNOTICE) << "read() timeout of" << qint64(record->timeout.tv_sec)
                                  << "seconds exceeded on connection" << int(fd);
        const int64_t id = record->job_id;
        release(record, fd);
        JqScheduler::httpJobTimeout(long(id));
    }
}

QList<QSslCertificate> systemCaCertificates()
{
    return QSslConfiguration::systemCaCertificates();
}
} // namespace

namespace
{
/// Goes on from a connect() made: registers the socket in its phase and arms
/// its limit; 0 when the job cannot go on (the socket is closed then). `sent`
/// bytes of the request went out already (only when connected `now`): all of
/// it, and the job waits for its answer at once, as after its last write.
int watchConnected(int fd, bool now, const JqJob& job, const char* request, int size, int sent = 0)
{
    _http_job_event* record = newRecord(job, request, size);
    if (!record) {
        KLOG(JQ, KDebug::KERROR) << "Insufficient memory";
        ::close(fd);
        return 0;
    }
    const bool answerNext = now && sent == size;
    if (!watch(record, fd, answerNext ? jq_http_job_read : now ? jq_http_job_write : jq_http_job_connect)) {
        KLOG(JQ, KDebug::KERROR) << "Insufficient memory";
        release(record, fd);
        return 0;
    }
    if (now) {
        KLOG(JQ, KDebug::KDBG3) << "Connected on" << int(fd);
        // With all of the request out, the buffer takes the answer.
        if (answerNext)
            record->length = 0;
        else
            record->written = uint64_t(sent);
        if (job.timeout >= 1) {
            record->timeout = {time_t(job.timeout), 0};
            record->job_timeout = record->timeout;
        } else {
            record->timeout = kDefaultWait;
        }
    } else {
        record->job_timeout = {time_t(job.timeout >= 1 ? job.timeout : 0), 0};
        record->timeout =
            job.connectionTimeout >= 1 ? timeval{time_t(job.connectionTimeout), 0} : jqHttpJobConnectionTimeout();
        KLOG(JQ, KDebug::KDBG3) << "Connecting on" << int(fd);
    }
    arm(record);
    return 1;
}

/// socket() and connect(): -2 (socket) or -1 (connect) and errno when
/// either failed.
int openConnection(uint32_t address, int port, bool* now)
{
    sockaddr_in peer;
    std::memset(&peer, 0, sizeof(peer));
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = address;
    peer.sin_port = htons(uint16_t(port));
    // Non-blocking from its creation: no flag changes after it.
    const evutil_socket_t fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -2;
    *now = ::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof(peer)) == 0;
    if (!*now && errno != EINPROGRESS) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

/// After openConnection on a socket thread: when the connection is made by
/// now (on the loopback the handshake is over once connect() returns), sends
/// what of the request goes out without waiting and says how much (`now`
/// then true); the loop goes on from there. A refused connection or a failed
/// send is left for the loop to meet, with its own messages.
int sendWhileConnected(int fd, bool* now, const QByteArray& request)
{
    if (!*now) {
        pollfd ready = {fd, POLLOUT, 0};
        int error = 0;
        socklen_t size = sizeof(error);
        if (::poll(&ready, 1, 0) != 1 || ready.revents != POLLOUT
            || getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0)
            return 0;
        *now = true;
    }
    for (;;) {
        const ssize_t count = ::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL);
        if (count < 0 && errno == EINTR)
            continue;
        return count > 0 ? int(count) : 0;
    }
}

/// Logs openConnection's failure (`fd` its result), errno as it left it.
void logOpenFailure(int fd)
{
    jq_socket_error(fd == -2 ? "Failed to create socket to perform HTTP job"
                             : "Failed to connect() to backend server to perform HTTP job",
                    -1);
}

struct PendingConnect {
    uint32_t address;
    int port;
    JqJob job;
    QByteArray request;
    QString failure;
};

/// Makes the connections of the jobs a round starts, and closes the sockets
/// of answered jobs, on threads of their own: on the loopback, connect() runs
/// the peer's side of the handshake and wakes its accepting processes inside
/// the caller, a quarter of the loop thread's time when jobs are short, and
/// close() a tenth. The loop registers each socket once it is made, as it
/// would have after its own connect(); a socket handed over for closing is
/// no longer watched, and its number is not given out again before it is
/// closed.
class SocketThreads
{
public:
    void close(int fd)
    {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            startThreads();
            _closing.push_back(fd);
        }
        _wake.notify_one();
    }

    void add(PendingConnect pending)
    {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            startThreads();
            _pending.push_back(std::move(pending));
        }
        _wake.notify_one();
    }

private:
    static const int kThreads = 4;

    /// With the first work (under the lock).
    void startThreads()
    {
        if (_threads.empty())
            for (int i = 0; i < kThreads; ++i)
                _threads.emplace_back([this] { run(); });
    }

    void run()
    {
        std::unique_lock<std::mutex> lock(_mutex);
        for (;;) {
            _wake.wait(lock, [this] { return !_pending.empty() || !_closing.empty(); });
            if (!_closing.empty()) {
                std::vector<int> fds;
                fds.swap(_closing);
                lock.unlock();
                for (int fd : fds)
                    ::close(fd);
                lock.lock();
                continue;
            }
            PendingConnect pending = std::move(_pending.front());
            _pending.pop_front();
            lock.unlock();
            bool now = false;
            const int fd = openConnection(pending.address, pending.port, &now);
            const int error = errno;
            // The request's send, like the connect, wakes the back-end inside
            // the caller: done here too while the connection allows it.
            const int sent = fd >= 0 ? sendWhileConnected(fd, &now, pending.request) : 0;
            jqRunOnLoopThread([fd, now, sent, error, pending = std::move(pending)] {
                if (fd >= 0 && watchConnected(fd, now, pending.job, pending.request.constData(),
                                              pending.request.size(), sent) == 1)
                    return;
                errno = error;
                if (fd < 0)
                    logOpenFailure(fd);
                JqScheduler::handleJobFailedOnStart(pending.job, pending.failure);
            });
            lock.lock();
        }
    }

    std::mutex _mutex;
    std::condition_variable _wake;
    std::deque<PendingConnect> _pending;
    std::vector<int> _closing;
    std::vector<std::thread> _threads;
};

SocketThreads& socketThreads()
{
    // Never destroyed: its threads wait for work until the process ends.
    static SocketThreads* const instance = new SocketThreads;
    return *instance;
}

void closeLater(int fd)
{
    socketThreads().close(fd);
}
} // namespace

int jqStartConnection(uint32_t address, int port, const JqJob& job, const char* request, int size)
{
    if (!JqConfig::instance()->getBoolValue("keep_http_mechanism"))
        return jqStartHttpsJob(job);
    bool now = false;
    const int fd = openConnection(address, port, &now);
    if (fd < 0) {
        logOpenFailure(fd);
        return 0;
    }
    return watchConnected(fd, now, job, request, size);
}

void jqStartConnectionLater(uint32_t address, int port, const JqJob& job, const QByteArray& request,
                            const QString& failure)
{
    socketThreads().add({address, port, job, request, failure});
}

int jqStartHttpsJob(const JqJob& job)
{
    const time_t now = std::time(nullptr);
    if (!caCacheRead) {
        caCache = systemCaCertificates();
        lastCaCacheUpdate = now;
        caCacheRead = true;
    }
    const int frequency = JqConfig::instance()->getNumValue("certificates_update_frequency");
    if (frequency >= 1 && now - lastCaCacheUpdate > time_t(frequency) * 60) {
        KLOG(JQ, KDebug::KDBG2) << "Updating CA Certificates...";
        lastCaCacheUpdate = now;
        caCache = systemCaCertificates();
    }
    auto* wrapper = new JqHttpJobWrapper(job);
    if (!caCache.isEmpty())
        wrapper->caCertificates = caCache;
    JqJobSenderObject::instance()->putNewHttpJob(wrapper);
    return 1;
}

int jqStartHttpsConnection(const JqJob& job)
{
    return jqStartHttpsJob(job);
}

QList<QSslCertificate> jqCaCache()
{
    return caCache;
}
