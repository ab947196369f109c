/*
 * Offers a named hash table in shared memory, paired with a semaphore of the same name. The data
 * methods do not take the lock themselves, so callers that need exclusion must put lock and unlock
 * around them.
 */
#include "KMTShmHash.h"

#include "KOneLockSemaphore.h"
#include "KSemaphoreImpl.h"
#include "MonitorLog.h"

KMTShmHash::KMTShmHash(const QByteArray& name)
    : _name(name)
    , _sem(new KOneLockSemaphore(new KSemaphoreImpl(1, QString::fromLocal8Bit(name), MON_LOG)))
{
}

KMTShmHash::~KMTShmHash()
{
    delete _sem;
}

// Only the allocator's error code counts as failure; attaching to an existing segment succeeds
// too.
bool KMTShmHash::create(size_t size)
{
    return _mem.createOrAttach(_name.constData(), size) != KMMapAllocator::KMMapAllocator_RC_Error;
}

bool KMTShmHash::lock()
{
    return _sem->acquire();
}

bool KMTShmHash::unlock()
{
    return _sem->release();
}

bool KMTShmHash::insert(const QByteArray& key, const QByteArray& value)
{
    return _mem.insert(key, value);
}

bool KMTShmHash::isExist(const QByteArray& key) const
{
    return _mem.contains(key);
}

bool KMTShmHash::value(const QByteArray& key, QByteArray& out)
{
    return _mem.value(key, out);
}

QString KMTShmHash::errorString() const
{
    return _mem.errorString();
}
