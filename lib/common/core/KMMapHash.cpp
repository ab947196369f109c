#include "KMMapHash.h"

#include <cstddef>
#include <cstring>

#include <unistd.h>

static_assert(sizeof(KMMapHashHeader) == 16, "hash header layout");
static_assert(sizeof(KMMapHashBackboneEntry) == 8, "backbone entry layout");
static_assert(sizeof(KMMapHashBucket) == 48, "bucket layout");
static_assert(offsetof(KMMapHashBucket, data) == 16 && offsetof(KMMapDatum, dataSize) == 8
                  && offsetof(KMMapDatum, keyOffset) == 16 && offsetof(KMMapDatum, keySize) == 24,
              "datum layout");

namespace {

const size_t kHeaderBytes = sizeof(KMMapHashHeader);
const QString kNotAttached = QStringLiteral("Invalid hash table (_header==NULL)");

size_t tableBytes(quint32 chains)
{
    return kHeaderBytes + sizeof(KMMapHashBackboneEntry) * chains;
}

// Links are published with one store so that readers without a lock see
// either the old or the complete new entry.
inline void publish(qint64* link, qint64 offset)
{
    __atomic_store_n(link, offset, __ATOMIC_RELEASE);
}

// Fields that a writer may change under a reader without a lock are loaded
// once each, so that a check and the use after it see the same value.
template <typename T>
inline T once(const T& field)
{
    return __atomic_load_n(&field, __ATOMIC_RELAXED);
}

// h * 31 + byte over every byte, four bytes a step (the same sum modulo
// 2^32): every lookup hashes its key.
// `zeroEnded`: the key is hashed as followed by one zero byte.
inline quint32 chainOf(const char* key, int keySize, bool zeroEnded, quint32 chains)
{
    quint32 h = 0;
    const uchar* p = reinterpret_cast<const uchar*>(key);
    const uchar* end = p + keySize;
    for (; end - p >= 4; p += 4)
        h = h * 923521u + quint32(p[0]) * 29791u + quint32(p[1]) * 961u + quint32(p[2]) * 31u + quint32(p[3]);
    for (; p != end; ++p)
        h = h * 31 + quint32(*p);
    if (zeroEnded)
        h *= 31;
    return h % chains;
}

bool isPrime(quint32 n)
{
    if (n < 2)
        return false;
    for (quint32 d = 2; d * d <= n; ++d)
        if (n % d == 0)
            return false;
    return true;
}

// Whether n bytes at a and b are the same: keys of 4 to 16 bytes, most of
// them, as two overlapping words each, without a call.
inline bool sameBytes(const char* a, const char* b, size_t n)
{
    if (n >= 8 && n <= 16) {
        quint64 a0, a1, b0, b1;
        std::memcpy(&a0, a, 8);
        std::memcpy(&b0, b, 8);
        std::memcpy(&a1, a + n - 8, 8);
        std::memcpy(&b1, b + n - 8, 8);
        return ((a0 ^ b0) | (a1 ^ b1)) == 0;
    }
    if (n >= 4 && n < 8) {
        quint32 a0, a1, b0, b1;
        std::memcpy(&a0, a, 4);
        std::memcpy(&b0, b, 4);
        std::memcpy(&a1, a + n - 4, 4);
        std::memcpy(&b1, b + n - 4, 4);
        return ((a0 ^ b0) | (a1 ^ b1)) == 0;
    }
    return std::memcmp(a, b, n) == 0;
}

} // namespace

inline void KMMapHash::beginWrite()
{
    if (_writeDepth++ > 0 || !_header)
        return;
    // Odd while writing; a sequence left odd by a writer that died stays odd
    // but changes, so no reader takes a read across it for a clean one.
    const qint32 now = __atomic_load_n(&_header->stub, __ATOMIC_RELAXED);
    _writeStart = (now & 1) ? now + 2 : now + 1;
    __atomic_store_n(&_header->stub, _writeStart, __ATOMIC_RELAXED);
    __atomic_thread_fence(__ATOMIC_RELEASE);
}

inline void KMMapHash::endWrite()
{
    if (--_writeDepth > 0 || !_header)
        return;
    __atomic_store_n(&_header->stub, _writeStart + 1, __ATOMIC_RELEASE);
}

KMMapHash::WriteScope::WriteScope(KMMapHash& hash)
    : _hash(hash)
{
    _hash.beginWrite();
}

