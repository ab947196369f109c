/*
 * Stores cache values in memory-mapped hashes that processes share, one per namespace, plus a
 * registry hash that lists the namespaces by number. Inserts take the writer lock, open or create
 * the namespace, and put an expiry and a length in front of the value. Reads of an open namespace
 * first try without the lock, copying the value and then checking that no write overlapped, and
 * otherwise fall back to the lock. When intact finds a file shortened, it switches the store off
 * in this process and deletes its hashes, so its callers must return at once.
 */
#include "KShmStorage.h"

#include "KException.h"
#include "KMMapHash.h"
#include "KSharedMutex.h"
#include "KStoredItem.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

// Stands in for an empty namespace, so a caller that passes this very name shares the entries
// stored under the empty one.
const char* const KShmStorage::GlobalNamespace = "__GLOBAL_NS__";

namespace
{
const char* const RegistrySuffix = "KovoNSHashes";
// Holds the highest index in use, not a count: with three namespaces it reads 2 and the names lie
// under namespace_0 to namespace_2.
const QByteArray CounterKey("namespace_counter");
const quint32 LockOnExpireSeconds = 120;

QByteArray indexKey(qint64 index)
{
    return "namespace_" + QByteArray::number(index);
}

/// A hash as the store uses them: the store checks that its file was not
/// shortened each time it is about to touch it (intact), so the hash makes
/// no check of its own; the files are the store's own and refused at attach
/// when others could change them.
std::unique_ptr<KMMapHash> newHash()
{
    std::unique_ptr<KMMapHash> hash(new KMMapHash);
    hash->setMappingCheckedByCaller();
    return hash;
}

std::string_view viewOf(const QByteArray& bytes)
{
    // The view borrows the array's bytes, so the array must outlive it and stay unchanged
    // meanwhile.
    return std::string_view(bytes.constData(), size_t(bytes.size()));
}

QByteArray bytesOf(std::string_view view)
{
    return QByteArray(view.data(), int(view.size()));
}

// What an operator does about a damaged file: the store makes it anew once
// it is gone.
QString deleteAdvice(const KMMapHash& hash)
{
    // Empty for errors other than a corrupt file, so callers can append the result to any error
    // text.
    const KMMapAllocator& allocator = hash.getAllocator();
    if (allocator.error() != KMMapAllocator::KMMapAllocator_CorruptFile)
        return QString();
    return QStringLiteral("; delete %1 (with the web server stopped) to have it made anew")
        .arg(QString::fromLocal8Bit(allocator.getFilename()));
}

/// The store's files whose headers do not describe them, the writer lock's
/// first, then the registry's and the namespaces' in name order. The
/// namespaces are found by their file names beside the registry, which may be
/// the damaged one: a refused start then names every file to delete at once.
QStringList damagedFiles(const QByteArray& lockName, const QByteArray& shmName)
{
    // A segment's path is a fixed head, the name and a fixed tail.
    const QByteArray probe = KMMapAllocator::pathForName("\x01");
    // The one-byte name marks where a name goes in a path, which yields head and tail without
    // knowing the directory here. If the path were /d/p, the byte and .s, the head would be /d/p
    // and the tail .s.
    const int split = probe.indexOf('\x01');
    const QByteArray head = probe.left(split);
    const QByteArray tail = probe.mid(split + 1);
    const QFileInfo pattern(QFile::decodeName(KMMapAllocator::pathForName((shmName + "_*").constData())));
    const QStringList found = pattern.dir().entryList({pattern.fileName()}, QDir::Files | QDir::System | QDir::Hidden,
                                                QDir::Name);
    // The lock and the registry are listed before the search results to fix their place in the
    // message; the registry also matches the pattern, and the contains test below keeps it from
    // appearing twice.
    QList<QByteArray> names{lockName, shmName + '_' + RegistrySuffix};
    for (const QString& file : found) {
        const QByteArray path = QFile::encodeName(pattern.dir().filePath(file));
        // The size test refuses an empty name and a path so short that head and tail would overlap
        // in it.
        if (path.startsWith(head) && path.endsWith(tail) && path.size() > head.size() + tail.size()) {
            const QByteArray name = path.mid(head.size(), path.size() - head.size() - tail.size());
            if (!names.contains(name))
                names << name;
        }
    }
    QStringList damaged;
    for (const QByteArray& name : names) {
        // Attached read-only, so that looking for damage does not alter a file. A failure for
        // another reason leaves the file out, because the advice to delete is meant for corrupt
        // files alone.
        KMMapAllocator file;
        if (!file.attachReadOnly(name.constData()) && file.error() == KMMapAllocator::KMMapAllocator_CorruptFile)
            damaged << QString::fromLocal8Bit(file.getFilename());
    }
    return damaged;
}

// The list must not be empty, since first and last need an element; the constructor tests for that
// before it calls. Three files a, b and c are written as "a, b and c".
QString deleteAdvice(const QStringList& damaged)
{
    if (damaged.size() == 1)
        return QStringLiteral("Shared memory file is damaged: delete %1 (with the web server stopped) to have it "
                              "made anew")
            .arg(damaged.first());
    const QString all = QStringList(damaged.mid(0, damaged.size() - 1)).join(QStringLiteral(", "))
                        + QStringLiteral(" and ") + damaged.last();
    return QStringLiteral("Shared memory files are damaged: delete %1 (with the web server stopped) to have them "
                          "made anew")
        .arg(all);
}

/// Whether the record's expiry, taken in its low 32 bits, lies after now.
inline bool isLive(const KStoredItem& item, qint64 now)
{
    // The comparison is strict: a record with expiry 1000 is live at 999 and expired at 1000.
    return KStorage::validateTTL(qint64(quint32(quint64(item.getTTL()))), now);
}
} // namespace

