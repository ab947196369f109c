/*
 * Checks the name, then passes the semaphore work to a KSemaphoreImpl that it creates and deletes.
 * Failure to open the semaphore does not throw: callers test isOk() and read semaphoreError().
 */
#include "KSemaphore.h"

#include "KException.h"
#include "KSemaphoreImpl.h"

void KSemaphore::checkName(const QString& name)
{
    bool valid = !name.isEmpty();
    // Compares code units with ASCII ranges, so a letter such as U+00E9 is refused.
    for (const QChar c : name) {
        const ushort u = c.unicode();
        const bool allowed = (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u == '_'
                             || u == '.' || u == '-';
        valid = valid && allowed;
    }
    if (!valid)
        throw KException(QStringLiteral("KSemaphore: invalid semaphore name %1").arg(name));
}

// The comma operator runs checkName() before the allocation, so a bad name throws with nothing to
// free.
KSemaphore::KSemaphore(quint32 count, const QString& name, KDebug::StreamId log)
    : m_semImpl((checkName(name), new KSemaphoreImpl(count, name, log)))
{
}

KSemaphore::KSemaphore(quint32 count, const QString& name, mode_t mode, KDebug::StreamId log)
    : m_semImpl((checkName(name), new KSemaphoreImpl(count, name, mode, log)))
{
}

// Without a count this only attaches: a missing key file or semaphore leaves isOk() false.
KSemaphore::KSemaphore(const QString& name, KDebug::StreamId log)
    : m_semImpl((checkName(name), new KSemaphoreImpl(name, log)))
{
}

KSemaphore::~KSemaphore()
{
    delete m_semImpl;
}

bool KSemaphore::acquire(quint32 n)
{
    return m_semImpl->acquire(n);
}

bool KSemaphore::tryAcquire(quint32 n)
{
    return m_semImpl->tryAcquire(n);
}

bool KSemaphore::release(quint32 n)
{
    return m_semImpl->release(n);
}

quint32 KSemaphore::getMaxCount() const
{
    return m_semImpl->getMaxCount();
}

// Gives -1 when the value cannot be read, for instance after remove().
qint32 KSemaphore::getCurrentCount() const
{
    return m_semImpl->getCurrentCount();
}

void KSemaphore::remove()
{
    m_semImpl->remove();
}

QString KSemaphore::semaphoreError() const
{
    return m_semImpl->errorString();
}

bool KSemaphore::isOk() const
{
    return m_semImpl->isOk();
}