KMMapHash::WriteScope::~WriteScope()
{
    _hash.endWrite();
}

// The hash's own writers' scope: WriteScope, inlined.
struct KMMapHash::Writing
{
    explicit Writing(KMMapHash& hash) : _hash(hash) { _hash.beginWrite(); }
    ~Writing() { _hash.endWrite(); }
    Writing(const Writing&) = delete;
    Writing& operator=(const Writing&) = delete;
    KMMapHash& _hash;
};

// Where a key was found: its bucket and the link that points at it (the
// backbone entry or the predecessor's next).
struct KMMapHash::Found
{
    quint32 index = 0;
    KMMapHashBucket* bucket = nullptr;
    qint64 offset = -1;
    qint64* link = nullptr;
    // When the key is missing: the chain's last bucket, none when the walk
    // met a damaged link.
    KMMapHashBucket* last = nullptr;
};

KMMapHash::KMMapHash()
    : _header(nullptr)
    , _backbone(nullptr)
{
}

KMMapHash::~KMMapHash()
{
    _allocator.close();
}

quint32 KMMapHash::indexOf(const QByteArray& key)
{
    return indexOf(key, BackboneSize);
}

quint32 KMMapHash::indexOf(const QByteArray& key, quint32 chains)
{
    return indexOf(key.constData(), key.size(), chains);
}

quint32 KMMapHash::indexOf(const char* key, int keySize, quint32 chains)
{
    return chainOf(key, keySize, false, chains);
}

quint32 KMMapHash::chainsFor(size_t size)
{
    const size_t wanted = qMin<size_t>(size / 256, MaxBackboneSize);
    if (wanted <= BackboneSize)
        return BackboneSize;
    // The file (room, table, the allocator's header and the 8 bytes that
    // createOrAttach adds) must stay within 32 bits.
    const quint64 limit = 0xFFFFFFFFull;
    const quint64 fixed = quint64(size) + kHeaderBytes + 16;
    if (fixed >= limit)
        return BackboneSize;
    quint32 chains = quint32(qMin<quint64>(wanted, (limit - fixed) / sizeof(KMMapHashBackboneEntry)));
    while (chains > BackboneSize && !isPrime(chains))
        --chains;
    return qMax<quint32>(chains, BackboneSize);
}

bool KMMapHash::create(const char* name, size_t size)
{
    _header = nullptr;
    _backbone = nullptr;
    setChains(chainsFor(size));
    if (!_allocator.create(name, size + _tableBytes)) {
        _errorString = _allocator.errorString();
        return false;
    }
    return initialise();
}

bool KMMapHash::attach(const char* name)
{
    _header = nullptr;
    _backbone = nullptr;
    if (!_allocator.attach(name)) {
        _errorString = _allocator.errorString();
        return false;
    }
    return attachHeader();
}

KMMapAllocator::eCreateOrAttach KMMapHash::createOrAttach(const char* name, size_t size)
{
    _header = nullptr;
    _backbone = nullptr;
    setChains(chainsFor(size));
    switch (_allocator.createOrAttach(name, size + _tableBytes)) {
    case KMMapAllocator::KMMapAllocator_RC_Created:
        return initialise() ? KMMapAllocator::KMMapAllocator_RC_Created : KMMapAllocator::KMMapAllocator_RC_Error;
    case KMMapAllocator::KMMapAllocator_RC_Attached:
        return attachHeader() ? KMMapAllocator::KMMapAllocator_RC_Attached : KMMapAllocator::KMMapAllocator_RC_Error;
    default:
        _errorString = QStringLiteral("KMMapHash::createOrAttach(): could not create not attach shared memory. %1")
                           .arg(_allocator.errorString());
        return KMMapAllocator::KMMapAllocator_RC_Error;
    }
}

void KMMapHash::setChains(quint32 chains)
{
    _chains = chains;
    _tableBytes = tableBytes(chains);
}