KShmStorage::KShmStorageInit::KShmStorageInit(const QByteArray& identifier, qint64 shmSize, int lockOnExpire,
                                              const QByteArray& shmName)
    : m_identifier(identifier), m_shmSize(shmSize), m_lockOnExpire(lockOnExpire != 0), m_shmName(shmName)
{
}

KShmStorage::KShmStorage(const KShmStorageInit& initData, KDebug::StreamId stream)
    : m_initData(initData), m_lockOnExpireEnabled(initData.getLockOnExpire()), m_lastResult(nullptr),
      m_lastResultLen(0), m_maxNamespace(0), m_errorStream(stream)
{
    try {
        // Checked before anything is mapped, because the size is later cast to size_t, where a
        // negative one would become huge. MaxShmSize itself is still allowed.
        if (m_initData.getShmSize() <= 0 || m_initData.getShmSize() > MaxShmSize)
            throw KException(QStringLiteral("Shared memory size %1 is out of range (1 to %2 bytes)")
                                 .arg(m_initData.getShmSize())
                                 .arg(MaxShmSize));
        // A robust lock shared through a small mapping: taken without a system
        // call while free, and handed on through a futex when not, where each
        // turn of a System V semaphore costs two calls and, when eight
        // processes queue for it, a sleep and a wake-up each. Like the
        // semaphore's undo, a holder that dies blocks no one.
        const QByteArray lockName = m_initData.getIdentifier() + "_shmwritestorage";
        m_writerSem.reset(new KSharedMutex(lockName.constData()));
        if (!m_writerSem->isOk()) {
            const QStringList damaged = damagedFiles(lockName, m_initData.getShmName());
            throw KException(QStringLiteral("Fatal error: failed to allocate semaphore. %1")
                                 .arg(damaged.isEmpty() ? m_writerSem->errorString() : deleteAdvice(damaged)));
        }
        // Held while the registry is created or attached and read, so that processes starting
        // together take turns. When the lock is not obtained the registry pointer stays null,
        // which is why later uses test it.
        KSharedMutexLocker locker(m_writerSem.get());
        if (locker.isLocked()) {
            m_pnamespace = newHash();
            const QByteArray name = m_initData.getShmName() + '_' + RegistrySuffix;
            switch (m_pnamespace->createOrAttach(name.constData(), size_t(m_initData.getShmSize()))) {
            case KMMapAllocator::KMMapAllocator_RC_Created:
                break;
            case KMMapAllocator::KMMapAllocator_RC_Attached:
                for (const QString& ns : readNamespacesFromSharedMemory()) {
                    std::unique_ptr<KMMapHash> hash = newHash();
                    // A namespace that cannot be attached now is left out of the table without
                    // failing the start; doGetOrCreateNamespace tries again when it is next asked
                    // for.
                    if (hash->attach(mappingName(ns.toUtf8()).constData()))
                        m_namespaces.insert(ns.toLocal8Bit(), hash.release());
                }
                break;
            default: {
                const QStringList damaged = damagedFiles(lockName, m_initData.getShmName());
                throw KException(QStringLiteral("Failed to create or attach shared memory: %1")
                                     .arg(damaged.isEmpty() ? m_pnamespace->errorString() : deleteAdvice(damaged)));
            }
            }
        }
    } catch (const KException& e) {
        kDebugError(stream) << "KShmStorage():" << e.what();
        // The destructor does not run for an object whose constructor throws, so the table's raw
        // pointers are freed here. The lock and the registry are held by smart pointers and go by
        // themselves.
        qDeleteAll(m_namespaces);
        throw KException(e);
    }
}

