#include "KMMapAllocator.h"

#include "KFileUtils.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const quint32 kHeaderSize = sizeof(KMMapHeader);
// Blocks are handed out 8-byte aligned, so every offset in a sound file is too.
const quint32 kAlignment = 8;
// Readable and writable by the owner and the group of the installation only.
const mode_t kFileMode = 0660;
// How long an attachment waits for a creator to write the header: 100 ms.
const int kCreationWaitAttempts = 50;
const useconds_t kCreationWaitMicroseconds = 2000;

// What keeps a mapped file whole: only its owner and its group can write it,
// so only processes of the installation could shorten it, and they never
// change a file's size after creating it. A file that others could write (or
// that another user owns: neither this process's, root, nor, for a daemon's
// segment, a user of that daemon's set) is refused, since shortening it under the mapping
// would kill every process that maps it with SIGBUS on its next access.
std::atomic<gid_t> s_installationGroup{gid_t(-1)};

bool isTrusted(const struct stat& st, gid_t sharedGroup, KDaemonPeer::Program daemon)
{
    if (st.st_uid != ::geteuid() && st.st_uid != 0 &&
        (daemon == KDaemonPeer::ProgramCount || !KDaemonPeer::isDaemonUser(st.st_uid, daemon)))
        return false;
    if ((st.st_mode & 07777 & ~kFileMode) != 0)
        return false;
    if (st.st_gid == ::getegid() || st.st_gid == 0 || st.st_gid == sharedGroup
        || st.st_gid == s_installationGroup.load())
        return true;
    gid_t groups[256];
    const int count = ::getgroups(256, groups);
    for (int i = 0; i < count; ++i) {
        if (groups[i] == st.st_gid)
            return true;
    }
    return false;
}

} // namespace

KMMapAllocator::KMMapAllocator()
    : _mappedFile(-1)
    , _address(nullptr)
    , _isValid(false)
    , _errorCode(0)
    , _header(nullptr)
    , _mappedSize(0)
    , _sharedGroup(gid_t(-1))
{
}

KMMapAllocator::~KMMapAllocator()
{
    close();
}

void KMMapAllocator::setInstallationGroup(gid_t gid)
{
    s_installationGroup.store(gid == 0 ? gid_t(-1) : gid);
}

QByteArray KMMapAllocator::pathForName(const char* name)
{
    const char* dir = std::getenv("KOVO_TMPDIR");
    QByteArray path(dir ? dir : "/tmp");
    path += "/kshm_";
    path += name;
    if (const char* uid = std::getenv("INSTALLATION_UID")) {
        path += '_';
        path += uid;
    }
    return path;
}

bool KMMapAllocator::create(const char* name, size_t size)
{
    return open(name, size, true, false);
}

bool KMMapAllocator::attach(const char* name)
{
    return open(name, 0, false, false);
}

bool KMMapAllocator::attachReadOnly(const char* name)
{
    return open(name, 0, false, true);
}

KMMapAllocator::eCreateOrAttach KMMapAllocator::createOrAttach(const char* name, size_t size)
{
    if (size <= std::numeric_limits<size_t>::max() - kHeaderSize && create(name, size + kHeaderSize))
        return KMMapAllocator_RC_Created;
    if (attach(name))
        return KMMapAllocator_RC_Attached;
    return KMMapAllocator_RC_Error;
}

bool KMMapAllocator::fail(int errorCode)
{
    _errorCode = errorCode;
    close();
    return false;
}

bool KMMapAllocator::open(const char* name, size_t size, bool create, bool readOnly)
{
    // A file that another process has just created may not hold its header
    // yet; it gets a moment before it counts as damaged.
    for (int attempt = 0;; ++attempt) {
        bool unfinished = false;
        if (openOnce(name, size, create, readOnly, unfinished))
            return true;
        if (create || !unfinished || attempt >= kCreationWaitAttempts)
            return false;
        ::usleep(kCreationWaitMicroseconds);
    }
}