bool KMMapHash::initialise()
{
    // The chain count is the file's for its whole life: clear keeps it.
    auto* header = static_cast<KMMapHashHeader*>(_allocator.allocate(kHeaderBytes));
    auto* backbone = header ? static_cast<KMMapHashBackboneEntry*>(
                                  _allocator.allocate(sizeof(KMMapHashBackboneEntry) * _chains))
                            : nullptr;
    if (!backbone) {
        _errorString = _allocator.errorString();
        _header = nullptr;
        _backbone = nullptr;
        _allocator.close();
        return false;
    }
    // Every chain empty (-1), four a step: a large file has a hundred
    // thousand chains, and the first store of a namespace makes them.
    const quint32 chains = _chains;
    quint32 i = 0;
    for (; i + 4 <= chains; i += 4) {
        backbone[i].entry = -1;
        backbone[i + 1].entry = -1;
        backbone[i + 2].entry = -1;
        backbone[i + 3].entry = -1;
    }
    for (; i < chains; ++i)
        backbone[i].entry = -1;
    header->backboneSize = qint32(_chains);
    header->entriesCount = 0;
    // Last, so that a process attaching meanwhile waits for a whole table.
    __atomic_store_n(&header->magic, qint32(Magic), __ATOMIC_RELEASE);
    _header = header;
    _backbone = backbone;
    return true;
}

bool KMMapHash::attachHeader()
{
    // The table must be where initialisation puts it, with its magic and a
    // chain count of at least 503 (more in a large file), and the allocator
    // must have handed it out already.
    auto* header = static_cast<KMMapHashHeader*>(_allocator.offsetToPtr(0, long(kHeaderBytes)));
    auto valid = [this, header]() {
        if (!header || __atomic_load_n(&header->magic, __ATOMIC_ACQUIRE) != Magic)
            return false;
        const qint32 chains = once(header->backboneSize);
        if (chains < BackboneSize)
            return false;
        const size_t table = tableBytes(quint32(chains));
        return _allocator.memUsage() >= long(table) && _allocator.offsetToPtr(0, long(table));
    };
    // A hash that another process has just created may not be written yet.
    for (int attempt = 0; attempt < 50 && header && !valid() && once(header->magic) == 0; ++attempt)
        ::usleep(2000);
    if (!valid()) {
        _errorString = QStringLiteral("KMMapHash: %1 holds no valid hash table")
                           .arg(QString::fromLocal8Bit(_allocator.getFilename()));
        _allocator.close();
        return false;
    }
    setChains(quint32(header->backboneSize));
    _header = header;
    _backbone = reinterpret_cast<KMMapHashBackboneEntry*>(reinterpret_cast<char*>(header) + kHeaderBytes);
    return true;
}

inline bool KMMapHash::checkAttached()
{
    if (!_header) {
        _errorString = kNotAttached;
        return false;
    }
    // A file shortened under the mapping is an error here, not a crash on
    // the next access (the allocator closes the attachment).
    if (!_callerChecksMapping && _mappingCheck.due() && !_allocator.checkMapping()) {
        _errorString = _allocator.errorString();
        _header = nullptr;
        _backbone = nullptr;
        return false;
    }
    return true;
}

bool KMMapHash::mappingLost()
{
    if (!_header) {
        _errorString = kNotAttached;
        return false;
    }
    _errorString = _allocator.errorString();
    _header = nullptr;
    _backbone = nullptr;
    return false;
}

inline KMMapHashBucket* KMMapHash::bucketAt(qint64 offset) const
{
    // Buckets are 8-byte aligned and lie after the table; any other link is
    // damaged (one into the table would let an insert overwrite the table).
    if (offset < qint64(_tableBytes) || (offset & 7) != 0)
        return nullptr;
    return static_cast<KMMapHashBucket*>(_allocator.offsetToPtr(long(offset), long(sizeof(KMMapHashBucket))));
}

inline char* KMMapHash::dataAt(qint64 offset, qint64 length) const
{
    // Keys and values lie in the data area after the table, like the buckets.
    if (offset < qint64(_tableBytes) || length < 0)
        return nullptr;
    return static_cast<char*>(_allocator.offsetToPtr(long(offset), long(length)));
}

inline long KMMapHash::maxChainLength() const
{
    // No chain can hold more buckets than fit in the file: a longer walk
    // means a cycle in a damaged file.
    return _allocator.memSize() / long(sizeof(KMMapHashBucket)) + 1;
}

