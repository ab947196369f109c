#include "KDbStoreVfs.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
const char kName[] = "kovo-store-reader";

using OpenCall = int (*)(const char*, int, int);
using StatCall = int (*)(const char*, struct stat*);

// What the default VFS called before: every call outside this VFS goes there.
OpenCall g_open = nullptr;
StatCall g_stat = nullptr;
sqlite3_vfs* g_default = nullptr;

// Outside a call of this VFS: every open and stat passes through.
const long kUnguarded = -1;
// Inside a call that only looks at names: nothing is opened.
const long kOpensNothing = -2;

// The user whose files this thread may open while inside a call of this VFS,
// else one of the values above. A plain value: the pass-through tests it and
// nothing else.
thread_local long t_owner = kUnguarded;
thread_local std::string t_refusal;

/// Sets the thread's guard for one delegated call.
class Guard
{
public:
    explicit Guard(long owner) : _saved(t_owner) { t_owner = owner; }
    ~Guard() { t_owner = _saved; }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

private:
    long _saved;
};

void refuse(const char* path, const std::string& why)
{
    t_refusal = std::string(path) + ' ' + why;
}

const char* kindOf(mode_t mode)
{
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISSOCK(mode))
        return "a socket";
    if (S_ISCHR(mode))
        return "a character device";
    if (S_ISBLK(mode))
        return "a block device";
    return "not a plain file";
}

/// open(2) of a name in another user's folder, for that user's files only.
/// The name is opened as a path first, which follows no link and opens
/// nothing (a FIFO does not wait, a device does not act); what that found is
/// checked, and then that very file is opened through /proc, so nothing can
/// be put at the name between the check and the open.
int openChecked(const char* path, int flags, int mode, uid_t owner)
{
    // The default VFS fills a low descriptor with /dev/null so that a
    // database never gets 0, 1 or 2.
    if ((flags & ~O_CLOEXEC) == O_RDONLY && std::strcmp(path, "/dev/null") == 0)
        return g_open(path, flags, mode);
    const int at = ::open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (at < 0) {
        if (errno == ENOENT && (flags & O_CREAT)) {
            refuse(path, "does not exist, and no file is made there");
            errno = EACCES;
        }
        return -1;
    }
    struct stat info;
    int refusal = 0;
    if (::fstat(at, &info) != 0) {
        refusal = errno;
    } else if (S_ISLNK(info.st_mode)) {
        refuse(path, "is a link, which is not followed");
        refusal = ELOOP;
    } else if (!S_ISREG(info.st_mode)) {
        refuse(path, std::string("is ") + kindOf(info.st_mode) + ", not a plain file");
        refusal = S_ISDIR(info.st_mode) ? EISDIR : EACCES;
    } else if (info.st_nlink != 1) {
        refuse(path, "has " + std::to_string(info.st_nlink) + " hard links, not one");
        refusal = EACCES;
    } else if (info.st_uid != owner) {
        refuse(path,
               "belongs to uid " + std::to_string(info.st_uid) + ", not to the folder's user " + std::to_string(owner));
        refusal = EACCES;
    } else if ((flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)) {
        refusal = EEXIST;
    }
    if (refusal != 0) {
        ::close(at);
        errno = refusal;
        return -1;
    }
    char self[40];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", at);
    // The /proc name is a link to the file checked: O_NOFOLLOW would refuse
    // it, and the file exists already.
    const int fd = g_open(self, flags & ~(O_CREAT | O_EXCL | O_NOFOLLOW), mode);
    const int error = errno;
    ::close(at);
    errno = error;
    return fd;
}

int storeOpen(const char* path, int flags, int mode)
{
    const long owner = t_owner;
    if (owner == kUnguarded)
        return g_open(path, flags, mode);
    if (owner == kOpensNothing) {
        errno = EACCES;
        return -1;
    }
    return openChecked(path, flags, mode, uid_t(owner));
}

// The default VFS stats a name to find a descriptor of the same file it may
// reuse and the mode of a journal it makes: inside this VFS a link at that
// name is the link, not what it leads to.
int storeStat(const char* path, struct stat* info)
{
    if (t_owner == kUnguarded)
        return g_stat(path, info);
    return ::lstat(path, info);
}

