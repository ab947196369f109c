#ifndef KMMAPALLOCATOR_H
#define KMMAPALLOCATOR_H

#include "KDaemonPeer.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <cstddef>
#include <sys/stat.h>
#include <sys/types.h>

/// The 8 bytes at the start of every shared-memory file (host byte order).
struct KMMapHeader
{
    quint32 memSize;        // size of the whole file, header included
    quint32 nextFreeOffset; // file offset of the first byte not handed out
};

/// One block of shared memory in a named file, mapped by every process that
/// uses it, with a bump allocator inside. Places are named by offsets from
/// the base address (the first byte after the header), since each process
/// maps the file at its own address. No locking: users serialise writers.
class KMMapAllocator
{
public:
    enum eCreateOrAttach {
        KMMapAllocator_RC_Error = -1,
        KMMapAllocator_RC_Created = 0,
        KMMapAllocator_RC_Attached = 1
    };

    enum eErrorCode {
        KMMapAllocator_OutOfMemory = 13459,
        KMMapAllocator_NotInitialized = 13460,
        KMMapAllocator_InvalidSize = 13461,
        KMMapAllocator_OutOfBounds = 13462,
        // The file's header does not describe the file (damaged or foreign).
        KMMapAllocator_CorruptFile = 13463,
        // The file's owner, group or mode would let others change it.
        KMMapAllocator_UntrustedFile = 13464
    };

    KMMapAllocator();
    ~KMMapAllocator();

    /// Creates the file with room for size bytes after the header; fails
    /// when it exists.
    bool create(const char* name, size_t size);
    bool attach(const char* name);
    /// Only the reading operations may be used on a read-only attachment.
    bool attachReadOnly(const char* name);
    /// create with size + 8, else attach.
    eCreateOrAttach createOrAttach(const char* name, size_t size);

    /// A new 8-byte aligned block, or null (see error()).
    void* allocate(size_t size);
    /// False (and the attachment closed) when the file has become shorter
    /// than the mapping: touching the missing pages would kill the process.
    /// Inline: every access of a cache entry is preceded by it.
    bool checkMapping()
    {
        struct stat st;
        if (_address && ::fstat(_mappedFile, &st) == 0 && quint64(st.st_size) >= _mappedSize)
            return true;
        return mappingShortened();
    }
    void* baseAddress() const;
    void* offsetToPtr(long offset) const;
    /// The block of length bytes at offset, or null unless it lies wholly
    /// inside the usable area.
    inline void* offsetToPtr(long offset, long length) const;
    inline long ptrToOffset(const void* ptr) const;
    /// Forgets every block at once.
    void clear();
    void close();

    // Inline: every lookup bounds its chain walk by the size.
    long memSize() const { return _header ? long(_header->memSize) : 0; }
    long memUsage() const
    {
        if (!_header || _header->nextFreeOffset < sizeof(KMMapHeader))
            return 0;
        return long(_header->nextFreeOffset) - long(sizeof(KMMapHeader));
    }
    int error() const { return _errorCode; }
    QString errorString() const;
    bool isOk() const { return _isValid; }
    const QByteArray& getFilename() const { return _filename; }

    /// Trusts an attached file of a user of `program`'s set besides this
    /// process's user and root (KDaemonUsers: a segment that daemon made,
    /// whichever of its users runs it); the mode and group checks stay.
    void trustDaemon(KDaemonPeer::Program program) { _daemon = program; }
    /// The group that a file this allocator creates is given (the web
    /// server's, for a file its workers open), and that an attached file may
    /// have besides the process's own; -1 (the default): none.
    void setSharedGroup(gid_t gid) { _sharedGroup = gid; }
    /// The installation's web-server group, which every attachment of this
    /// process trusts besides its own groups: the event daemon gives its
    /// segments that group, and a process running as root attaches them too.
    /// Set by each process where it reads the installation's configuration;
    /// -1 (the default) or 0: none.
    static void setInstallationGroup(gid_t gid);

    /// The path of the file that holds the segment of that name.
    static QByteArray pathForName(const char* name);

private:
    KMMapAllocator(const KMMapAllocator&) = delete;
    KMMapAllocator& operator=(const KMMapAllocator&) = delete;

    bool open(const char* name, size_t size, bool create, bool readOnly);
    bool openOnce(const char* name, size_t size, bool create, bool readOnly, bool& unfinished);
    bool fail(int errorCode);
    bool mappingShortened();
    // Bytes of the usable area, bounded by what this process has mapped so
    // that a header changed behind our back cannot lead outside the mapping.
    inline quint64 usableSize() const;

    int _mappedFile;
    void* _address;
    bool _isValid;
    int _errorCode;
    KMMapHeader* _header;
    QByteArray _filename;
    size_t _mappedSize;
    quint64 _usableSize = 0; // as the header said on opening, within the mapping
    gid_t _sharedGroup;
    KDaemonPeer::Program _daemon = KDaemonPeer::ProgramCount;
};

// Inline: every lookup of a cache entry passes through these several times.

quint64 KMMapAllocator::usableSize() const
{
    return _header ? _usableSize : 0;
}

void* KMMapAllocator::offsetToPtr(long offset, long length) const
{
    if (!_header || offset < 0 || length < 0)
        return nullptr;
    const quint64 usable = usableSize();
    if (quint64(offset) >= usable || quint64(length) > usable - quint64(offset))
        return nullptr;
    return static_cast<char*>(_address) + sizeof(KMMapHeader) + offset;
}

long KMMapAllocator::ptrToOffset(const void* ptr) const
{
    if (!ptr || !_header)
        return -1;
    const char* base = static_cast<const char*>(_address) + sizeof(KMMapHeader);
    const char* p = static_cast<const char*>(ptr);
    if (p < base || quint64(p - base) >= usableSize())
        return -1;
    return long(p - base);
}

#endif // KMMAPALLOCATOR_H
