#ifndef KMTSHMHASH_H
#define KMTSHMHASH_H

#include "KMMapHash.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

class KOneLockSemaphore;

/// A named hash in shared memory with a lock of its own: a System V
/// semaphore of the same name (initial count 1) that every process takes
/// around a read-then-write.
class KMTShmHash
{
public:
    explicit KMTShmHash(const QByteArray& name);
    ~KMTShmHash();

    /// Creates the memory with `size` bytes of data space, or attaches it.
    bool create(size_t size);
    bool lock();
    bool unlock();
    bool insert(const QByteArray& key, const QByteArray& value);
    bool isExist(const QByteArray& key) const;
    bool value(const QByteArray& key, QByteArray& out);
    /// Keeps only the entries `keep` accepts and gives their space back
    /// (the caller holds the lock).
    template <typename Keep> void compact(Keep keep)
    {
        QList<QPair<QByteArray, QByteArray>> kept;
        for (const auto& entry : _mem.entries()) {
            if (keep(entry.first, entry.second)) {
                kept.append(entry);
            }
        }
        _mem.clear();
        for (const auto& entry : kept) {
            _mem.insert(entry.first, entry.second);
        }
    }
    QString errorString() const;

private:
    KMTShmHash(const KMTShmHash&) = delete;
    KMTShmHash& operator=(const KMTShmHash&) = delete;

    KMMapHash _mem;
    QByteArray _name;
    KOneLockSemaphore* _sem;
};

/// Holds a KMTShmHash's lock for its scope.
class KMTShmHashLocker
{
public:
    explicit KMTShmHashLocker(KMTShmHash& shmHash) : _shmHash(shmHash) { _shmHash.lock(); }
    ~KMTShmHashLocker() { _shmHash.unlock(); }

private:
    KMTShmHashLocker(const KMTShmHashLocker&) = delete;
    KMTShmHashLocker& operator=(const KMTShmHashLocker&) = delete;

    KMTShmHash& _shmHash;
};

#endif // KMTSHMHASH_H