KShmStorage::~KShmStorage()
{
    qDeleteAll(m_namespaces);
    // The last pointer that value returned points into this buffer and ends with the store.
    std::free(m_lastResult);
}

// The key "ab" is stored as three bytes, the last one zero. The hash's WithZero calls take the key
// without that byte, while its plain calls need it from here; mixing the two would look up a
// different key.
QByteArray KShmStorage::doMakeKey(const QByteArray& key)
{
    QByteArray entry = key;
    entry.append('\0');
    return entry;
}

QByteArray KShmStorage::getActualNS(const QByteArray& ns)
{
    return ns.isEmpty() ? QByteArray(GlobalNamespace) : ns;
}

// Separators would turn the name into a path, so with the shm name S the namespace "a/b" maps to
// S_a_b.
QByteArray KShmStorage::mappingName(const QByteArray& ns) const
{
    QByteArray name = ns;
    name.replace('/', '_').replace('\\', '_');
    return m_initData.getShmName() + '_' + name;
}

bool KShmStorage::registryValue(const QByteArray& key, QByteArray& out) const
{
    return m_pnamespace && m_pnamespace->value(key, out);
}

// Reads the registry without checking its mapping: clear and loadNameSpaces call intact first, and
// the constructor calls this right after attaching.
QStringList KShmStorage::readNamespacesFromSharedMemory() const
{
    QStringList names;
    QByteArray counter;
    if (!registryValue(CounterKey, counter))
        return names;
    const qint64 last = counter.toLongLong();
    for (qint64 i = 0; i <= last; ++i) {
        QByteArray name;
        // An index without a name is skipped, not taken as the end. The counter is written before
        // the name, so a process that dies between the two writes leaves such a gap.
        if (registryValue(indexKey(i), name)) {
            const int zero = name.indexOf('\0');
            names << QString::fromUtf8(zero < 0 ? name : name.left(zero));
        }
    }
    return names;
}

// Looks in this process's table first, then attaches the file or, with create, makes it. The table
// owns the returned hash, so callers must not delete it. Without create, a failed attach gives
// null and no error, which lets a read of an unknown namespace count as a plain miss.
KMMapHash* KShmStorage::doGetOrCreateNamespace(const QByteArray& ns, bool create)
{
    if (m_damaged)
        return nullptr;
    if (KMMapHash* open = m_namespaces.value(ns))
        return open;
    // The registry's own mapping and names a C string would cut are no namespaces.
    if (ns.contains('\0') || mappingName(ns) == m_initData.getShmName() + '_' + RegistrySuffix) {
        if (create)
            setLastError(WrongParameter, "Invalid namespace name: " + ns);
        return nullptr;
    }
    const QByteArray name = mappingName(ns);
    std::unique_ptr<KMMapHash> hash = newHash();
    if (!create) {
        if (!hash->attach(name.constData()))
            return nullptr;
        m_namespaces.insert(ns, hash.get());
        return hash.release();
    }
    QByteArray counter;
    if (m_maxNamespace != 0 && registryValue(CounterKey, counter) && counter.toInt() >= m_maxNamespace) {
        setLastError(OutOfMemory, "can't allocate more namespaces, reason: Max namespace count reached");
        kDebug1(m_errorStream)
            << "KShmStorage: create namespace: can't allocate more namespaces, reason: Max namespace count reached:"
            << counter;
        return nullptr;
    }
    const KMMapAllocator::eCreateOrAttach result = hash->createOrAttach(name.constData(), size_t(m_initData.getShmSize()));
    if (result == KMMapAllocator::KMMapAllocator_RC_Error) {
        kDebugError(m_errorStream) << "KMMap attach failed for namespace:" << ns
                                   << ", error:" << hash->errorString() + deleteAdvice(*hash);
        return nullptr;
    }
    // Only the process that created the mapping registers the name; one that merely attached finds
    // it made by another, and registering again would list the namespace twice.
    if (result == KMMapAllocator::KMMapAllocator_RC_Created && m_pnamespace) {
        // A failed check empties the table through switchOff, but the new hash is not in it yet:
        // the local pointer still owns it and frees it on return.
        if (!intact(m_pnamespace.get()))
            return nullptr;
        QByteArray current;
        // No counter yet gives index 0; a counter of 4 becomes 5 and the name goes under
        // namespace_5. This read and write-back relies on the writer lock, which insertBytes, the
        // caller that asks for creation, already holds; otherwise two processes could take the
        // same index.
        const qint64 index = registryValue(CounterKey, current) ? current.toLongLong() + 1 : 0;
        m_pnamespace->insert(CounterKey, QByteArray::number(index));
        m_pnamespace->insert(indexKey(index), ns);
    }
    m_namespaces.insert(ns, hash.get());
    return hash.release();
}

