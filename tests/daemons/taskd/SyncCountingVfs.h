/*
 * Puts a counting layer between SQLite and its default file system. The constructor copies the
 * default's table, replaces xOpen and registers the copy as the new default; each file opened
 * through it gets a File record that leads to the real file and a method table that forwards the
 * calls. Only the sync call does more: it counts, and can fail, for files whose name matched at
 * opening. The callbacks reach the object through one static pointer, so one may exist at a time,
 * and it must outlive the connections opened through it.
 */
#ifndef SYNCCOUNTINGVFS_H
#define SYNCCOUNTINGVFS_H

// An SQLite file system that counts the syncs asked of the files whose name
// holds a given text (or, made with `wholeEnd`, ends with it: the database
// file without its log), and passes every call to the default one. Registered
// as the default while it lives: connections opened meanwhile (Qt's driver
// uses the same library) go through it. With `failSyncs(true)` a counted
// file's sync fails as a disk's would.
#include <sqlite3.h>

#include <atomic>
#include <string>

class SyncCountingVfs
{
public:
    explicit SyncCountingVfs(const char* nameFragment, bool wholeEnd = false)
        : _fragment(nameFragment), _wholeEnd(wholeEnd)
    {
        // Null asks for the current default, which the destructor makes the default again.
        _base = sqlite3_vfs_find(nullptr);
        // Set before the registration, since open() reads it for the first file.
        instance() = this;
        // The copy keeps the default's other entries, such as deleting files or checking access,
        // so these need no wrappers.
        _vfs = *_base;
        _vfs.zName = "sync_counting";
        // SQLite allocates this many bytes per file: the wrapper first, then room for the default
        // file system's own record.
        _vfs.szOsFile = int(sizeof(File)) + _base->szOsFile;
        _vfs.pAppData = nullptr;
        _vfs.xOpen = &SyncCountingVfs::open;
        _vfs.pNext = nullptr;
        sqlite3_vfs_register(&_vfs, 1);
    }
    // The order hands the default back: this entry leaves the list, then the old one is registered
    // as default again.
    ~SyncCountingVfs()
    {
        sqlite3_vfs_unregister(&_vfs);
        sqlite3_vfs_register(_base, 1);
        instance() = nullptr;
    }
    int syncs() const { return _syncs; }
    void failSyncs(bool fail) { _failSyncs = fail; }

private:
    // base must stay the first member, because SQLite holds a pointer to it that is cast back to
    // File.
    struct File
    {
        sqlite3_file base;
        sqlite3_file* real;
        bool counted;
    };
    static SyncCountingVfs*& instance()
    {
        static SyncCountingVfs* current = nullptr;
        return current;
    }
    static sqlite3_file* real(sqlite3_file* file) { return reinterpret_cast<File*>(file)->real; }

    static int open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags)
    {
        SyncCountingVfs* self = instance();
        File* wrapped = reinterpret_cast<File*>(file);
        // The real record starts right behind the wrapper, in the extra space asked for through
        // szOsFile.
        wrapped->real = reinterpret_cast<sqlite3_file*>(wrapped + 1);
        // SQLite passes a null name for temporary files; the empty text then matches no fragment
        // that has any characters.
        const std::string text = name ? name : "";
        // With _wholeEnd the last match must reach the end of the name: "jobqueue.db" counts for a
        // path ending in it but not for "jobqueue.db-wal", where four characters follow. Without
        // it both count.
        const size_t at = self->_wholeEnd ? text.rfind(self->_fragment) : text.find(self->_fragment);
        wrapped->counted =
            at != std::string::npos && (!self->_wholeEnd || at + self->_fragment.size() == text.size());
        // The default gets its own table as the first argument, not the copy.
        const int rc = self->_base->xOpen(self->_base, name, wrapped->real, flags, outFlags);
        // A failed open leaves no methods: SQLite then calls no close.
        wrapped->base.pMethods = rc == SQLITE_OK && wrapped->real->pMethods ? &methods() : nullptr;
        return rc;
    }

    static const sqlite3_io_methods& methods()
    {
        // The entries follow the field order of sqlite3_io_methods. Version 3 announces the shared
        // memory and fetch calls too, so the default file system's files must provide them. The
        // lambdas capture nothing, as they have to become plain function pointers.
        static const sqlite3_io_methods table = {
            3,
            [](sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); },
            [](sqlite3_file* f, void* b, int n, sqlite3_int64 o) { return real(f)->pMethods->xRead(real(f), b, n, o); },
            [](sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
                return real(f)->pMethods->xWrite(real(f), b, n, o);
            },
            [](sqlite3_file* f, sqlite3_int64 s) { return real(f)->pMethods->xTruncate(real(f), s); },
            [](sqlite3_file* f, int flags) {
                if (reinterpret_cast<File*>(f)->counted) {
                    // Counted before the failure is decided, so a failed sync is included in
                    // syncs() although it never reaches the real file.
                    ++instance()->_syncs;
                    if (instance()->_failSyncs)
                        return SQLITE_IOERR_FSYNC;
                }
                return real(f)->pMethods->xSync(real(f), flags);
            },
            [](sqlite3_file* f, sqlite3_int64* s) { return real(f)->pMethods->xFileSize(real(f), s); },
            [](sqlite3_file* f, int l) { return real(f)->pMethods->xLock(real(f), l); },
            [](sqlite3_file* f, int l) { return real(f)->pMethods->xUnlock(real(f), l); },
            [](sqlite3_file* f, int* r) { return real(f)->pMethods->xCheckReservedLock(real(f), r); },
            [](sqlite3_file* f, int op, void* a) { return real(f)->pMethods->xFileControl(real(f), op, a); },
            [](sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); },
            [](sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); },
            [](sqlite3_file* f, int p, int s, int e, void volatile** m) {
                return real(f)->pMethods->xShmMap(real(f), p, s, e, m);
            },
            [](sqlite3_file* f, int o, int n, int fl) { return real(f)->pMethods->xShmLock(real(f), o, n, fl); },
            [](sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); },
            [](sqlite3_file* f, int d) { return real(f)->pMethods->xShmUnmap(real(f), d); },
            [](sqlite3_file* f, sqlite3_int64 o, int n, void** p) { return real(f)->pMethods->xFetch(real(f), o, n, p); },
            [](sqlite3_file* f, sqlite3_int64 o, void* p) { return real(f)->pMethods->xUnfetch(real(f), o, p); },
        };
        return table;
    }

    std::string _fragment;
    bool _wholeEnd;
    sqlite3_vfs* _base;
    sqlite3_vfs _vfs;
    // Atomic, like the switch below, because connections may sync on other threads than the one
    // that reads the count.
    std::atomic<int> _syncs{0};
    std::atomic<bool> _failSyncs{false};
};

#endif // SYNCCOUNTINGVFS_H
