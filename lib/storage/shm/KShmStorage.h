#ifndef KSHMSTORAGE_H
#define KSHMSTORAGE_H

#include "KStorage.h"

#include <QtCore/QMap>
#include <QtCore/QStringList>

#include <memory>
#include <string_view>

class KMMapHash;
class KSharedMutex;
class KStoredItem;

/// The shared-memory store: a mapping per namespace and a registry of the
/// namespaces, shared by every process of the node; one writer lock
/// serialises every change of every process, while reads of a namespace
/// already open go without it and check the mapping's write sequence.
class KShmStorage : public KStorage
{
public:
    class KShmStorageInit
    {
    public:
        KShmStorageInit(const QByteArray& identifier, qint64 shmSize, int lockOnExpire, const QByteArray& shmName);
        const QByteArray& getIdentifier() const { return m_identifier; }
        qint64 getShmSize() const { return m_shmSize; }
        bool getLockOnExpire() const { return m_lockOnExpire; }
        const QByteArray& getShmName() const { return m_shmName; }

        QByteArray m_identifier;
        qint64 m_shmSize;
        bool m_lockOnExpire;
        QByteArray m_shmName;
    };

    /// Throws KException when the writer lock or the registry cannot be set up.
    KShmStorage(const KShmStorageInit& initData, KDebug::StreamId stream);
    ~KShmStorage() override;

    bool insert(const QByteArray& ns, const QByteArray& key, const char* buffer, size_t bufferLen, bool& cacheCleared,
                long ttl, bool bInsertOnlyIfNotExist) override;
    /// The engine's own result buffer, valid until the next value call.
    char* value(const QByteArray& ns, const QByteArray& key, size_t* bufferLen) override;
    /// insert and value over bytes the caller keeps (the request's own key):
    /// the same operations without a copy of the namespace or the key, at
    /// the time `now` (seconds since the epoch) that the caller has read.
    bool insertBytes(std::string_view ns, std::string_view key, const char* buffer, size_t bufferLen,
                     bool& cacheCleared, long ttl, bool bInsertOnlyIfNotExist, long now);
    char* valueBytes(std::string_view ns, std::string_view key, size_t* bufferLen, qint64 now);
    /// True once a mapping file was found shortened under this process's
    /// mappings: the store is off in this process and touches no mapping again.
    bool isDamaged() const { return m_damaged; }
    bool remove(const QByteArray& ns, const QByteArray& key) override;
    bool clear(const QByteArray& ns) override;
    bool contains(const QByteArray& ns, const QByteArray& key, bool considerExpiration) override;
    StorageType getType() const override { return TypeShm; }
    void loadNameSpaces(KDebug::StreamId LOG) override;
    void freeResult(char* result) override;
    void setErrorStream(KDebug::StreamId stream) override { m_errorStream = stream; }
    int getEntriesCount(const QByteArray& ns) override;

    KMMapHash* getNsHash(const QByteArray& ns, bool create);
    const QMap<QByteArray, KMMapHash*>& getNameSpaces() const { return m_namespaces; }
    long memUsage() const;
    long shmSize() const;
    void reset();
    void deleteShm(KDebug::StreamId LOG);
    QString shmDumpKeyInfo(const QByteArray& ns, const QByteArray& key);
    QString shmDumpHash(const QByteArray& ns);
    void setMaxNamespace(int max) { m_maxNamespace = max; }
    int getMaxNamespace() const { return m_maxNamespace; }
    KDebug::StreamId errorStream() const { return m_errorStream; }

    static const char* const GlobalNamespace;
    /// Mappings keep their sizes in 32 bits; larger sizes are refused.
    static constexpr qint64 MaxShmSize = 0xFFFFFFFFLL - 1024 * 1024;

private:
    enum class Read { Hit, Miss, Locked };

    // Inline (and defined in the source): every store and fetch passes
    // through them.
    /// A read checked against the mapping's write sequence; Locked when it
    /// must be done again under the writer lock.
    inline Read readWithoutLock(KMMapHash* hash, std::string_view key, size_t* bufferLen, qint64 now);
    inline void copyResult(const KStoredItem& item, size_t* bufferLen);
    KMMapHash* doGetOrCreateNamespace(const QByteArray& ns, bool create);
    /// The open mapping of an actual namespace name, or null.
    inline KMMapHash* openNamespace(std::string_view actual);
    /// False, with the store switched off, when the hash's file (or the
    /// lock's) was shortened under the mapping.
    inline bool intact(KMMapHash* hash);
    void switchOffFor(KMMapHash* hash);
    bool lockIntact();
    void switchOff(const QString& what);
    static QByteArray doMakeKey(const QByteArray& key);
    static QByteArray getActualNS(const QByteArray& ns);
    QByteArray mappingName(const QByteArray& ns) const;
    bool contains(KMMapHash* hash, const QByteArray& entryKey, bool considerExpiration);
    QStringList readNamespacesFromSharedMemory() const;
    bool registryValue(const QByteArray& key, QByteArray& out) const;

    KShmStorageInit m_initData;
    std::unique_ptr<KSharedMutex> m_writerSem; // the writer lock
    bool m_lockOnExpireEnabled;
    QMap<QByteArray, KMMapHash*> m_namespaces;
    char* m_lastResult;
    size_t m_lastResultLen;
    std::unique_ptr<KMMapHash> m_pnamespace;
    int m_maxNamespace;
    KDebug::StreamId m_errorStream;
    // The namespace of the last call and its mapping: most calls of a
    // request name the same one.
    QByteArray m_lastNamespace;
    KMMapHash* m_lastHash = nullptr;
    bool m_damaged = false;
};

#endif // KSHMSTORAGE_H