KMMapHash* KShmStorage::getNsHash(const QByteArray& ns, bool create)
{
    return doGetOrCreateNamespace(ns, create);
}

// A one-entry memory in front of the table: repeated calls for the same namespace need neither a
// QByteArray nor a lookup. Null means not open in this process, not that the namespace does not
// exist. Misses are not remembered, so a namespace opened later is found. Code that deletes hashes
// from the table must also clear m_lastHash, as switchOff does.
inline KMMapHash* KShmStorage::openNamespace(std::string_view actual)
{
    if (m_lastHash && viewOf(m_lastNamespace) == actual)
        return m_lastHash;
    const QByteArray name = bytesOf(actual);
    KMMapHash* hash = m_namespaces.value(name);
    if (hash) {
        m_lastNamespace = name;
        m_lastHash = hash;
    }
    return hash;
}

// After false the hash has been deleted if the table or the registry pointer owned it, along with
// the others there, so the caller must not use it or go on walking the table.
inline bool KShmStorage::intact(KMMapHash* hash)
{
    if (hash->checkMapping())
        return true;
    switchOffFor(hash);
    return false;
}

void KShmStorage::switchOffFor(KMMapHash* hash)
{
    // The file name is copied into a QString here, before switchOff deletes the hash that it comes
    // from.
    switchOff(QString::fromLocal8Bit(hash->getAllocator().getFilename()));
}

// Called after a failed lock to tell a damaged lock file from an ordinary failure. Callers set
// LockError for the second only, since the first has already switched the store off and logged it.
bool KShmStorage::lockIntact()
{
    if (!m_writerSem || !m_writerSem->isDamaged())
        return true;
    switchOff(m_writerSem->errorString());
    return false;
}

void KShmStorage::switchOff(const QString& what)
{
    // Repeated calls stop here, so the teardown and the warning happen once for a store.
    if (m_damaged)
        return;
    m_damaged = true;
    // Touching a page beyond the file's end kills the process: every mapping
    // goes now (unmapping touches none), so that nothing reads them again.
    m_lastHash = nullptr;
    m_lastNamespace.clear();
    qDeleteAll(m_namespaces);
    m_namespaces.clear();
    m_pnamespace.reset();
    kDebugWarning(m_errorStream) << "The shared-memory cache is off in this process: its file" << what
                                 << "was shortened under the mapping. Stop the web server and delete the files"
                                 << QString::fromLocal8Bit(KMMapAllocator::pathForName(m_initData.getShmName().constData()))
                                        + "_*"
                                 << "to have them made anew";
}

bool KShmStorage::insert(const QByteArray& ns, const QByteArray& key, const char* buffer, size_t bufferLen,
                         bool& cacheCleared, long ttl, bool bInsertOnlyIfNotExist)
{
    return insertBytes(viewOf(ns), viewOf(key), buffer, bufferLen, cacheCleared, ttl, bInsertOnlyIfNotExist,
                       long(std::time(nullptr)));
}

