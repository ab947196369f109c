#ifndef KMMAPHASH_H
#define KMMAPHASH_H

#include "KCheckInterval.h"
#include "KMMapAllocator.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QPair>
#include <QtCore/QString>

// The records below are a format shared between processes of different
// components: host byte order, links are allocator offsets, -1 is none.

struct KMMapHashHeader
{
    qint32 magic;        // 34508
    qint32 backboneSize; // number of chains: 503
    qint32 entriesCount;
    qint32 stub;
};

struct KMMapHashBackboneEntry
{
    qint64 entry; // first bucket of the chain
};

struct KMMapDatum
{
    qint64 dataOffset;
    qint32 dataSize;
    qint64 keyOffset;
    qint32 keySize;
};

struct KMMapHashBucket
{
    qint64 next;
    qint64 prev;
    KMMapDatum data;
};

/// A map of byte strings to byte strings inside one shared-memory file, seen
/// and changed by every process that attaches it. No lock of its own: callers
/// serialise writers; atomicInsert lets readers go without a lock.
class KMMapHash
{
public:
    enum { Magic = 34508, BackboneSize = 503 };

    KMMapHash();
    virtual ~KMMapHash();

    /// A new file with room for size bytes of entries.
    bool create(const char* name, size_t size);
    bool attach(const char* name);
    KMMapAllocator::eCreateOrAttach createOrAttach(const char* name, size_t size);

    /// Adds the key or replaces its value (in place when it fits).
    bool insert(const QByteArray& key, const QByteArray& value);
    /// Adds the key or replaces its whole entry, published by one store.
    bool atomicInsert(const QByteArray& key, const QByteArray& value);
    bool value(const QByteArray& key, QByteArray& out);
    /// The value's bytes inside the mapping, without a copy; valid until clear().
    bool value(const QByteArray& key, char*& data, int& size);
    bool contains(const QByteArray& key) const;
    bool remove(const QByteArray& key);
    bool clear();
    /// Every key and value, chain by chain (callers hold their own lock).
    QList<QPair<QByteArray, QByteArray>> entries();

    long memUsage() const;
    size_t getEntriesCount() const;
    const KMMapAllocator& getAllocator() const { return _allocator; }
    QString errorString() const { return _errorString; }
    /// Spaces the check that the file was not shortened under the mapping
    /// (a status call) to once per interval instead of every access: for a
    /// hash touched at every request, where that call is most of the cost.
    /// A file shortened within the interval then kills the process that
    /// touches the missing pages, as it would without the check.
    void setMappingCheckInterval(qint64 intervalUs) { _mappingCheck = KCheckInterval(intervalUs); }

    QString dumpKeyInfo(const QByteArray& key) const;
    QString dumpHash() const;

    /// The chain of a key: the byte-array hash with seed 0 modulo 503.
    static quint32 indexOf(const QByteArray& key);

private:
    KMMapHash(const KMMapHash&) = delete;
    KMMapHash& operator=(const KMMapHash&) = delete;

    struct Found;

    bool initialise();
    bool attachHeader();
    bool checkAttached();
    KMMapHashBucket* bucketAt(qint64 offset) const;
    char* dataAt(qint64 offset, qint64 length) const;
    bool find(const QByteArray& key, Found& found) const;
    qint64 newEntry(const QByteArray& key, const QByteArray& value);
    QString chainListing(quint32 index) const;
    long maxChainLength() const;

    KMMapHashHeader* _header;
    KMMapAllocator _allocator;
    KCheckInterval _mappingCheck{0};
    KMMapHashBackboneEntry* _backbone;
    QString _errorString;
};

#endif // KMMAPHASH_H
