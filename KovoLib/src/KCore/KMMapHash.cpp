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
const size_t kBackboneBytes = sizeof(KMMapHashBackboneEntry) * KMMapHash::BackboneSize;
const size_t kTableBytes = kHeaderBytes + kBackboneBytes; // 4040
const QString kNotAttached = QStringLiteral("Invalid hash table (_header==NULL)");

// Links are published with one store so that readers without a lock see
// either the old or the complete new entry.
inline void publish(qint64* link, qint64 offset)
{
    __atomic_store_n(link, offset, __ATOMIC_RELEASE);
}

} // namespace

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
    quint32 h = 0;
    for (char c : key)
        h = h * 31 + quint32(uchar(c));
    return h % quint32(BackboneSize);
}

bool KMMapHash::create(const char* name, size_t size)
{
    _header = nullptr;
    _backbone = nullptr;
    if (!_allocator.create(name, size + kTableBytes)) {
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
    switch (_allocator.createOrAttach(name, size + kTableBytes)) {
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

bool KMMapHash::initialise()
{
    auto* header = static_cast<KMMapHashHeader*>(_allocator.allocate(kHeaderBytes));
    auto* backbone = header ? static_cast<KMMapHashBackboneEntry*>(_allocator.allocate(kBackboneBytes)) : nullptr;
    if (!backbone) {
        _errorString = _allocator.errorString();
        _header = nullptr;
        _backbone = nullptr;
        _allocator.close();
        return false;
    }
    header->magic = Magic;
    header->backboneSize = BackboneSize;
    header->entriesCount = 0;
    for (int i = 0; i < BackboneSize; ++i)
        backbone[i].entry = -1;
    _header = header;
    _backbone = backbone;
    return true;
}

bool KMMapHash::attachHeader()
{
    // The table must be where initialisation puts it, with its magic and
    // chain count, and the allocator must have handed it out already.
    auto* header = static_cast<KMMapHashHeader*>(_allocator.offsetToPtr(0, long(kTableBytes)));
    auto valid = [this, header]() {
        return header && header->magic == Magic && header->backboneSize == BackboneSize
            && _allocator.memUsage() >= long(kTableBytes);
    };
    // A hash that another process has just created may not be written yet.
    for (int attempt = 0; attempt < 50 && header && !valid() && header->magic == 0 && header->backboneSize == 0;
         ++attempt)
        ::usleep(2000);
    if (!valid()) {
        _errorString = QStringLiteral("KMMapHash: %1 holds no valid hash table")
                           .arg(QString::fromLocal8Bit(_allocator.getFilename()));
        _allocator.close();
        return false;
    }
    _header = header;
    _backbone = reinterpret_cast<KMMapHashBackboneEntry*>(reinterpret_cast<char*>(header) + kHeaderBytes);
    return true;
}

bool KMMapHash::checkAttached()
{
    if (!_header) {
        _errorString = kNotAttached;
        return false;
    }
    // A file shortened under the mapping is an error here, not a crash on
    // the next access (the allocator closes the attachment).
    if (_mappingCheck.due() && !_allocator.checkMapping()) {
        _errorString = _allocator.errorString();
        _header = nullptr;
        _backbone = nullptr;
        return false;
    }
    return true;
}

KMMapHashBucket* KMMapHash::bucketAt(qint64 offset) const
{
    // Buckets are 8-byte aligned and lie after the table; any other link is
    // damaged (one into the table would let an insert overwrite the table).
    if (offset < qint64(kTableBytes) || (offset & 7) != 0)
        return nullptr;
    return static_cast<KMMapHashBucket*>(_allocator.offsetToPtr(long(offset), long(sizeof(KMMapHashBucket))));
}

char* KMMapHash::dataAt(qint64 offset, qint64 length) const
{
    // Keys and values lie in the data area after the table, like the buckets.
    if (offset < qint64(kTableBytes) || length < 0)
        return nullptr;
    return static_cast<char*>(_allocator.offsetToPtr(long(offset), long(length)));
}

long KMMapHash::maxChainLength() const
{
    // No chain can hold more buckets than fit in the file: a longer walk
    // means a cycle in a damaged file.
    return _allocator.memSize() / long(sizeof(KMMapHashBucket)) + 1;
}

bool KMMapHash::find(const QByteArray& key, Found& found) const
{
    found.index = indexOf(key);
    qint64* link = &_backbone[found.index].entry;
    long steps = maxChainLength();
    KMMapHashBucket* last = nullptr;
    while (*link != -1) {
        const qint64 offset = *link;
        KMMapHashBucket* bucket = bucketAt(offset);
        if (!bucket || steps-- <= 0)
            return false;
        last = bucket;
        if (bucket->data.keySize == key.size()) {
            const char* keyBytes = dataAt(bucket->data.keyOffset, bucket->data.keySize);
            if (!keyBytes)
                return false;
            if (std::memcmp(keyBytes, key.constData(), size_t(key.size())) == 0) {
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

qint64 KMMapHash::newEntry(const QByteArray& key, const QByteArray& value)
{
    char* bucketMem = static_cast<char*>(_allocator.allocate(sizeof(KMMapHashBucket)));
    char* valueMem = bucketMem ? static_cast<char*>(_allocator.allocate(size_t(value.size()))) : nullptr;
    char* keyMem = valueMem ? static_cast<char*>(_allocator.allocate(size_t(key.size()))) : nullptr;
    if (!keyMem) {
        _errorString = QStringLiteral("KMMapHash::newEntry: can't allocate new entry: %1").arg(_allocator.errorString());
        return -1;
    }
    auto* bucket = reinterpret_cast<KMMapHashBucket*>(bucketMem);
    bucket->next = -1;
    bucket->prev = -1;
    std::memcpy(valueMem, value.constData(), size_t(value.size()));
    std::memcpy(keyMem, key.constData(), size_t(key.size()));
    bucket->data.dataOffset = _allocator.ptrToOffset(valueMem);
    bucket->data.dataSize = value.size();
    bucket->data.keyOffset = _allocator.ptrToOffset(keyMem);
    bucket->data.keySize = key.size();
    return _allocator.ptrToOffset(bucketMem);
}

bool KMMapHash::insert(const QByteArray& key, const QByteArray& value)
{
    if (!checkAttached())
        return false;
    const quint32 index = indexOf(key);
    if (_backbone[index].entry == -1) {
        const qint64 entry = newEntry(key, value);
        if (entry < 0)
            return false;
        publish(&_backbone[index].entry, entry);
        ++_header->entriesCount;
        return true;
    }
    Found found;
    if (!find(key, found)) {
        // A damaged chain is refused before anything is allocated: a refused
        // insert must not use up the file.
        KMMapHashBucket* last = found.last;
        if (!last) {
            _errorString = QStringLiteral("KMMapHash::insert: damaged chain");
            return false;
        }
        const qint64 entry = newEntry(key, value);
        if (entry < 0)
            return false;
        bucketAt(entry)->prev = _allocator.ptrToOffset(last);
        publish(&last->next, entry);
        ++_header->entriesCount;
        return true;
    }
    KMMapDatum& datum = found.bucket->data;
    if (datum.dataSize >= value.size()) {
        char* old = dataAt(datum.dataOffset, datum.dataSize);
        if (!old && datum.dataSize > 0) {
            _errorString = QStringLiteral("KMMapHash::insert: damaged entry");
            return false;
        }
        datum.dataSize = value.size();
        if (value.size() > 0)
            std::memcpy(old, value.constData(), size_t(value.size()));
        return true;
    }
    char* block = static_cast<char*>(_allocator.allocate(size_t(value.size())));
    if (!block) {
        _errorString = QStringLiteral("KMMapHash::insert: has is full: %1").arg(_allocator.errorString());
        return false;
    }
    std::memcpy(block, value.constData(), size_t(value.size()));
    datum.dataSize = value.size();
    datum.dataOffset = _allocator.ptrToOffset(block);
    return true;
}

bool KMMapHash::atomicInsert(const QByteArray& key, const QByteArray& value)
{
    if (!checkAttached())
        return false;
    const quint32 index = indexOf(key);
    Found found;
    const bool empty = _backbone[index].entry == -1;
    const bool present = !empty && find(key, found);
    // A damaged chain is refused before anything is allocated.
    if (!empty && !present && !found.last) {
        _errorString = QStringLiteral("KMMapHash::atomicInsert: damaged chain");
        return false;
    }
    const qint64 entry = newEntry(key, value);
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
    if (!checkAttached())
        return false;
    Found found;
    if (!find(key, found))
        return false;
    const KMMapDatum& datum = found.bucket->data;
    const qint32 dataSize = datum.dataSize;
    char* bytes = dataAt(datum.dataOffset, dataSize);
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
    return const_cast<KMMapHash*>(this)->checkAttached() && find(key, found);
}

bool KMMapHash::remove(const QByteArray& key)
{
    if (!checkAttached())
        return false;
    Found found;
    if (!find(key, found))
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
    _allocator.clear();
    return initialise();
}

QList<QPair<QByteArray, QByteArray>> KMMapHash::entries()
{
    QList<QPair<QByteArray, QByteArray>> out;
    if (!checkAttached())
        return out;
    for (quint32 index = 0; index < quint32(BackboneSize); ++index) {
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
    return _header ? _allocator.memUsage() - long(kTableBytes) : 0;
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
    const quint32 index = indexOf(key);
    return QStringLiteral("Key: %1 Mapped to Hash IDX: %2\n").arg(QString::fromUtf8(key), QString::number(index))
        + chainListing(index);
}

QString KMMapHash::dumpHash() const
{
    QString dump;
    if (!_header)
        return dump;
    for (quint32 i = 0; i < quint32(BackboneSize); ++i) {
        const QString listing = chainListing(i);
        if (!listing.isEmpty())
            dump += QStringLiteral("\n[ HASH INDEX: %1]\n").arg(i) + listing;
    }
    return dump;
}