/// The user of the folder that holds `path`, or kUnguarded when that is not
/// a directory (the refusal is noted).
long folderOwner(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    const std::string folder = slash == nullptr ? std::string(".")
                               : slash == path  ? std::string("/")
                                                : std::string(path, size_t(slash - path));
    struct stat info;
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        refuse(folder.c_str(), "is not a directory");
        return kUnguarded;
    }
    return long(info.st_uid);
}

// --- The files -------------------------------------------------------------------

/// A file of this VFS: the default VFS's file follows it, at kInnerOffset.
struct StoreFile
{
    sqlite3_file base;
    long owner; ///< kUnguarded for SQLite's temporary files, made elsewhere
};

constexpr size_t kInnerOffset = (sizeof(StoreFile) + 15) & ~size_t(15);

sqlite3_file* inner(sqlite3_file* file)
{
    return reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kInnerOffset);
}

long ownerOf(sqlite3_file* file)
{
    return reinterpret_cast<StoreFile*>(file)->owner;
}

// Every method runs the default VFS's under the file's guard: the
// shared-memory file, for one, is opened inside xShmMap.
template <typename Method, typename... Args>
int forward(sqlite3_file* file, Method sqlite3_io_methods::*method, Args... args)
{
    const Guard guard(ownerOf(file));
    sqlite3_file* real = inner(file);
    return (real->pMethods->*method)(real, args...);
}

int fileClose(sqlite3_file* f)
{
    return forward(f, &sqlite3_io_methods::xClose);
}
int fileRead(sqlite3_file* f, void* buffer, int amount, sqlite3_int64 offset)
{
    return forward(f, &sqlite3_io_methods::xRead, buffer, amount, offset);
}
int fileWrite(sqlite3_file* f, const void* buffer, int amount, sqlite3_int64 offset)
{
    return forward(f, &sqlite3_io_methods::xWrite, buffer, amount, offset);
}
int fileTruncate(sqlite3_file* f, sqlite3_int64 size)
{
    return forward(f, &sqlite3_io_methods::xTruncate, size);
}
int fileSync(sqlite3_file* f, int flags)
{
    return forward(f, &sqlite3_io_methods::xSync, flags);
}
int fileSize(sqlite3_file* f, sqlite3_int64* size)
{
    return forward(f, &sqlite3_io_methods::xFileSize, size);
}
int fileLock(sqlite3_file* f, int level)
{
    return forward(f, &sqlite3_io_methods::xLock, level);
}
int fileUnlock(sqlite3_file* f, int level)
{
    return forward(f, &sqlite3_io_methods::xUnlock, level);
}
int fileCheckReservedLock(sqlite3_file* f, int* out)
{
    return forward(f, &sqlite3_io_methods::xCheckReservedLock, out);
}
int fileControl(sqlite3_file* f, int op, void* arg)
{
    return forward(f, &sqlite3_io_methods::xFileControl, op, arg);
}
int fileSectorSize(sqlite3_file* f)
{
    return forward(f, &sqlite3_io_methods::xSectorSize);
}
int fileDeviceCharacteristics(sqlite3_file* f)
{
    return forward(f, &sqlite3_io_methods::xDeviceCharacteristics);
}
int fileShmMap(sqlite3_file* f, int page, int pageSize, int extend, void volatile** out)
{
    return forward(f, &sqlite3_io_methods::xShmMap, page, pageSize, extend, out);
}
int fileShmLock(sqlite3_file* f, int offset, int n, int flags)
{
    return forward(f, &sqlite3_io_methods::xShmLock, offset, n, flags);
}
void fileShmBarrier(sqlite3_file* f)
{
    const Guard guard(ownerOf(f));
    inner(f)->pMethods->xShmBarrier(inner(f));
}
int fileShmUnmap(sqlite3_file* f, int deleteFlag)
{
    return forward(f, &sqlite3_io_methods::xShmUnmap, deleteFlag);
}
int fileFetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out)
{
    return forward(f, &sqlite3_io_methods::xFetch, offset, amount, out);
}
int fileUnfetch(sqlite3_file* f, sqlite3_int64 offset, void* pointer)
{
    return forward(f, &sqlite3_io_methods::xUnfetch, offset, pointer);
}

