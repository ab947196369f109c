#ifndef KONELOCKSEMAPHORELOCKER_H
#define KONELOCKSEMAPHORELOCKER_H

#include "KOneLockSemaphore.h"

/// Holds a KOneLockSemaphore for the scope: taken at construction, given back
/// at destruction when it was taken.
class KOneLockSemaphoreLocker
{
public:
    explicit KOneLockSemaphoreLocker(KOneLockSemaphore* sem)
        : m_sem(sem)
        , m_isLocked(sem && sem->acquire())
    {
    }
    ~KOneLockSemaphoreLocker()
    {
        if (m_sem && m_isLocked)
            m_sem->release();
    }
    bool isLocked() const { return m_isLocked; }

private:
    KOneLockSemaphoreLocker(const KOneLockSemaphoreLocker&) = delete;
    KOneLockSemaphoreLocker& operator=(const KOneLockSemaphoreLocker&) = delete;

    KOneLockSemaphore* m_sem;
    bool m_isLocked;
};

#endif // KONELOCKSEMAPHORELOCKER_H