bool KMMapAllocator::openOnce(const char* name, size_t size, bool create, bool readOnly, bool& unfinished)
{
    close();
    _filename = pathForName(name);
    // Never through a symbolic link nor waiting on a FIFO: the directory may
    // be shared with others.
    const int flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    bool created = false;
    if (create) {
        if (size > std::numeric_limits<quint32>::max() - kHeaderSize)
            return fail(EFBIG);
        _mappedFile = ::open(_filename.constData(), flags | O_RDWR | O_CREAT | O_EXCL | O_TRUNC, kFileMode);
        if (_mappedFile < 0)
            return fail(errno);
        created = true;
        // The mode is set explicitly rather than through the process-wide umask.
        const char zero = 0;
        if (!KFileUtils::setGroupAndMode(_mappedFile, unsigned(_sharedGroup), kFileMode)
            || ::pwrite(_mappedFile, &zero, 1, off_t(size) + kHeaderSize - 1) != 1) {
            const int err = errno;
            ::unlink(_filename.constData());
            return fail(err);
        }
    } else {
        _mappedFile = ::open(_filename.constData(), flags | (readOnly ? O_RDONLY : O_RDWR));
        if (_mappedFile < 0)
            return fail(errno);
    }

    struct stat st;
    if (::fstat(_mappedFile, &st) != 0) {
        const int err = errno;
        if (created)
            ::unlink(_filename.constData());
        return fail(err);
    }
    if (!created && S_ISREG(st.st_mode) && !isTrusted(st, _sharedGroup, _daemon))
        return fail(KMMapAllocator_UntrustedFile);
    // A file of ours left by an earlier run with another group (an older
    // release's) is handed to the shared group, or its readers stay locked out.
    if (!created && !readOnly && _sharedGroup != gid_t(-1) && st.st_uid == ::geteuid() && st.st_gid != _sharedGroup) {
        const int changed = ::fchown(_mappedFile, uid_t(-1), _sharedGroup);
        Q_UNUSED(changed);
    }
    if (!S_ISREG(st.st_mode) || st.st_size < off_t(kHeaderSize)
        || quint64(st.st_size) > std::numeric_limits<quint32>::max()) {
        unfinished = S_ISREG(st.st_mode) && st.st_size < off_t(kHeaderSize);
        return fail(KMMapAllocator_CorruptFile);
    }

    void* address = ::mmap(nullptr, size_t(st.st_size), readOnly ? PROT_READ : PROT_READ | PROT_WRITE,
                           MAP_SHARED, _mappedFile, 0);
    if (address == MAP_FAILED) {
        const int err = errno;
        if (created)
            ::unlink(_filename.constData());
        return fail(err);
    }
    _address = address;
    _mappedSize = size_t(st.st_size);
    _header = static_cast<KMMapHeader*>(_address);

    if (created) {
        _header->memSize = quint32(size + kHeaderSize);
        _header->nextFreeOffset = kHeaderSize;
    } else {
        // A damaged or hostile file must give an error here, not a crash later.
        const quint32 memSize = _header->memSize;
        const quint32 nextFree = _header->nextFreeOffset;
        if (memSize < kHeaderSize || memSize > _mappedSize || nextFree < kHeaderSize || nextFree > memSize
            || nextFree % kAlignment != 0) {
            unfinished = memSize == 0 && nextFree == 0;
            return fail(KMMapAllocator_CorruptFile);
        }
    }
    // The size is the file's for its whole life: read once, so that a header
    // changed later cannot move the bounds (nor need reading on every access).
    const quint64 memSize = qMin<quint64>(_header->memSize, _mappedSize);
    _usableSize = memSize < kHeaderSize ? 0 : memSize - kHeaderSize;
    _isValid = true;
    return true;
}

void* KMMapAllocator::allocate(size_t size)
{
    if (size == 0) {
        _errorCode = KMMapAllocator_InvalidSize;
        return nullptr;
    }
    if (size > std::numeric_limits<quint32>::max()) {
        _errorCode = KMMapAllocator_OutOfMemory;
        return nullptr;
    }
    const quint64 rounded = (quint64(size) + 7) & ~quint64(7);
    if (!_header) {
        _errorCode = KMMapAllocator_NotInitialized;
        return nullptr;
    }
    const quint64 end = usableSize() + kHeaderSize;
    const quint32 nextFree = _header->nextFreeOffset;
    if (nextFree < kHeaderSize || nextFree > end || nextFree % kAlignment != 0) {
        _errorCode = KMMapAllocator_CorruptFile;
        return nullptr;
    }
    if (end - nextFree < rounded) {
        _errorCode = KMMapAllocator_OutOfMemory;
        return nullptr;
    }
    _header->nextFreeOffset = quint32(nextFree + rounded);
    return static_cast<char*>(_address) + nextFree;
}

bool KMMapAllocator::mappingShortened()
{
    if (!_address)
        return false;
    return fail(KMMapAllocator_CorruptFile);
}

void* KMMapAllocator::baseAddress() const
{
    return _address ? static_cast<char*>(_address) + kHeaderSize : nullptr;
}

void* KMMapAllocator::offsetToPtr(long offset) const
{
    return offsetToPtr(offset, 1);
}

void KMMapAllocator::clear()
{
    if (_header && _isValid)
        _header->nextFreeOffset = kHeaderSize;
}

void KMMapAllocator::close()
{
    if (_address)
        ::munmap(_address, _mappedSize);
    if (_mappedFile >= 0)
        ::close(_mappedFile);
    _mappedFile = -1;
    _address = nullptr;
    _header = nullptr;
    _mappedSize = 0;
    _usableSize = 0;
    _isValid = false;
}

QString KMMapAllocator::errorString() const
{
    switch (_errorCode) {
    case KMMapAllocator_OutOfMemory:
        return QStringLiteral("Out of memory");
    case KMMapAllocator_NotInitialized:
        return QStringLiteral("KMMap is not initialized");
    case KMMapAllocator_InvalidSize:
        return QStringLiteral("Invalid allocation size");
    case KMMapAllocator_OutOfBounds:
        return QStringLiteral("Offset pointer is out of bounds");
    case KMMapAllocator_CorruptFile:
        return QStringLiteral("Shared memory file is damaged");
    case KMMapAllocator_UntrustedFile:
        return QStringLiteral("Shared memory file may be changed by other users (owner, group or mode)");
    default:
        return QString::fromLocal8Bit(std::strerror(_errorCode));
    }
}