/// The methods of each version, so that SQLite calls no method the default
/// VFS's file lacks.
const sqlite3_io_methods kMethods[3] = {
    {1, fileClose, fileRead, fileWrite, fileTruncate, fileSync, fileSize, fileLock, fileUnlock, fileCheckReservedLock,
     fileControl, fileSectorSize, fileDeviceCharacteristics, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {2, fileClose, fileRead, fileWrite, fileTruncate, fileSync, fileSize, fileLock, fileUnlock, fileCheckReservedLock,
     fileControl, fileSectorSize, fileDeviceCharacteristics, fileShmMap, fileShmLock, fileShmBarrier, fileShmUnmap,
     nullptr, nullptr},
    {3, fileClose, fileRead, fileWrite, fileTruncate, fileSync, fileSize, fileLock, fileUnlock, fileCheckReservedLock,
     fileControl, fileSectorSize, fileDeviceCharacteristics, fileShmMap, fileShmLock, fileShmBarrier, fileShmUnmap,
     fileFetch, fileUnfetch},
};

// --- The VFS ---------------------------------------------------------------------

int vfsOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags)
{
    auto* store = reinterpret_cast<StoreFile*>(file);
    store->base.pMethods = nullptr;
    store->owner = kUnguarded;
    const int temporary =
        SQLITE_OPEN_TEMP_DB | SQLITE_OPEN_TEMP_JOURNAL | SQLITE_OPEN_SUBJOURNAL | SQLITE_OPEN_TRANSIENT_DB;
    if (name != nullptr && (flags & temporary) == 0) {
        store->owner = folderOwner(name);
        if (store->owner == kUnguarded)
            return SQLITE_CANTOPEN;
        // The database itself only to read; its journal, log and shared
        // memory are the writer's, which the reader opens as SQLite's
        // locking with the writer needs.
        if (flags & SQLITE_OPEN_MAIN_DB)
            flags = (flags & ~(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) | SQLITE_OPEN_READONLY;
    }
    sqlite3_file* real = inner(file);
    real->pMethods = nullptr;
    int rc;
    {
        const Guard guard(store->owner);
        rc = g_default->xOpen(g_default, name, real, flags, outFlags);
    }
    if (real->pMethods != nullptr) {
        const int version = real->pMethods->iVersion < 1   ? 1
                            : real->pMethods->iVersion > 3 ? 3
                                                           : real->pMethods->iVersion;
        store->base.pMethods = &kMethods[version - 1];
    }
    return rc;
}

int vfsDelete(sqlite3_vfs*, const char* name, int)
{
    // A reader removes nothing of the writer's (SQLite asks so for a log
    // beside an empty database).
    refuse(name, "is not removed: another user's file is only read");
    return SQLITE_IOERR_DELETE;
}

int vfsAccess(sqlite3_vfs*, const char* name, int flags, int* out)
{
    const Guard guard(kOpensNothing);
    return g_default->xAccess(g_default, name, flags, out);
}

// The default VFS resolves links in the name, and so would open what a link
// at the database's name leads to, by that file's own name.
int vfsFullPathname(sqlite3_vfs*, const char* name, int size, char* out)
{
    std::string full;
    if (name[0] == '/') {
        full = name;
    } else {
        char cwd[4096];
        if (::getcwd(cwd, sizeof cwd) == nullptr)
            return SQLITE_CANTOPEN;
        full = std::string(cwd) + '/' + name;
    }
    if (full.size() + 1 > size_t(size))
        return SQLITE_CANTOPEN;
    std::memcpy(out, full.c_str(), full.size() + 1);
    return SQLITE_OK;
}

void* vfsDlOpen(sqlite3_vfs*, const char* file)
{
    return g_default->xDlOpen(g_default, file);
}
void vfsDlError(sqlite3_vfs*, int size, char* out)
{
    g_default->xDlError(g_default, size, out);
}
void (*vfsDlSym(sqlite3_vfs*, void* handle, const char* symbol))(void)
{
    return g_default->xDlSym(g_default, handle, symbol);
}
void vfsDlClose(sqlite3_vfs*, void* handle)
{
    g_default->xDlClose(g_default, handle);
}
int vfsRandomness(sqlite3_vfs*, int size, char* out)
{
    return g_default->xRandomness(g_default, size, out);
}
int vfsSleep(sqlite3_vfs*, int microseconds)
{
    return g_default->xSleep(g_default, microseconds);
}
int vfsCurrentTime(sqlite3_vfs*, double* out)
{
    return g_default->xCurrentTime(g_default, out);
}
int vfsGetLastError(sqlite3_vfs*, int size, char* out)
{
    return g_default->xGetLastError(g_default, size, out);
}
int vfsCurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out)
{
    return g_default->xCurrentTimeInt64(g_default, out);
}

