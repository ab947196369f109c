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
    qint32 backboneSize; // number of chains: 503, or more in a larger file (chainsFor)
    qint32 entriesCount;
    // Once spare: the write sequence, odd while a writer changes the map, so
    // that readers without the writers' lock can tell a torn read.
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
/// serialise writers; atomicInsert lets readers go without a lock, and so does
/// the write sequence (readBegin, readValid) for any read.
class KMMapHash
{
public:
    enum { Magic = 34508, BackboneSize = 503, MaxBackboneSize = 131071 };

    /// Marks the map as being written for the scope (the write sequence odd),
    /// for callers that change a value in place through the pointer form of
    /// value(); the hash's own writers take one themselves. Nests.
    class WriteScope
    {
    public:
        explicit WriteScope(KMMapHash& hash);
        ~WriteScope();

    private:
        WriteScope(const WriteScope&) = delete;
        WriteScope& operator=(const WriteScope&) = delete;
        KMMapHash& _hash;
    };

    KMMapHash();
    virtual ~KMMapHash();

    /// A new file with room for size bytes of entries.
    bool create(const char* name, size_t size);
    bool attach(const char* name);
    KMMapAllocator::eCreateOrAttach createOrAttach(const char* name, size_t size);

    /// Adds the key or replaces its value (in place when it fits).
    bool insert(const QByteArray& key, const QByteArray& value);
    bool insert(const char* key, int keySize, const char* value, int valueSize);
    /// The same with the value given in two pieces, `head` and then `value`,
    /// stored as one: for a caller that puts a header before its bytes and
    /// would otherwise copy both into one buffer first.
    bool insert(const char* key, int keySize, const char* head, int headSize, const char* value, int valueSize);
    /// insert and value for a key stored with one zero byte after it (as
    /// the shared-memory store keys its entries), over the key's bytes
    /// without that byte: the caller need not copy its key to add it.
    bool insertWithZero(const char* key, int keySize, const char* head, int headSize, const char* value,
                        int valueSize);
    bool valueWithZero(const char* key, int keySize, char*& data, int& size);
    /// Adds the key or replaces its whole entry, published by one store.
    bool atomicInsert(const QByteArray& key, const QByteArray& value);
    bool value(const QByteArray& key, QByteArray& out);
    /// The value's bytes inside the mapping, without a copy; valid until clear().
    bool value(const QByteArray& key, char*& data, int& size);
    bool value(const char* key, int keySize, char*& data, int& size);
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
    /// For a caller that makes the check itself (checkMapping) whenever it
    /// takes its lock: the hash then makes none of its own.
    void setMappingCheckedByCaller() { _callerChecksMapping = true; }
    /// The check that the file was not shortened, made now whatever the
    /// interval: false (and the hash detached, its mapping untouched) when it was.
    bool checkMapping() { return _header && _allocator.checkMapping() ? true : mappingLost(); }

    /// A read without the writers' lock: take the sequence, read (every
    /// offset is bounds-checked, so a torn read is wrong, never outside the
    /// file), then ask readValid. An odd sequence means a writer is at work
    /// (or died at work): read under the lock instead.
    quint32 readBegin() const
    {
        return _header ? quint32(__atomic_load_n(&_header->stub, __ATOMIC_ACQUIRE)) : 1u;
    }
    bool readValid(quint32 sequence) const
    {
        if (!_header || (sequence & 1))
            return false;
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        return quint32(__atomic_load_n(&_header->stub, __ATOMIC_RELAXED)) == sequence;
    }

    QString dumpKeyInfo(const QByteArray& key) const;
    QString dumpHash() const;

    /// The chain of a key in a file of 503 chains: the byte-array hash with
    /// seed 0 modulo 503.
    static quint32 indexOf(const QByteArray& key);
    /// The chain of a key among `chains`: the same hash modulo that count.
    static quint32 indexOf(const QByteArray& key, quint32 chains);
    static quint32 indexOf(const char* key, int keySize, quint32 chains);
    /// The number of chains a new file with `size` bytes of room gets: 503 up
    /// to about 128 KiB of room, else about one per 256 bytes (a prime, at most
    /// MaxBackboneSize), so that chains stay short in a large file; fewer when
    /// the table would not fit a 32-bit file.
    static quint32 chainsFor(size_t size);
    /// The number of chains of the attached file, 0 when not attached.
    quint32 chainCount() const { return _header ? _chains : 0; }

private:
    KMMapHash(const KMMapHash&) = delete;
    KMMapHash& operator=(const KMMapHash&) = delete;

    struct Found;
    struct Writing;

    void setChains(quint32 chains);
    bool initialise();
    bool attachHeader();
    bool mappingLost();
    // Inline (and defined in the source): every lookup passes through them.
    inline void beginWrite();
    inline void endWrite();
    inline bool checkAttached();
    inline KMMapHashBucket* bucketAt(qint64 offset) const;
    inline char* dataAt(qint64 offset, qint64 length) const;
    inline long maxChainLength() const;
    // zeroEnded: the key as stored has one zero byte after these bytes.
    inline bool find(const char* key, int keySize, bool zeroEnded, Found& found) const;
    inline qint64 newEntry(const char* key, int keySize, bool zeroEnded, const char* head, int headSize,
                           const char* value, int valueSize);
    inline bool insertKey(const char* key, int keySize, bool zeroEnded, const char* head, int headSize,
                          const char* value, int valueSize);
    inline bool valueOf(const char* key, int keySize, bool zeroEnded, char*& data, int& size);
    QString chainListing(quint32 index) const;

    KMMapHashHeader* _header;
    KMMapAllocator _allocator;
    KCheckInterval _mappingCheck{0};
    bool _callerChecksMapping = false;
    KMMapHashBackboneEntry* _backbone;
    QString _errorString;
    quint32 _chains = BackboneSize;
    size_t _tableBytes = sizeof(KMMapHashHeader) + sizeof(KMMapHashBackboneEntry) * BackboneSize;
    int _writeDepth = 0;
    qint32 _writeStart = 0;
};

#endif // KMMAPHASH_H