bool KShmStorage::insertBytes(std::string_view ns, std::string_view key, const char* buffer, size_t bufferLen,
                              bool& cacheCleared, long ttl, bool bInsertOnlyIfNotExist, long now)
{
    kDebug3(m_errorStream) << "At insert namespace: " << bytesOf(ns) << "key: " << bytesOf(key) << "ttl:" << qint64(ttl);
    clearLastError();
    if (m_damaged)
        return false;
    // A negative ttl and an expiry too large for a long both come back as -1 and are refused here;
    // a ttl of 0 gets the default lifetime.
    const long expiry = getTTLToWrite(ttl, now);
    if (expiry < 0) {
        setLastError(TTLError, "Failed to set the time to live parameter");
        return false;
    }
    // Records carry their length in 32 bits, and the hash its values' sizes
    // in a signed int.
    if (bufferLen > size_t(MaxShmSize)
        || bufferLen > size_t(std::numeric_limits<int>::max() - KStoredItem::HeaderSize)) {
        setLastError(WrongParameter, "Value too large for shared memory");
        return false;
    }
    const std::string_view actual = ns.empty() ? std::string_view(GlobalNamespace) : ns;
    // The record's header; the hash stores it and the bytes as one value.
    char header[KStoredItem::HeaderSize];
    {
        const qint64 expiry64 = qint64(expiry);
        const quint32 length = quint32(bufferLen);
        // The expiry takes bytes 0 to 7 and the length bytes 8 to 11, in the machine's own byte
        // order. They are copied with memcpy because a char array need not be aligned for a 64-bit
        // value. The layout must stay in step with what KStoredItem::unserialize reads.
        std::memcpy(header, &expiry64, 8);
        std::memcpy(header + 8, &length, 4);
    }
    // Cannot overflow: the size check above already took the header off the int limit.
    const int recordLen = int(bufferLen) + KStoredItem::HeaderSize;
    // A namespace stays in the table once open: found there before the lock.
    KMMapHash* hash = openNamespace(actual);
    KSharedMutexLocker locker(m_writerSem.get());
    if (!locker.isLocked()) {
        if (lockIntact())
            setLastError(LockError, "Could not lock the semaphore");
        return false;
    }
    // Opening or creating alters the table and perhaps the registry, so it waits until the lock is
    // held.
    if (!hash)
        hash = getNsHash(bytesOf(actual), true);
    if (!hash || !intact(hash))
        return false;
    // A live entry makes the call return false with no error set, which is how a caller tells it
    // from a failure that sets one. An expired or unreadable record does not count as existing and
    // is overwritten.
    if (bInsertOnlyIfNotExist) {
        char* data = nullptr;
        int size = 0;
        KStoredItem existing;
        if (hash->valueWithZero(key.data(), int(key.size()), data, size) && existing.unserialize(data, size)
            && isLive(existing, now))
            return false;
    }
    // The entry's key is the key and its zero byte (doMakeKey).
    if (hash->insertWithZero(key.data(), int(key.size()), header, KStoredItem::HeaderSize, buffer, int(bufferLen)))
        return true;
    const QByteArray keyText = bytesOf(key);
    // A full namespace is emptied, losing all its entries, and the insert is tried once more.
    // Other namespaces keep theirs.
    if (hash->getAllocator().error() == KMMapAllocator::KMMapAllocator_OutOfMemory) {
        hash->clear();
        kDebugNotice(m_errorStream) << "Insert failed due to out-of-memory. Clearing shared memory cache";
        // Set before the second try, so the caller learns of the loss even if that try fails. It
        // is not set to false here, so the caller must do that beforehand.
        cacheCleared = true;
        // atomicInsert takes the value as one array, so header and bytes are joined first; the
        // stored layout is the same as from the first try.
        QByteArray record(header, KStoredItem::HeaderSize);
        record.append(buffer, int(bufferLen));
        if (hash->atomicInsert(doMakeKey(keyText), record))
            return true;
        kDebugError(m_errorStream) << "Failed to insert entry with key (second attempt):" << keyText << "data size ["
                                   << recordLen << " BYTES]"
                                   << "shared memory size [" << qint64(hash->getAllocator().memSize()) << " BYTES]"
                                   << "into cache, reason:" << hash->errorString();
        return false;
    }
    kDebugError(m_errorStream) << "Failed to insert entry with key:" << keyText
                               << "into cache, reason:" << hash->errorString();
    return false;
}

