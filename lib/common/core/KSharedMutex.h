#ifndef KSHAREDMUTEX_H
#define KSHAREDMUTEX_H

#include "KMMapAllocator.h"

#include <QtCore/QString>

/// A lock that the processes of an installation share through a small
/// memory-mapped file (named as KMMapAllocator names its files): a robust
/// process-shared mutex, taken and given back without a system call while no
/// other process holds it, where a System V semaphore costs two; a busy one
/// is watched for a moment before the caller sleeps. A process
/// that dies holding it blocks no one: the next process to take it takes it
/// over (the data it guarded may be half changed, as with a semaphore undone
/// by the system).
class KSharedMutex
{
public:
    /// Creates the lock's file, or attaches to it when another process has.
    explicit KSharedMutex(const char* name);
    ~KSharedMutex();

    bool isOk() const { return _shared != nullptr; }
    /// True once the lock's file was found shortened: the lock is unusable.
    bool isDamaged() const { return _damaged; }
    QString errorString() const { return _error; }

    /// Blocks until the lock is held; false (errorString set) when it cannot be taken.
    bool acquire();
    void release();

private:
    KSharedMutex(const KSharedMutex&) = delete;
    KSharedMutex& operator=(const KSharedMutex&) = delete;

    struct Shared;
    bool waitUntilReady();
    static void initialise(Shared* shared);

    KMMapAllocator _allocator;
    Shared* _shared = nullptr;
    bool _damaged = false;
    QString _error;
};

/// Holds a KSharedMutex for its scope when it could take it.
class KSharedMutexLocker
{
public:
    explicit KSharedMutexLocker(KSharedMutex* mutex)
        : _mutex(mutex && mutex->isOk() && mutex->acquire() ? mutex : nullptr)
    {
    }
    ~KSharedMutexLocker()
    {
        if (_mutex)
            _mutex->release();
    }
    bool isLocked() const { return _mutex != nullptr; }

private:
    KSharedMutexLocker(const KSharedMutexLocker&) = delete;
    KSharedMutexLocker& operator=(const KSharedMutexLocker&) = delete;

    KSharedMutex* _mutex;
};

#endif // KSHAREDMUTEX_H
