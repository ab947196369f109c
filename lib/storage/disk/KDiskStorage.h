#ifndef KDISKSTORAGE_H
#define KDISKSTORAGE_H

#include "KStorage.h"

#include <QtCore/QCache>
#include <QtCore/QList>
#include <QtCore/QPair>

#include <memory>

class KDeleteThread;
class KFileSystemImpl;

/// The disk store: one file per entry, the expiry in its modification time,
/// shared by every process that uses the same save path. No locks: writers
/// replace entries with one rename, readers never see a part-written entry.
class KDiskStorage : public KStorage
{
public:
    class KDiskStorageInit
    {
    public:
        KDiskStorageInit(long dirDepthLevel, const QByteArray& dirSavePath, int lockOnExpire,
                         const QByteArray& identifier, bool md5Key);
        long getDirDepthLevel() const { return m_dirDepthLevel; }
        const QByteArray& getDirSavePath() const { return m_dirSavePath; }
        bool getLockOnExpire() const { return m_lockOnExpire; }
        const QByteArray& getIdentifier() const { return m_identifier; }
        bool getMd5Key() const { return m_md5Key; }

        long m_dirDepthLevel;
        QByteArray m_dirSavePath;
        bool m_lockOnExpire;
        QByteArray m_identifier;
        bool m_md5Key;
    };

    /// Makes <save path>/KovoDiskStorageDir; throws KException when it cannot.
    explicit KDiskStorage(const KDiskStorageInit& initData);
    ~KDiskStorage() override;

    bool insert(const QByteArray& ns, const QByteArray& key, const char* buffer, size_t bufferLen, bool& cacheCleared,
                long ttl, bool bInsertOnlyIfNotExist) override;
    /// A malloc'ed copy of a live entry (freeResult releases it), or null.
    char* value(const QByteArray& ns, const QByteArray& key, size_t* bufferLen) override;
    bool remove(const QByteArray& ns, const QByteArray& key) override;
    bool clear(const QByteArray& ns) override;
    bool contains(const QByteArray& ns, const QByteArray& key, bool considerExpiration) override;
    StorageType getType() const override { return TypeDisk; }
    void shutdown() override;
    void freeResult(char* result) override;
    void setErrorStream(KDebug::StreamId stream) override;
    int getEntriesCount(const QByteArray& ns) override;

    virtual bool insert(const QByteArray& ns, const QByteArray& key, const QByteArray& value, bool& cacheCleared,
                        long ttl, bool bInsertOnlyIfNotExist);
    virtual int getResetCounter() const { return 0; }
    /// Deletes expired entries (never "_T_" files) and emptied directories.
    virtual void cleanExpiredEntries();

    /// The expiry of a live entry, else -1.
    long getLastModified(const QByteArray& ns, const QByteArray& key);

    /// The file that holds (or would hold) the entry.
    QByteArray entryPath(const QByteArray& ns, const QByteArray& key);
    const QByteArray& baseDir() const { return m_baseDir; }

    static const char* const TMP_PREFIX;

private:
    QByteArray genKey(const QByteArray& key) const;
    QByteArray pathFromKey(const QByteArray& ns, const QByteArray& name);
    /// Whether ns and key stay inside the storage directory; sets the error when not.
    bool checkNames(const QByteArray& ns, const QByteArray& key);
    /// Whether ns and key are those checkNames passed last.
    bool isLastEntry(const QByteArray& ns, const QByteArray& key) const;
    long checkTTL(const QByteArray& file) const;
    long checkAndFixTTL(const QByteArray& file);
    long checkAndFixTTL(const QByteArray& file, const struct stat& info);
    void removeExpiredSubTree(const QString& dir);
    int countFiles(const QString& dir) const;

    // Keyed by the namespace itself and the name's hash, so that namespaces
    // whose hashes collide never share a directory.
    QPair<QByteArray, quint32> m_pairKey;
    QCache<QPair<QByteArray, quint32>, QByteArray> m_pathCache;
    QByteArray m_savePath;
    QByteArray m_baseDir;
    long m_depthLevel;
    QList<KDeleteThread*> m_threads;
    bool m_lockOnExpireEnabled;
    std::unique_ptr<KFileSystemImpl> m_filesystem;
    KDiskStorageInit m_initData;
    // The names checkNames passed last and their file once it was asked for:
    // a page served from the cache reads an entry and checks that it exists,
    // each a check of the same names and a path built from them.
    QByteArray m_lastNs;
    QByteArray m_lastKey;
    QByteArray m_lastPath;
};

#endif // KDISKSTORAGE_H