// m_lastResultLen is the buffer's capacity, not the length of the value: after 100 bytes, a value
// of 40 reuses the same buffer and reports 40 through bufferLen. Each copy overwrites the one
// before, so a returned pointer holds its value only until the next read.
inline void KShmStorage::copyResult(const KStoredItem& item, size_t* bufferLen)
{
    const size_t length = item.getBufferLen();
    if (!m_lastResult || m_lastResultLen < length) {
        std::free(m_lastResult);
        // At least one byte, so that an empty value is not a miss.
        m_lastResultLen = std::max<size_t>(length, 1);
        m_lastResult = static_cast<char*>(std::malloc(m_lastResultLen));
    }
    if (length)
        std::memcpy(m_lastResult, item.getBuffer(), length);
    *bufferLen = length;
}

inline KShmStorage::Read KShmStorage::readWithoutLock(KMMapHash* hash, std::string_view key, size_t* bufferLen,
                                                     qint64 now)
{
    // Readers of an open namespace go without the writer semaphore and so in
    // parallel: a read that a write overlapped is taken again, and after a
    // few such tries (or while a dead writer left its mark) under the lock.
    for (int attempt = 0; attempt < 4; ++attempt) {
        const quint32 sequence = hash->readBegin();
        // An odd sequence means that a write is under way or was left unfinished. The round counts
        // as one of the four tries, so a dead writer cannot keep a reader here.
        if (sequence & 1)
            continue;
        char* data = nullptr;
        int size = 0;
        KStoredItem item(nullptr, 0, 0);
        const bool found =
            hash->valueWithZero(key.data(), int(key.size()), data, size) && item.unserialize(data, size);
        const bool live = found && isLive(item, now);
        // The value is copied before the sequence is checked, since a write could change the
        // mapped bytes during the copy. Checking first and copying afterwards would let a
        // half-changed value through; this way a bad copy is dropped and the length goes back to
        // 0.
        if (live)
            copyResult(item, bufferLen);
        if (!hash->readValid(sequence)) {
            *bufferLen = 0;
            continue;
        }
        // A miss too is believed only after the sequence check, because an overlapping write can
        // hide an entry that is there.
        if (!found)
            return Read::Miss;
        // Moving an expiry on is a write: under the lock.
        if (!live)
            return m_lockOnExpireEnabled ? Read::Locked : Read::Miss;
        return Read::Hit;
    }
    return Read::Locked;
}

char* KShmStorage::value(const QByteArray& ns, const QByteArray& key, size_t* bufferLen)
{
    return valueBytes(viewOf(ns), viewOf(key), bufferLen, qint64(std::time(nullptr)));
}

char* KShmStorage::valueBytes(std::string_view ns, std::string_view key, size_t* bufferLen, qint64 now)
{
    clearLastError();
    if (!bufferLen) {
        setLastError(WrongParameter, "Empty Pointer");
        return nullptr;
    }
    *bufferLen = 0;
    if (m_damaged)
        return nullptr;
    const std::string_view actual = ns.empty() ? std::string_view(GlobalNamespace) : ns;
    // Opening a namespace changes the table: the first read of one is locked.
    if (KMMapHash* open = openNamespace(actual)) {
        // The check comes before the lock-free read because touching a page past the end of a
        // shortened file would kill the process.
        if (!intact(open))
            return nullptr;
        switch (readWithoutLock(open, key, bufferLen, now)) {
        case Read::Hit:
            return m_lastResult;
        case Read::Miss:
            return nullptr;
        case Read::Locked:
            break;
        }
    }
    KSharedMutexLocker locker(m_writerSem.get());
    if (!locker.isLocked()) {
        if (lockIntact())
            setLastError(LockError,
                         QStringLiteral("KShmStorage::value(): Could not lock the semaphore: %1")
                             .arg(m_writerSem->errorString())
                             .toLocal8Bit());
        return nullptr;
    }
    // With create false, a read does not make a namespace. One that another process has made is
    // attached and stays in the table, so later reads of it can go without the lock.
    KMMapHash* hash = getNsHash(bytesOf(actual), false);
    if (!hash || !intact(hash))
        return nullptr;
    char* data = nullptr;
    int size = 0;
    if (!hash->valueWithZero(key.data(), int(key.size()), data, size))
        return nullptr;
    KStoredItem item;
    if (!item.unserialize(data, size))
        return nullptr;
    if (!isLive(item, now)) {
        if (m_lockOnExpireEnabled) {
            // Marks the change as a write, so that a reader without the lock that overlaps it sees
            // a changed sequence and reads again.
            KMMapHash::WriteScope scope(*hash);
            // With an expiry of 1000 read at 1001, this call returns null and moves the expiry to
            // 1120. Later reads then get the old value up to 1119, which gives this caller time to
            // store a new one.
            item.updateTTLInMemory(time_t(quint32(quint32(quint64(item.getTTL())) + LockOnExpireSeconds)));
        }
        return nullptr;
    }
    // Copied while the lock is still held: the caller gets the store's own buffer, not a pointer
    // into the mapping, which a writer may change once the lock is released.
    copyResult(item, bufferLen);
    return m_lastResult;
}

