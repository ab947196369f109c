/*
 * Waits up to the given milliseconds for the mutex and unlocks it at scope end only if it was
 * obtained; a null mutex counts as not locked.
 */
#include "JQMutexLocker.h"

#include <QtCore/QMutex>

JQMutexLocker::JQMutexLocker(QMutex* mutex, KDebug::StreamId log, qint64 timeoutMsecs)
    : _locked(false), _mutex(mutex)
{
    if (_mutex && _mutex->tryLock(int(timeoutMsecs))) {
        _locked = true;
        return;
    }
    kDebug3(log) << "Failed to obtain QMutex lock";
}

JQMutexLocker::~JQMutexLocker()
{
    if (_locked && _mutex)
        _mutex->unlock();
    _locked = false;
    _mutex = nullptr;
}