inline bool KMMapHash::find(const char* key, int keySize, bool zeroEnded, Found& found) const
{
    // Safe beside a writer when readers go without the lock: each shared
    // field is loaded once and every offset is bounds-checked before use.
    found.index = chainOf(key, keySize, zeroEnded, _chains);
    const int storedSize = keySize + (zeroEnded ? 1 : 0);
    qint64* link = &_backbone[found.index].entry;
    long steps = maxChainLength();
    KMMapHashBucket* last = nullptr;
    for (qint64 offset = once(*link); offset != -1; offset = once(*link)) {
        KMMapHashBucket* bucket = bucketAt(offset);
        if (!bucket || steps-- <= 0)
            return false;
        last = bucket;
        // The length first: most buckets of a chain end there.
        if (once(bucket->data.keySize) == storedSize) {
            const char* keyBytes = dataAt(once(bucket->data.keyOffset), storedSize);
            if (!keyBytes)
                return false;
            if (sameBytes(keyBytes, key, size_t(keySize)) && (!zeroEnded || keyBytes[keySize] == 0)) {
                found.bucket = bucket;
                found.offset = offset;
                found.link = link;
                return true;
            }
        }
        link = &bucket->next;
    }
    found.last = last;
    return false;
}

inline qint64 KMMapHash::newEntry(const char* key, int keySize, bool zeroEnded, const char* head, int headSize,
                                 const char* value, int valueSize)
{
    char* bucketMem = nullptr;
    char* valueMem = nullptr;
    char* keyMem = nullptr;
    const size_t bucketBytes = sizeof(KMMapHashBucket);
    const int totalSize = headSize + valueSize;
    const int keyBytes = keySize;
    keySize += zeroEnded ? 1 : 0;
    const size_t valueBytes = (size_t(totalSize) + 7) & ~size_t(7);
    if (totalSize > 0 && keySize > 0) {
        // The three blocks that three allocations would hand out one after
        // another, taken at once; none is taken when they do not all fit.
        bucketMem = static_cast<char*>(_allocator.allocate(bucketBytes + valueBytes + size_t(keySize)));
        valueMem = bucketMem ? bucketMem + bucketBytes : nullptr;
        keyMem = bucketMem ? valueMem + valueBytes : nullptr;
    } else {
        // An empty key or value: the allocator's refusal of an empty block.
        bucketMem = static_cast<char*>(_allocator.allocate(bucketBytes));
        valueMem = bucketMem ? static_cast<char*>(_allocator.allocate(size_t(totalSize))) : nullptr;
        keyMem = valueMem ? static_cast<char*>(_allocator.allocate(size_t(keySize))) : nullptr;
    }
    if (!keyMem) {
        _errorString = QStringLiteral("KMMapHash::newEntry: can't allocate new entry: %1").arg(_allocator.errorString());
        return -1;
    }
    auto* bucket = reinterpret_cast<KMMapHashBucket*>(bucketMem);
    bucket->next = -1;
    bucket->prev = -1;
    if (headSize > 0)
        std::memcpy(valueMem, head, size_t(headSize));
    if (valueSize > 0)
        std::memcpy(valueMem + headSize, value, size_t(valueSize));
    std::memcpy(keyMem, key, size_t(keyBytes));
    if (zeroEnded)
        keyMem[keyBytes] = 0;
    const qint64 bucketOffset = _allocator.ptrToOffset(bucketMem);
    const bool oneBlock = valueMem == bucketMem + bucketBytes && keyMem == valueMem + valueBytes;
    bucket->data.dataOffset = oneBlock ? bucketOffset + qint64(bucketBytes) : _allocator.ptrToOffset(valueMem);
    bucket->data.dataSize = totalSize;
    bucket->data.keyOffset = oneBlock ? bucketOffset + qint64(bucketBytes + valueBytes) : _allocator.ptrToOffset(keyMem);
    bucket->data.keySize = keySize;
    return bucketOffset;
}

bool KMMapHash::insert(const QByteArray& key, const QByteArray& value)
{
    return insert(key.constData(), key.size(), value.constData(), value.size());
}

bool KMMapHash::insert(const char* key, int keySize, const char* value, int valueSize)
{
    return insertKey(key, keySize, false, nullptr, 0, value, valueSize);
}

bool KMMapHash::insert(const char* key, int keySize, const char* head, int headSize, const char* value, int valueSize)
{
    return insertKey(key, keySize, false, head, headSize, value, valueSize);
}

bool KMMapHash::insertWithZero(const char* key, int keySize, const char* head, int headSize, const char* value,
                               int valueSize)
{
    return insertKey(key, keySize, true, head, headSize, value, valueSize);
}

