/*
 * Starts, joins and tears down POSIX threads and keeps a hash, keyed by thread id, from which a
 * thread fetches its own entry or prints event backtraces. start() adds an entry, and join() or
 * the destructor takes it out; threads created elsewhere get one through registerExternalThread().
 * One mutex, _stackTraceLock, guards the hash. The cell behind _handle carries the state between
 * calls: 0 before start(), the id while there is a thread to join; join() then deletes the cell.
 */
#include "KThread.h"
#include "KException.h"
#include "KMutex.h"

#include <KDebug.h>

#include <QtCore/QHash>
#include <QtCore/QTextStream>

#include <cstring>

KMutex KThread::_stackTraceLock;

namespace
{

/// The registry of running threads, created on first use and never freed.
class ThreadsHouse
{
public:
    // The hash does no locking itself, so callers hold _stackTraceLock for as long as they use the
    // reference.
    static QHash<quint64, KThread::KThreadEntryPrivate>& instance()
    {
        static QHash<quint64, KThread::KThreadEntryPrivate>* const _instance =
            new QHash<quint64, KThread::KThreadEntryPrivate>;
        return *_instance;
    }
};

/// Holds a KMutex for a scope. Releasing it never throws out of a destructor.
class MutexHolder
{
public:
    explicit MutexHolder(KMutex& mutex) : _mutex(mutex) { _mutex.lock(); }
    ~MutexHolder()
    {
        try {
            _mutex.unlock();
        } catch (KException& e) {
            KLOG(KDebug::STDERR, KDebug::KERROR) << e.what();
        }
    }

private:
    KMutex& _mutex;
};

quint64 threadKey(pthread_t id)
{
    return quint64(id);
}

// Takes the code a pthread call returned: these calls report failure that way, not through errno.
QString errorText(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

} // namespace

KThread::KThread(KEventDispatcher* dispatcher)
    : KEventHandler(dispatcher), _name(QStringLiteral("thread")), _handle(new pthread_t(0))
{
}

// Derived members are already gone here, so a run() that uses them must have been joined earlier.
KThread::~KThread()
{
    if (!_handle)
        return;
    try {
        MutexHolder holder(_stackTraceLock);
        const pthread_t id = *_handle;
        ThreadsHouse::instance().remove(threadKey(id));
        if (id != 0) {
            // Destroying a running thread object cancels the thread; detaching
            // lets the system reclaim it, since nobody will join it now.
            pthread_cancel(id);
            // Comes after the cancel, since the id may stop being valid once a detached thread
            // ends.
            pthread_detach(id);
        }
    } catch (KException& e) {
        KLOG(KDebug::STDERR, KDebug::KERROR) << e.what();
    }
    delete _handle;
    _handle = nullptr;
}

void KThread::run() {}

void* KThread::entry(void* object)
{
    static_cast<KThread*>(object)->run();
    return nullptr;
}

void KThread::start()
{
    if (!_handle)
        throw KException(QStringLiteral("KThread::start(): the thread was joined and cannot be started again"));
    if (*_handle != 0)
        throw KException(QStringLiteral("KThread::start(): the thread is already running"));

    // The registry lock is held across creation, so the new thread finds its
    // entry as soon as it can look for it.
    MutexHolder holder(_stackTraceLock);
    pthread_t id = 0;
    const int rc = pthread_create(&id, nullptr, &KThread::entry, this);
    // The cell still holds 0 here, so start() may be tried again after a failure.
    if (rc != 0)
        throw KException(QStringLiteral("pthread_create() failed: %1").arg(errorText(rc)));
    *_handle = id;
    KThreadEntryPrivate entry;
    entry.thread = this;
    ThreadsHouse::instance().insert(threadKey(id), entry);
}

void KThread::join()
{
    if (!_handle)
        return;
    const pthread_t id = *_handle;
    if (id != 0) {
        // Waits without the registry lock: the thread may need it itself, in getStackTrace() say,
        // and would then never end.
        const int rc = pthread_join(id, nullptr);
        if (rc != 0)
            throw KException(
                QStringLiteral("pthread_join(%2) failed: %1").arg(errorText(rc), QString::number(threadKey(id))));
        *_handle = 0;
    }
    MutexHolder holder(_stackTraceLock);
    if (id != 0)
        ThreadsHouse::instance().remove(threadKey(id));
    delete _handle;
    _handle = nullptr;
}

// `threadId` has to equal that thread's pthread_self() cast to quint64, or its lookups miss.
// Registering an id again replaces its entry with an empty one.
void KThread::registerExternalThread(quint64 threadId)
{
    MutexHolder holder(_stackTraceLock);
    ThreadsHouse::instance().insert(threadId, KThreadEntryPrivate());
}

KThread::KThreadEntryPrivate KThread::getCurrentThreadEntry()
{
    const quint64 self = threadKey(pthread_self());
    MutexHolder holder(_stackTraceLock);
    const auto& registry = ThreadsHouse::instance();
    const auto it = registry.constFind(self);
    if (it == registry.constEnd())
        throw KException(QStringLiteral("Thread %1 was not registered. Please call the developers").arg(self));
    // Copied while the lock is still held, so later changes to the registry don't reach the
    // caller's entry.
    return *it;
}

QString KThread::getStackTrace(bool all)
{
    const quint64 self = threadKey(pthread_self());
    QString result;
    MutexHolder holder(_stackTraceLock);
    QTextStream out(&result);
    const auto& registry = ThreadsHouse::instance();
    for (auto it = registry.constBegin(); it != registry.constEnd(); ++it) {
        const bool current = it.key() == self;
        if (!all && !current)
            continue;
        out << "\n";
        out << "Event Backtrace for thread" << it.key();
        if (current)
            out << "- CURRENT THREAD";
        out << "\n";
        out << "-----------------------------------"
            << "\n";
        const QList<KTraceElement>& trace = it->trace;
        if (trace.isEmpty()) {
            out << "No events"
                << "\n";
        } else {
            // Newest first, numbered by age: three elements print as (3), (2), (1).
            for (int i = trace.size() - 1; i >= 0; --i) {
                const KTraceElement& element = trace.at(i);
                out << "(" << (i + 1) << ")"
                    << "\n";
                // One arg() call fills all four places together, so a "%1" inside the event text
                // stays as it is.
                out << QStringLiteral("%1 (%2:%3) [%4]")
                           .arg(QString::fromLatin1(element.function), QString::fromLatin1(element.file),
                                QString::number(element.line), element.text)
                    << "\n";
            }
        }
        out << "\n";
    }
    out.flush();
    return result;
}