// The caller holds the lock and has checked the mapping; entryKey already ends in its zero byte.
bool KShmStorage::contains(KMMapHash* hash, const QByteArray& entryKey, bool considerExpiration)
{
    char* data = nullptr;
    int size = 0;
    if (!hash->value(entryKey, data, size))
        return false;
    if (!considerExpiration)
        return true;
    KStoredItem item;
    // fromRawData borrows the mapped bytes without a copy, so the item must not outlive this call,
    // during which the lock is held.
    return item.unserialize(QByteArray::fromRawData(data, size)) && isLive(item, qint64(std::time(nullptr)));
}

bool KShmStorage::contains(const QByteArray& ns, const QByteArray& key, bool considerExpiration)
{
    clearLastError();
    const QByteArray actual = getActualNS(ns);
    const QByteArray entryKey = doMakeKey(key);
    KSharedMutexLocker locker(m_writerSem.get());
    if (!locker.isLocked()) {
        if (!lockIntact())
            return false;
        setLastError(LockError,
                     QStringLiteral("KShmStorage::contains(): Could not lock the semaphore: %1")
                         .arg(m_writerSem->errorString())
                         .toLocal8Bit());
        return false;
    }
    KMMapHash* hash = getNsHash(actual, false);
    return hash && intact(hash) && contains(hash, entryKey, considerExpiration);
}

bool KShmStorage::remove(const QByteArray& ns, const QByteArray& key)
{
    clearLastError();
    KSharedMutexLocker locker(m_writerSem.get());
    if (!locker.isLocked()) {
        if (!lockIntact())
            return false;
        setLastError(LockError,
                     QStringLiteral("Could not lock the semaphore. %1").arg(m_writerSem->errorString()).toLocal8Bit());
        return false;
    }
    KMMapHash* hash = getNsHash(getActualNS(ns), false);
    if (!hash) {
        // Null also comes back when the store is switched off, and that is not reported as a
        // missing namespace.
        if (!m_damaged)
            setLastError(DeleteError, "Namespace not found");
        return false;
    }
    if (!intact(hash))
        return false;
    // The expiry is not looked at, so removing an expired entry that is still stored succeeds.
    if (!hash->remove(doMakeKey(key))) {
        kDebug1(m_errorStream) << "Could not remove cache entry, with key:" << key << ": No such key";
        setLastError(DeleteError, "Key not found");
        return false;
    }
    return true;
}

bool KShmStorage::clear(const QByteArray& ns)
{
    clearLastError();
    KSharedMutexLocker locker(m_writerSem.get());
    if (!locker.isLocked()) {
        if (!lockIntact())
            return false;
        setLastError(LockError, "Could not lock the semaphore");
        return false;
    }
    if (!ns.isEmpty()) {
        // A namespace that cannot be opened counts as cleared: there is nothing to empty and the
        // call still returns true.
        if (KMMapHash* hash = getNsHash(ns, false))
            if (intact(hash))
                hash->clear();
        return !m_damaged;
    }
    // All open mappings are checked before the first one is emptied. A failed check clears the
    // very table this loop walks, so the only correct step after it is to return.
    for (KMMapHash* hash : m_namespaces)
        if (!intact(hash))
            return false;
    for (KMMapHash* hash : m_namespaces)
        hash->clear();
    if (KMMapHash* global = getNsHash(GlobalNamespace, false))
        if (intact(global))
            global->clear();
    if (m_pnamespace && !intact(m_pnamespace.get()))
        return false;
    // The registry also names namespaces that other processes made and this one has not opened;
    // they are attached here and emptied. The loop walks a separate list of names, so additions to
    // the table do not disturb it. If a check fails midway, getNsHash gives null for the remaining
    // names and the result is false.
    for (const QString& name : readNamespacesFromSharedMemory())
        if (KMMapHash* hash = getNsHash(name.toLocal8Bit(), false))
            if (intact(hash))
                hash->clear();
    return !m_damaged;
}