inline bool KMMapHash::insertKey(const char* key, int keySize, bool zeroEnded, const char* head, int headSize,
                                 const char* value, int valueSize)
{
    if (!checkAttached())
        return false;
    Writing scope(*this);
    const int totalSize = headSize + valueSize;
    const quint32 index = chainOf(key, keySize, zeroEnded, _chains);
    if (_backbone[index].entry == -1) {
        const qint64 entry = newEntry(key, keySize, zeroEnded, head, headSize, value, valueSize);
        if (entry < 0)
            return false;
        publish(&_backbone[index].entry, entry);
        ++_header->entriesCount;
        return true;
    }
    Found found;
    if (!find(key, keySize, zeroEnded, found)) {
        // A damaged chain is refused before anything is allocated: a refused
        // insert must not use up the file.
        KMMapHashBucket* last = found.last;
        if (!last) {
            _errorString = QStringLiteral("KMMapHash::insert: damaged chain");
            return false;
        }
        const qint64 entry = newEntry(key, keySize, zeroEnded, head, headSize, value, valueSize);
        if (entry < 0)
            return false;
        bucketAt(entry)->prev = _allocator.ptrToOffset(last);
        publish(&last->next, entry);
        ++_header->entriesCount;
        return true;
    }
    KMMapDatum& datum = found.bucket->data;
    if (datum.dataSize >= totalSize) {
        char* old = dataAt(datum.dataOffset, datum.dataSize);
        if (!old && datum.dataSize > 0) {
            _errorString = QStringLiteral("KMMapHash::insert: damaged entry");
            return false;
        }
        datum.dataSize = totalSize;
        if (headSize > 0)
            std::memcpy(old, head, size_t(headSize));
        if (valueSize > 0)
            std::memcpy(old + headSize, value, size_t(valueSize));
        return true;
    }
    char* block = static_cast<char*>(_allocator.allocate(size_t(totalSize)));
    if (!block) {
        _errorString = QStringLiteral("KMMapHash::insert: has is full: %1").arg(_allocator.errorString());
        return false;
    }
    if (headSize > 0)
        std::memcpy(block, head, size_t(headSize));
    if (valueSize > 0)
        std::memcpy(block + headSize, value, size_t(valueSize));
    datum.dataSize = totalSize;
    datum.dataOffset = _allocator.ptrToOffset(block);
    return true;
}

bool KMMapHash::atomicInsert(const QByteArray& key, const QByteArray& value)
{
    if (!checkAttached())
        return false;
    Writing scope(*this);
    const quint32 index = chainOf(key.constData(), key.size(), false, _chains);
    Found found;
    const bool empty = _backbone[index].entry == -1;
    const bool present = !empty && find(key.constData(), key.size(), false, found);
    // A damaged chain is refused before anything is allocated.
    if (!empty && !present && !found.last) {
        _errorString = QStringLiteral("KMMapHash::atomicInsert: damaged chain");
        return false;
    }
    const qint64 entry = newEntry(key.constData(), key.size(), false, nullptr, 0, value.constData(), value.size());
    KMMapHashBucket* fresh = entry < 0 ? nullptr : bucketAt(entry);
    if (!fresh)
        return false;
    if (empty) {
        publish(&_backbone[index].entry, entry);
        ++_header->entriesCount;
        return true;
    }
    if (present) {
        fresh->next = found.bucket->next;
        if (KMMapHashBucket* successor = bucketAt(found.bucket->next))
            successor->prev = entry;
        fresh->prev = found.bucket->prev;
        publish(found.link, entry);
        return true;
    }
    KMMapHashBucket* last = found.last;
    fresh->prev = _allocator.ptrToOffset(last);
    publish(&last->next, entry);
    ++_header->entriesCount;
    return true;
}

bool KMMapHash::value(const QByteArray& key, QByteArray& out)
{
    char* data = nullptr;
    int size = 0;
    if (!value(key, data, size))
        return false;
    out = QByteArray(data, size);
    return true;
}

bool KMMapHash::value(const QByteArray& key, char*& data, int& size)
{
    return value(key.constData(), key.size(), data, size);
}

bool KMMapHash::value(const char* key, int keySize, char*& data, int& size)
{
    return valueOf(key, keySize, false, data, size);
}

bool KMMapHash::valueWithZero(const char* key, int keySize, char*& data, int& size)
{
    return valueOf(key, keySize, true, data, size);
}

