#ifndef KFILEUTILS_H
#define KFILEUTILS_H

#include "KDebug.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <limits>
#include <vector>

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
    /// Replaces the content of the file at `fileName` in one step, so that
    /// readers see the old content or the new: written into
    /// `<file><temporarySuffix>` beside it (made anew: whatever stood at that
    /// name is removed, never written through), which is given the old
    /// file's owner, group and mode before its first byte (for a new file:
    /// the creator's, 0666 less the umask), synced, and renamed over it. A
    /// symbolic link at the name stays, and so does every link it leads
    /// through (a relative target taken from its own link's folder): the file
    /// at the end of the chain is replaced, its temporary file beside it. A
    /// chain that loops or goes through more links than the system follows
    /// (errno ELOOP), or whose last link points at nothing (ENOENT), is
    /// refused: no file is made where only a link names it. An owner or
    /// group the process may not give (a process other than root, another
    /// user's file) is said at WARNING on `log`; the content is written all
    /// the same. False on failure, with `failure` naming the step, the path
    /// and the system's text, and errno set; nothing is left at the
    /// temporary name then and the file is as it was.
    static bool replaceFileContent(const QString& fileName, const QByteArray& content, const char* temporarySuffix,
                                   unsigned int newFileMode, KDebug::StreamId log, QString* failure);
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

    // --- Names in folders that other users can write ---------------------------------
    // An installation's tmp/, tmp/stats, var/log, var/url_scope and var/calltrace
    // are shared with the web server's group: whatever stands at a name there
    // may have been put there by someone else. Nothing here follows a link,
    // blocks on a FIFO or trusts a directory it did not make.

    /// What a process keeps at a name of its own. A ConfiguredSocket is a
    /// socket at a path that the configuration names.
    enum SharedNameKind { OwnFile, OwnSocket, ConfiguredSocket, OwnDirectory };
    /// ensureOwnDirectory's mode that keeps a directory's own mode (0700 for a new one).
    static constexpr unsigned int KeepMode = unsigned(-1);

    /// Declares that this process is a daemon: the names it uses in the
    /// shared folders (its logs, its semaphores' key files) are its own, and
    /// anything else found at them is a leftover to replace. Other processes
    /// (the web server's) share such names with their peers and keep them.
    static void claimSharedNames() { s_sharedNamesClaimed = true; }
    static bool sharedNamesClaimed() { return s_sharedNamesClaimed; }

    /// Frees the name for an object of `kind` of this process's user. A
    /// leftover is removed: a link, a FIFO, a socket, a device, anything of
    /// another user, a file that has a second name, a directory with all it
    /// holds (never following a link below it). What already is of the kind
    /// and ours stays: a file with one name for OwnFile, a directory that
    /// nobody else can write for OwnDirectory; a socket, even ours, goes, so
    /// that it can be bound anew. A plain file, a directory or a device of
    /// ours at a configured socket's name, and a sticky directory of ours (a
    /// shared folder) at a directory's name, are no leftovers (a path set by
    /// mistake) and stay. False, with `problem` naming the path and what is there, when
    /// the name is not free for the kind.
    static bool clearSharedName(const QString& path, SharedNameKind kind, QString* problem);
    /// Binds the unbound Unix socket `fd` at `path` over whatever another
    /// user left there, in one step: bound at a fresh name beside the path
    /// (".<name>.<seven letters>"), the socket is moved to it (a directory
    /// there is swapped out, then removed), so that nothing can take the name
    /// between a removal and the bind. Sockets of ours that earlier binds of
    /// the path, cut short, left at such names are removed first. What
    /// clearSharedName keeps at a ConfiguredSocket's path keeps the name
    /// (false, errno EEXIST). False, with errno and `problem`, when it could
    /// not.
    static bool bindSocketOver(int fd, const QString& path, SharedNameKind kind, QString* problem);
    /// Opens this user's own plain file at the name (`flags`; with O_CREAT
    /// it is made with `mode` when missing) once clearSharedName made way:
    /// never through a link, never blocking, and only while the name still
    /// holds the file opened. -1, with errno and `problem`, when it could not.
    static int openOwnFile(const QString& path, int flags, unsigned int mode, QString* problem);
    /// Opens a file of the shared folders for writing the way the process
    /// shares them: a daemon's own file (openOwnFile), else, in the web
    /// server's processes, a plain file whoever of them made it, never
    /// through a link and never a FIFO. -1 and errno when it could not.
    static int openSharedFile(const QString& path, int flags, unsigned int mode);
    /// Opens the plain file with one name at `path` read-only, without
    /// following a link or blocking; with `ownOnly` only one of this user or
    /// root. -1, with errno (ENOENT when nothing is there, EPERM for an
    /// object that is not such a file), otherwise.
    static int openRegularFile(const QString& path, bool ownOnly);
    /// Up to `limit` bytes of such a file; false when there is none.
    static bool readRegularFile(const QString& path, bool ownOnly, int limit, QByteArray& content);
    /// Reads exactly `size` bytes from `fd` (a read cut by a signal goes
    /// on); false at an end of file or an error before them.
    static bool readFully(int fd, char* into, size_t size);
    /// Writes all `size` bytes to `fd` (a write cut by a signal goes on);
    /// false at an error before them.
    static bool writeFully(int fd, const char* data, size_t size);
    /// The names in the open directory `fd` but "." and "..", byte for
    /// byte, read through a descriptor of its own (`fd` keeps its place);
    /// false, errno set, when they could not all be read.
    static bool namesIn(int fd, std::vector<QByteArray>* names);
    /// Makes the name a directory of this user that nobody else can write:
    /// one already so is kept and given `mode` (KeepMode: left as it is)
    /// and the group `gid` (unsigned -1: left); anything else there is
    /// removed and the directory made anew. False, with `problem`, when it
    /// could not.
    static bool ensureOwnDirectory(const QString& path, unsigned int mode, unsigned int gid, QString* problem);
    /// Removes what is at the name, a directory with all it holds, never
    /// following a link (one that cannot be emptied, nested too deep, is
    /// moved to a fresh name beside it); true when nothing is left there.
    static bool removeName(const QString& path);
    /// What is at the name without following a link, for messages: "a
    /// symbolic link", "a FIFO", "a socket", "a device", "a directory" or "a
    /// file", with "of user N" when another user's and "with N names" for a
    /// file that has more; "nothing" when the name is free.
    static QString whatIsAt(const QString& path);

private:
    static bool bRandSeenInitilized;
    static bool s_sharedNamesClaimed;
};

#endif // KFILEUTILS_H
