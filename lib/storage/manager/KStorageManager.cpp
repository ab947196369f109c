/*
 * Sends each call to the engine in the slot of its StorageType and keeps the resulting error for
 * the caller. The store and fetch calls first clear the error, then find the engine through
 * engineFor; a failed insert, value or clear copies the engine's error here. startup fills the
 * slots and must come first, since until then engineFor finds null and reports BadStorageType.
 * shutdown destroys the engines and the object itself, so a pointer to the manager is dead
 * afterwards.
 */
#include "KStorageManager.h"

#include "KDiskStorage.h"
#include "KShmStorage.h"
#include "KStorageInit.h"

KStorageManager* KStorageManager::m_instance = nullptr;

KStorageManager* KStorageManager::create()
{
    if (!m_instance)
        m_instance = new KStorageManager;
    return m_instance;
}

KStorageManager::KStorageManager() : m_storageBitMask(0), m_errorCode(Success), m_startupCalled(false)
{
    for (KStorage*& slot : m_storages)
        slot = nullptr;
    reset();
}

KStorageManager::~KStorageManager()
{
    reset();
}

void KStorageManager::reset()
{
    // The mask is 0 when the constructor calls this, so nothing is torn down then; later each
    // engine's shutdown runs before its delete, while the object is still whole.
    if (m_storageBitMask != 0) {
        for (KStorage*& slot : m_storages) {
            if (!slot)
                continue;
            slot->shutdown();
            delete slot;
            slot = nullptr;
        }
    }
    m_storageBitMask = 0;
    for (KStorage*& slot : m_storages)
        slot = nullptr;
}

int KStorageManager::startup(const KStorageInit& initData)
{
    // The bits are the type values 1 and 2, so a full start returns 3; a repeated call builds
    // nothing and returns the same mask.
    if (m_startupCalled)
        return int(m_storageBitMask);
    m_storages[TypeDisk] = new KDiskStorage(initData.getDiskInitData());
    m_storageBitMask |= TypeDisk;
    KShmStorage* shm = new KShmStorage(initData.getShmInitData(), KDebug::STDERR);
    shm->setMaxNamespace(initData.getMaxNamespaces());
    m_storages[TypeShm] = shm;
    m_storageBitMask |= TypeShm;
    m_startupCalled = true;
    return int(m_storageBitMask);
}

bool KStorageManager::shutdown(KDebug::StreamId, bool)
{
    reset();
    // Cleared before the delete so that the next getInstance builds a new manager instead of
    // returning this one; after the delete no member may be touched.
    if (m_instance == this)
        m_instance = nullptr;
    delete this;
    return true;
}

void KStorageManager::setLastError(StorageErrorCode code, const QByteArray& msg)
{
    // Every call starts by clearing: cheap when there is nothing to clear.
    if (code == Success && !m_errorSet && msg.isNull())
        return;
    m_errorCode = code;
    m_errorMsg = msg;
    m_errorSet = code != Success || !msg.isNull();
}

void KStorageManager::copyError(const KStorage* engine)
{
    setLastError(engine->getErrorCode(), engine->getLastError());
}

KStorage* KStorageManager::engineFor(StorageType type)
{
    KStorage* engine = getStorage(type);
    if (!engine)
        setLastError(BadStorageType, "Could not find storage type requested");
    return engine;
}

bool KStorageManager::insert(StorageType type, const QByteArray& ns, const QByteArray& key, char* buffer,
                             size_t bufferLen, bool& cacheCleared, long ttl, bool bInsertOnlyIfNotExist)
{
    setLastError(Success, QByteArray());
    KStorage* engine = engineFor(type);
    if (!engine)
        return false;
    if (key.isEmpty()) {
        setLastError(EmptyKey, "Cannot insert object with empty key");
        return false;
    }
    const bool ok = engine->insert(ns, key, buffer, bufferLen, cacheCleared, ttl, bInsertOnlyIfNotExist);
    if (!ok)
        copyError(engine);
    return ok;
}

char* KStorageManager::value(StorageType type, const QByteArray& ns, const QByteArray& key, size_t* bufferLen)
{
    setLastError(Success, QByteArray());
    if (bufferLen)
        *bufferLen = 0;
    KStorage* engine = engineFor(type);
    if (!engine)
        return nullptr;
    char* result = engine->value(ns, key, bufferLen);
    // Null with the engine at Success is a plain miss and leaves the error clear.
    if (!result && engine->getErrorCode() != Success) {
        copyError(engine);
        if (bufferLen)
            *bufferLen = 0;
    }
    return result;
}

bool KStorageManager::contains(StorageType type, const QByteArray& ns, const QByteArray& key, bool considerExpiration)
{
    setLastError(Success, QByteArray());
    KStorage* engine = engineFor(type);
    return engine && engine->contains(ns, key, considerExpiration);
}

bool KStorageManager::remove(StorageType type, const QByteArray& ns, const QByteArray& key)
{
    setLastError(Success, QByteArray());
    KStorage* engine = engineFor(type);
    return engine && engine->remove(ns, key);
}

bool KStorageManager::clear(StorageType type, const QByteArray& ns)
{
    setLastError(Success, QByteArray());
    KStorage* engine = engineFor(type);
    if (!engine)
        return false;
    const bool ok = engine->clear(ns);
    if (!ok)
        copyError(engine);
    return ok;
}

void KStorageManager::freeEngineResult(StorageType type, char* result)
{
    if (KStorage* engine = engineFor(type))
        engine->freeResult(result);
}

QString KStorageManager::shmDumpKeyInfo(const QByteArray& key)
{
    KShmStorage* shm = static_cast<KShmStorage*>(getStorage(TypeShm));
    if (!shm)
        return QString();
    // "a::b::c" gives namespace "a" and name "b::c"; without "::" the namespace is empty and the
    // engine takes its global one.
    const int split = key.indexOf("::");
    QByteArray ns = split < 0 ? QByteArray() : key.left(split);
    const QByteArray name = split < 0 ? key : key.mid(split + 2);
    // "a/b" becomes "a_b", which the engine maps to the same file name as "a/b".
    ns.replace('/', '_').replace('\\', '_');
    return shm->shmDumpKeyInfo(ns, name);
}

QString KStorageManager::shmDumpHash(const QByteArray& ns)
{
    KShmStorage* shm = static_cast<KShmStorage*>(getStorage(TypeShm));
    return shm ? shm->shmDumpHash(ns) : QString();
}
