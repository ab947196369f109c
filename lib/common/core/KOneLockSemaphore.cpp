/*
 * Forwards to the owned KSemaphoreImpl, taking and giving back exactly one unit. A null
 * implementation is accepted: acquire(), release() and isOk() then return false.
 */
#include "KOneLockSemaphore.h"

#include "KSemaphoreImpl.h"

KOneLockSemaphore::KOneLockSemaphore(KSemaphoreImpl* semImpl)
    : m_semImpl(semImpl)
{
}

KOneLockSemaphore::~KOneLockSemaphore()
{
    // Frees the object only; the System V semaphore stays until remove() is called.
    delete m_semImpl;
}

bool KOneLockSemaphore::acquire()
{
    return m_semImpl && m_semImpl->acquire(1);
}

bool KOneLockSemaphore::release()
{
    return m_semImpl && m_semImpl->release(1);
}

bool KOneLockSemaphore::isOk() const
{
    return m_semImpl && m_semImpl->isOk();
}

QString KOneLockSemaphore::errorString() const
{
    return m_semImpl ? m_semImpl->errorString() : QString();
}

quint32 KOneLockSemaphore::getMaxCount() const
{
    return m_semImpl ? m_semImpl->getMaxCount() : 0;
}

void KOneLockSemaphore::remove()
{
    if (m_semImpl)
        m_semImpl->remove();
}