void KShmStorage::loadNameSpaces(KDebug::StreamId LOG)
{
    kDebug2(LOG) << "Loading namespaces...";
    if (m_damaged || (m_pnamespace && !intact(m_pnamespace.get())))
        return;
    const QStringList names = readNamespacesFromSharedMemory();
    kDebug2(LOG) << "Found namespaces..." << QStringLiteral("(%1)").arg(names.join(QStringLiteral(", ")));
    for (const QString& name : names) {
        kDebug2(LOG) << "Loading namespace:" << name;
        const QByteArray local = name.toLocal8Bit();
        // Without this test the insert below would replace the pointer of an open namespace, and
        // its old mapping would have no owner.
        if (m_namespaces.contains(local)) {
            kDebug2(LOG) << "Namespace:" << name << "is already loaded, continue";
            continue;
        }
        std::unique_ptr<KMMapHash> hash = newHash();
        if (!hash->attach(mappingName(name.toUtf8()).constData())) {
            kDebugWarning(LOG) << "Failed to attach to shared memory:" << name << "." << hash->errorString();
            continue;
        }
        kDebug2(LOG) << "Loading namespace:" << name << "...done";
        m_namespaces.insert(local, hash.release());
    }
    kDebug2(LOG) << "Loading namespaces...done";
}

// Nothing to release: the result is the store's own buffer, which the next read uses again and the
// destructor frees.
void KShmStorage::freeResult(char*) {}

int KShmStorage::getEntriesCount(const QByteArray& ns)
{
    // A count of 0 can mean an empty namespace, an unknown one or a store that is unavailable; no
    // error tells them apart.
    if (!m_writerSem || !m_writerSem->isOk())
        return 0;
    KSharedMutexLocker locker(m_writerSem.get());
    KMMapHash* hash = getNsHash(getActualNS(ns), false);
    return hash && intact(hash) ? int(hash->getEntriesCount()) : 0;
}

// Covers the namespaces open in this process; the registry and those opened only elsewhere are not
// counted.
long KShmStorage::memUsage() const
{
    long total = 0;
    for (const KMMapHash* hash : m_namespaces)
        total += hash->memUsage();
    return total;
}

// Summed over the same open namespaces as memUsage: two that report 8 MiB each give 16 MiB.
long KShmStorage::shmSize() const
{
    long total = 0;
    for (const KMMapHash* hash : m_namespaces)
        total += hash->getAllocator().memSize();
    return total;
}

void KShmStorage::reset()
{
    for (KMMapHash* hash : m_namespaces)
        hash->clear();
}

void KShmStorage::deleteShm(KDebug::StreamId LOG)
{
    // The writer lock lives in a file beside the mappings and stays with
    // them: unlinking it while other processes hold it mapped would give
    // later processes a lock of their own, and two writers at once.
    kDebug1(LOG) << "Deleting shm semaphore file";
}

QString KShmStorage::shmDumpKeyInfo(const QByteArray& ns, const QByteArray& key)
{
    KSharedMutexLocker locker(m_writerSem.get());
    if (!locker.isLocked())
        return QString();
    KMMapHash* hash = getNsHash(getActualNS(ns), false);
    return hash && intact(hash) ? hash->dumpKeyInfo(doMakeKey(key)) : QString();
}

QString KShmStorage::shmDumpHash(const QByteArray& ns)
{
    // An empty name gives an empty dump here, whereas shmDumpKeyInfo takes it as the global
    // namespace.
    if (ns.isEmpty())
        return QString();
    KSharedMutexLocker locker(m_writerSem.get());
    if (!locker.isLocked())
        return QString();
    KMMapHash* hash = getNsHash(ns, false);
    return hash && intact(hash) ? hash->dumpHash() : QString();
}