/// What another copy of this code in the process (in a library that links
/// its own) finds in the registered VFS: the refusals are kept by the copy
/// whose VFS SQLite calls.
struct Shared
{
    std::string (*takeRefusal)();
};

std::string takeOwnRefusal()
{
    std::string refusal;
    refusal.swap(t_refusal);
    return refusal;
}

const Shared kShared = {takeOwnRefusal};
sqlite3_vfs g_vfs;

} // namespace

bool KDbStoreVfs::install()
{
    sqlite3_mutex* mutex = sqlite3_mutex_alloc(SQLITE_MUTEX_STATIC_APP1);
    sqlite3_mutex_enter(mutex);
    bool done = sqlite3_vfs_find(kName) != nullptr;
    sqlite3_vfs* unix = done ? nullptr : sqlite3_vfs_find("unix");
    if (unix != nullptr && unix->iVersion >= 3) {
        g_default = unix;
        g_open = reinterpret_cast<OpenCall>(unix->xGetSystemCall(unix, "open"));
        g_stat = reinterpret_cast<StatCall>(unix->xGetSystemCall(unix, "stat"));
        if (g_open != nullptr && g_stat != nullptr &&
            unix->xSetSystemCall(unix, "open", reinterpret_cast<sqlite3_syscall_ptr>(storeOpen)) == SQLITE_OK &&
            unix->xSetSystemCall(unix, "stat", reinterpret_cast<sqlite3_syscall_ptr>(storeStat)) == SQLITE_OK) {
            g_vfs.iVersion = 2;
            g_vfs.szOsFile = int(kInnerOffset) + unix->szOsFile;
            g_vfs.mxPathname = unix->mxPathname;
            g_vfs.zName = kName;
            g_vfs.pAppData = const_cast<Shared*>(&kShared);
            g_vfs.xOpen = vfsOpen;
            g_vfs.xDelete = vfsDelete;
            g_vfs.xAccess = vfsAccess;
            g_vfs.xFullPathname = vfsFullPathname;
            g_vfs.xDlOpen = vfsDlOpen;
            g_vfs.xDlError = vfsDlError;
            g_vfs.xDlSym = vfsDlSym;
            g_vfs.xDlClose = vfsDlClose;
            g_vfs.xRandomness = vfsRandomness;
            g_vfs.xSleep = vfsSleep;
            g_vfs.xCurrentTime = vfsCurrentTime;
            g_vfs.xGetLastError = vfsGetLastError;
            g_vfs.xCurrentTimeInt64 = vfsCurrentTimeInt64;
            done = sqlite3_vfs_register(&g_vfs, 0) == SQLITE_OK;
        }
    }
    sqlite3_mutex_leave(mutex);
    return done;
}

bool KDbStoreVfs::isInstalled()
{
    return sqlite3_vfs_find(kName) != nullptr;
}

const char* KDbStoreVfs::name()
{
    return kName;
}

QString KDbStoreVfs::takeRefusal()
{
    const sqlite3_vfs* vfs = sqlite3_vfs_find(kName);
    if (vfs == nullptr)
        return QString();
    return QString::fromStdString(static_cast<const Shared*>(vfs->pAppData)->takeRefusal());
}
