#ifndef KFILESYSTEMIMPL_H
#define KFILESYSTEMIMPL_H

#include <QtCore/QByteArray>

#include <cstddef>

/// Directory paths and whole-file reads and writes for the disk storage.
/// Nothing throws or logs: failures are the return values, errno as the
/// failing call left it.
class KFileSystemImpl
{
public:
    KFileSystemImpl() = default;
    virtual ~KFileSystemImpl() = default;

    /// Whether the process may read and write `path`.
    bool checkAccess(const char* path) const;
    /// Creates one directory with mode 0774 (the umask applies).
    bool createDir(const char* path) const;
    /// `base` followed by the components of `relative`, each created when
    /// missing; null when `base` does not exist or a directory cannot be made.
    QByteArray makePath(const QByteArray& base, const QByteArray& relative) const;
    /// The whole file in a malloc'ed buffer (the caller frees it) and its
    /// size; null with size 0 on failure and for an empty file.
    char* readFromFile(const char* fileName, size_t* size) const;
    /// Exactly `length` bytes, retrying up to 100 interruptions in a row;
    /// the length on success, 0 on failure (and for a length of 0).
    size_t fullRead(int fd, char* buffer, size_t length) const;
    size_t fullWrite(int fd, const char* buffer, size_t length) const;

    /// The largest length the whole-descriptor operations take.
    static constexpr size_t MaxLength = 0x7fffffff;
};

#endif // KFILESYSTEMIMPL_H