inline bool KMMapHash::valueOf(const char* key, int keySize, bool zeroEnded, char*& data, int& size)
{
    if (!checkAttached())
        return false;
    Found found;
    if (!find(key, keySize, zeroEnded, found))
        return false;
    const KMMapDatum& datum = found.bucket->data;
    const qint32 dataSize = once(datum.dataSize);
    char* bytes = dataAt(once(datum.dataOffset), dataSize);
    if (dataSize < 0 || (!bytes && dataSize > 0))
        return false;
    data = bytes ? bytes : static_cast<char*>(_allocator.baseAddress());
    size = dataSize;
    return true;
}

bool KMMapHash::contains(const QByteArray& key) const
{
    Found found;
    // The mapping check may close a shortened file's attachment: that is the
    // only state it changes.
    return const_cast<KMMapHash*>(this)->checkAttached() && find(key.constData(), key.size(), false, found);
}

bool KMMapHash::remove(const QByteArray& key)
{
    if (!checkAttached())
        return false;
    Writing scope(*this);
    Found found;
    if (!find(key.constData(), key.size(), false, found))
        return false;
    KMMapHashBucket* bucket = found.bucket;
    KMMapHashBucket* successor = bucket->next == -1 ? nullptr : bucketAt(bucket->next);
    if (successor)
        successor->prev = bucket->prev;
    publish(found.link, successor ? bucket->next : -1);
    --_header->entriesCount;
    return true;
}

bool KMMapHash::clear()
{
    if (!checkAttached())
        return false;
    Writing scope(*this);
    _allocator.clear();
    return initialise();
}

QList<QPair<QByteArray, QByteArray>> KMMapHash::entries()
{
    QList<QPair<QByteArray, QByteArray>> out;
    if (!checkAttached())
        return out;
    for (quint32 index = 0; index < _chains; ++index) {
        qint64 offset = _backbone[index].entry;
        long steps = maxChainLength();
        while (offset != -1 && steps-- > 0) {
            const KMMapHashBucket* bucket = bucketAt(offset);
            if (!bucket)
                break;
            const KMMapDatum& datum = bucket->data;
            const char* key = static_cast<const char*>(_allocator.offsetToPtr(long(datum.keyOffset), datum.keySize));
            const char* data = static_cast<const char*>(_allocator.offsetToPtr(long(datum.dataOffset), datum.dataSize));
            if (key && datum.keySize >= 0 && datum.dataSize >= 0 && (data || datum.dataSize == 0))
                out.append(qMakePair(QByteArray(key, datum.keySize), QByteArray(data, datum.dataSize)));
            offset = bucket->next;
        }
    }
    return out;
}

long KMMapHash::memUsage() const
{
    return _header ? _allocator.memUsage() - long(_tableBytes) : 0;
}

size_t KMMapHash::getEntriesCount() const
{
    return _header && _header->entriesCount > 0 ? size_t(_header->entriesCount) : 0;
}

QString KMMapHash::chainListing(quint32 index) const
{
    QString listing;
    qint64 offset = _backbone[index].entry;
    long steps = maxChainLength();
    while (offset != -1) {
        const KMMapHashBucket* bucket = bucketAt(offset);
        if (!bucket || steps-- <= 0)
            return QString();
        const char* keyBytes = dataAt(bucket->data.keyOffset, bucket->data.keySize);
        if (!keyBytes || bucket->data.keySize < 0)
            return QString();
        // One pass of arg(): a key may itself hold "%1".
        listing += QStringLiteral("ADDR: %1 | Prev: %2 | Key: %3 | Next: %4\n")
                       .arg(QString::number(offset), QString::number(bucket->prev),
                            QString::fromUtf8(keyBytes, bucket->data.keySize), QString::number(bucket->next));
        offset = bucket->next;
    }
    return listing;
}

QString KMMapHash::dumpKeyInfo(const QByteArray& key) const
{
    if (!_header)
        return QString();
    const quint32 index = chainOf(key.constData(), key.size(), false, _chains);
    return QStringLiteral("Key: %1 Mapped to Hash IDX: %2\n").arg(QString::fromUtf8(key), QString::number(index))
        + chainListing(index);
}

QString KMMapHash::dumpHash() const
{
    QString dump;
    if (!_header)
        return dump;
    for (quint32 i = 0; i < _chains; ++i) {
        const QString listing = chainListing(i);
        if (!listing.isEmpty())
            dump += QStringLiteral("\n[ HASH INDEX: %1]\n").arg(i) + listing;
    }
    return dump;
}
