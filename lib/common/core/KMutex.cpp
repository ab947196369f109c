/*
 * Wraps a recursive pthread mutex: the constructor builds it, lock() and unlock() turn a nonzero
 * result into a KException, and the destructor can only log one. The pthread calls return their
 * error code instead of setting errno, so that result goes straight to getErrorStr() for the
 * message.
 */
#include "KMutex.h"

#include "KDebug.h"
#include "KException.h"

bool KMutex::_ignoreErrorsInDtor = false;

KMutex::KMutex()
{
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    // Recursive, so the thread that holds the mutex may lock it again; two lock() calls need two
    // unlock() calls before another thread gets in.
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    const int rc = pthread_mutex_init(&_mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    if (rc != 0)
        throw KException(QStringLiteral("pthread_mutex_init() failed: %1").arg(getErrorStr(rc)));
}

KMutex::~KMutex()
{
    const int rc = pthread_mutex_destroy(&_mutex);
    if (rc != 0 && !_ignoreErrorsInDtor) {
        // A throwing destructor would terminate the process; report instead.
        KLOG(KDebug::STDERR, KDebug::KERROR) << QStringLiteral("pthread_mutex_destroy() failed: %1").arg(getErrorStr(rc));
    }
}

void KMutex::lock()
{
    const int rc = pthread_mutex_lock(&_mutex);
    if (rc != 0)
        throw KException(QStringLiteral("failed to lock() KMutex: %1").arg(getErrorStr(rc)));
}

void KMutex::unlock()
{
    // A recursive mutex knows its owner: unlocking from a thread that does not hold it gives
    // EPERM.
    const int rc = pthread_mutex_unlock(&_mutex);
    if (rc != 0)
        throw KException(QStringLiteral("failed to unlock() KMutex: %1").arg(getErrorStr(rc)));
}

void KMutex::setIgnoreErrorsInDtor(bool ignore)
{
    _ignoreErrorsInDtor = ignore;
}

QString KMutex::getErrorStr(int code)
{
    // These are Linux's errno numbers: 16 gives "EBUSY", while an unlisted 110 gives "110".
    switch (code) {
    case 1:
        return QStringLiteral("EPERM");
    case 11:
        return QStringLiteral("EAGAIN");
    case 12:
        return QStringLiteral("ENOMEM");
    case 16:
        return QStringLiteral("EBUSY");
    case 22:
        return QStringLiteral("EINVAL");
    case 35:
        return QStringLiteral("EDEADLK");
    default:
        return QString::number(code);
    }
}

QString KMutex::toString() const
{
    return QStringLiteral("instance of KMutex");
}
