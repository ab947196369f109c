/*
 * Keeps at most one unit per object: _locked records a successful acquire, and release gives back
 * only what that flag records.
 */
#include "CTSemaphore.h"

#include "CalltraceLog.h"
#include "KSemaphore.h"

#include <cerrno>
#include <cstring>

CTSemaphore::CTSemaphore(KSemaphore* sem, bool isDummySemaphore)
    : _locked(false), _sem(sem), _isDummySemaphore(isDummySemaphore)
{
}

CTSemaphore::~CTSemaphore()
{
    release();
}

bool CTSemaphore::tryLock()
{
    // _locked stays false here, so a later release does nothing for a dummy.
    if (_isDummySemaphore)
        return true;
    if (!_sem) {
        KLOG(TRACE_LOG, KDebug::KDBG3) << "Semaphore not initialized yet";
        return false;
    }
    // No second acquire, so a single release still balances.
    if (_locked) {
        KLOG(TRACE_LOG, KDebug::KWARNING) << "Locking the semaphore again ??";
        return true;
    }
    errno = 0;
    if (_sem->tryAcquire(1)) {
        _locked = true;
        return true;
    }
    // Saved first, since the logging below may overwrite errno.
    const int error = errno;
    char text[256];
    KLOG(TRACE_LOG, KDebug::KDBG1) << "CTSemaphore::tryLock(): Failed to lock the semaphore: "
                                   << ::strerror_r(error, text, sizeof(text));
    return false;
}

void CTSemaphore::release()
{
    if (!_locked)
        return;
    if (_sem)
        _sem->release(1);
    _locked = false;
}
