#ifndef KSTORAGEMANAGER_H
#define KSTORAGEMANAGER_H

#include "KShmStorage.h"
#include "KStorage.h"

#include <QtCore/QString>

#include <string_view>

class KStorageInit;

/// The process's dispatcher to its two engines: built at module start-up,
/// each call sent to the engine its StorageType names, the error of the last
/// call kept here. One thread uses it; the engines guard what processes share.
class KStorageManager
{
public:
    static KStorageManager* getInstance() { return m_instance ? m_instance : create(); }
    virtual ~KStorageManager();

    /// Builds both engines once; the bit mask of registered engines (3).
    /// An engine's KException passes to the caller.
    int startup(const KStorageInit& initData);
    /// Shuts down and destroys the engines and the singleton.
    bool shutdown(KDebug::StreamId LOG, bool clearShmSemaphore);

    bool insert(StorageType type, const QByteArray& ns, const QByteArray& key, char* buffer, size_t bufferLen,
                bool& cacheCleared, long ttl, bool bInsertOnlyIfNotExist);
    char* value(StorageType type, const QByteArray& ns, const QByteArray& key, size_t* bufferLen);
    /// insert and value over the caller's bytes: the shared-memory engine
    /// takes them without a copy, and at the time `now` (seconds since the
    /// epoch) the caller has read; the others get copies and read the clock.
    /// Inline: every store and fetch of the data cache comes here.
    bool insertBytes(StorageType type, std::string_view ns, std::string_view key, char* buffer, size_t bufferLen,
                     bool& cacheCleared, long ttl, bool bInsertOnlyIfNotExist, long now)
    {
        if (type != TypeShm || !m_storages[TypeShm])
            return insert(type, QByteArray(ns.data(), int(ns.size())), QByteArray(key.data(), int(key.size())), buffer,
                          bufferLen, cacheCleared, ttl, bInsertOnlyIfNotExist);
        clearLastError();
        if (key.empty()) {
            setLastError(EmptyKey, "Cannot insert object with empty key");
            return false;
        }
        KShmStorage* engine = static_cast<KShmStorage*>(m_storages[TypeShm]);
        const bool ok = engine->insertBytes(ns, key, buffer, bufferLen, cacheCleared, ttl, bInsertOnlyIfNotExist, now);
        if (!ok)
            copyError(engine);
        return ok;
    }
    char* valueBytes(StorageType type, std::string_view ns, std::string_view key, size_t* bufferLen, qint64 now)
    {
        if (type != TypeShm || !m_storages[TypeShm])
            return value(type, QByteArray(ns.data(), int(ns.size())), QByteArray(key.data(), int(key.size())),
                         bufferLen);
        clearLastError();
        if (bufferLen)
            *bufferLen = 0;
        KShmStorage* engine = static_cast<KShmStorage*>(m_storages[TypeShm]);
        char* result = engine->valueBytes(ns, key, bufferLen, now);
        if (!result && engine->getErrorCode() != Success) {
            copyError(engine);
            if (bufferLen)
                *bufferLen = 0;
        }
        return result;
    }
    bool contains(StorageType type, const QByteArray& ns, const QByteArray& key, bool considerExpiration);
    bool remove(StorageType type, const QByteArray& ns, const QByteArray& key);
    bool clear(StorageType type, const QByteArray& ns);
    void freeResult(StorageType type, char* result)
    {
        clearLastError();
        // The shared-memory engine's result is its own buffer, kept for the
        // next read: nothing to hand back (inline: every fetch ends here).
        if (type == TypeShm && m_storages[TypeShm])
            return;
        freeEngineResult(type, result);
    }

    const QByteArray& getLastError() const { return m_errorMsg; }
    StorageErrorCode getErrorCode() const { return m_errorCode; }
    KStorage* getStorage(StorageType type) const
    {
        return type < 0 || type >= SlotCount || type > TypeDisk ? nullptr : m_storages[type];
    }

    /// "ns::key" split at the first "::", slashes of the namespace as "_".
    QString shmDumpKeyInfo(const QByteArray& key);
    QString shmDumpHash(const QByteArray& ns);

private:
    KStorageManager();
    KStorageManager(const KStorageManager&) = delete;
    KStorageManager& operator=(const KStorageManager&) = delete;

    void reset();
    void freeEngineResult(StorageType type, char* result);
    /// The engine for the type, or null with BadStorageType set.
    KStorage* engineFor(StorageType type);
    void setLastError(StorageErrorCode code, const QByteArray& msg);
    /// The start of every call: cheap when there is nothing to clear.
    void clearLastError()
    {
        if (m_errorSet)
            setLastError(Success, QByteArray());
    }
    static KStorageManager* create();
    void copyError(const KStorage* engine);

    static KStorageManager* m_instance;
    static constexpr int SlotCount = 10;
    KStorage* m_storages[SlotCount];
    size_t m_storageBitMask;
    QByteArray m_errorMsg;
    StorageErrorCode m_errorCode;
    bool m_errorSet = false; // a code or a text to clear
    bool m_startupCalled;
};

#endif // KSTORAGEMANAGER_H
