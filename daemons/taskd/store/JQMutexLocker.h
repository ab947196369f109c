#ifndef JQMUTEXLOCKER_H
#define JQMUTEXLOCKER_H

#include "KDebug.h"

class QMutex;

/// A scoped guard that tries a mutex for a limited time. The caller checks
/// isLocked() and reports its own failure when the time ran out.
class JQMutexLocker
{
public:
    JQMutexLocker(QMutex* mutex, KDebug::StreamId log, qint64 timeoutMsecs);
    ~JQMutexLocker();

    bool isLocked() const { return _locked; }

private:
    JQMutexLocker(const JQMutexLocker&) = delete;
    JQMutexLocker& operator=(const JQMutexLocker&) = delete;

    bool _locked;
    QMutex* _mutex;
};

#endif // JQMUTEXLOCKER_H
