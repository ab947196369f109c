#ifndef KFILEUTILS_H
#define KFILEUTILS_H

#include "KDebug.h"

#include <QtCore/QString>

#include <limits>

/// Small file operations; new files are built under tmpFileName and moved
/// into place with renameFile so that no reader sees a half-built file.
class KFileUtils
{
public:
    /// The file name followed by the process id, the thread id and a random
    /// number: a name in the same directory, so a rename stays on one file
    /// system. Nothing checks that the name is free.
    static QString tmpFileName(const QString& fileName);
    /// Replaces dst in one step; throws KException on failure.
    static void renameFile(const QString& src, const QString& dst);
    /// Changes user and group, following links; failures are ignored.
    static void setFileOwner(const QString& fileName, unsigned int uid, unsigned int gid);
    /// Creates an empty file with exactly `mode` (whatever the umask) and the
    /// group `gid` (unsigned -1: the creator's) unless something is at the
    /// path already; never through a symbolic link. For files that others
    /// open later with their own library (a database file), so that it never
    /// comes to them with that library's default mode. False, errno set,
    /// when it could not; a file already there is true and left alone.
    static bool createFileIfMissing(const QString& fileName, unsigned int mode, unsigned int gid);
    /// Takes the others' access off the plain file at the path (never through
    /// a link; the owner and the group keep theirs): for a file that an older
    /// installation left readable by everyone. Nothing at the path is fine.
    static void withdrawOthersAccess(const QString& fileName);
    /// Gives the open file `fd` the group `gid` (unsigned -1: leaves it) and
    /// then exactly `mode`, whatever the umask: in this order, so that the
    /// file is never open to a group it was not meant for. False, errno set,
    /// when either step failed.
    static bool setGroupAndMode(int fd, unsigned int gid, unsigned int mode);
    /// What modificationTime gives when nothing is at the path.
    static constexpr qint64 NoFile = std::numeric_limits<qint64>::min();
    /// The modification time (ns since the epoch, links followed) of the
    /// file at `encodedPath` (in the file system's encoding), NoFile when
    /// there is none. One status call: made for files checked at every request.
    static qint64 modificationTime(const char* encodedPath);
    /// True for any kind of file, directories included; a dangling link is missing.
    static bool exists(const QString& filename);
    /// Reads the whole file (UTF-8, up to a NUL byte); false and an ERROR
    /// line when it cannot be opened, leaving o_fileContent unchanged.
    static bool readFile(const QString& fileName, QString& o_fileContent, const KDebug::StreamId& log);

private:
    static bool bRandSeenInitilized;
};

#endif // KFILEUTILS_H
