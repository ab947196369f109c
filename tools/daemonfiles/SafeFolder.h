#ifndef DAEMONFILES_SAFEFOLDER_H
#define DAEMONFILES_SAFEFOLDER_H

// Acting on names in folders that other users can write, by descriptors
// only: a folder is opened once, without following a link, and every name in
// it is looked at and changed relative to that descriptor, so that no rename
// between a look and an act (a swap with a link, another file, a folder)
// can redirect the act to anything but what was looked at.

#include <QtCore/QByteArray>

#include <cerrno>
#include <deque>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

namespace DaemonFiles
{
/// A descriptor, closed when it goes.
class UniqueFd
{
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : _fd(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : _fd(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    ~UniqueFd();
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return _fd; }
    bool valid() const { return _fd >= 0; }
    int release();

private:
    int _fd = -1;
};

/// Root and the installation's owner: the users whose folders a walk goes
/// through and whose links it follows.
struct Trusted
{
    uid_t owner = 0;
    bool has(uid_t uid) const { return uid == 0 || uid == owner; }
};

/// The system's text for `error`.
QByteArray systemError(int error = errno);

/// Whether two statuses are of one file: device, inode and type.
bool sameFile(const struct stat& a, const struct stat& b);

/// Whether a folder of that status keeps its names as they are for all but
/// trusted users: a trusted user's that nobody else may write, or sticky
/// (where nobody renames or removes what is not theirs).
bool keepsItsNames(const struct stat& folder, const Trusted& trusted);

/// "<a>/<b>", or "/<b>" for the root folder's empty path.
QByteArray joined(const QByteArray& folder, const QByteArray& name);

/// Eight random letters and digits, for fresh names.
QByteArray randomLetters(int count = 8);

class Folder
{
public:
    enum Outcome { Opened, Missing, Refused };

    Folder() = default;
    Folder(Folder&&) = default;
    Folder& operator=(Folder&&) = default;

    /// Opens the directory at the absolute `path`, one name at a time from
    /// "/": every folder it goes through keeps its names (keepsItsNames), a
    /// link is followed only when it is a trusted user's, and no name is
    /// opened through a link. The last folder may be anyone's. Missing when
    /// a name of the path does not exist; Refused otherwise, with `problem`
    /// saying why (the name and what is wrong with it).
    static Outcome open(const QByteArray& path, const Trusted& trusted, Folder* folder, QByteArray* problem);
    /// The directory `name` in this one, not through a link.
    Outcome child(const QByteArray& name, Folder* folder, QByteArray* problem) const;

    bool isOpen() const { return _fd.valid(); }
    int fd() const { return _fd.get(); }
    /// The folder's path, each name as it was walked (no link in it).
    const QByteArray& path() const { return _path; }
    QByteArray pathOf(const QByteArray& name) const { return joined(_path, name); }
    const struct stat& status() const { return _status; }

    /// What is at `name`, not following a link; false (errno set) when
    /// nothing is.
    bool look(const QByteArray& name, struct stat* status) const;
    /// An O_PATH descriptor of what is at `name`, not through a link, and
    /// its status; invalid (errno set) when nothing is there.
    UniqueFd pin(const QByteArray& name, struct stat* status) const;
    /// Every name in the folder but "." and "..", in one read of it; false
    /// (errno set) when it cannot be read.
    bool names(std::vector<QByteArray>* names) const;
    /// Makes a folder of this process's user, mode 0700, at a fresh name
    /// "<prefix><`letters` random letters>" and opens it; false (errno set)
    /// when it could not.
    bool makeFolder(const QByteArray& prefix, Folder* made, QByteArray* name, int letters = 8) const;
    /// Makes the folder `name`, mode 0700, or opens the one there when it is
    /// a directory (not a link) of this process's user with mode 0700; false
    /// (errno set) otherwise.
    bool makeFolderNamed(const QByteArray& name, Folder* made) const;
    /// Renames `name` to `to` in `into`, never over anything there.
    bool moveTo(const QByteArray& name, const Folder& into, const QByteArray& to) const;
    /// Swaps what the two names hold, in one step.
    bool exchange(const QByteArray& a, const QByteArray& b) const;

private:
    static Outcome finish(UniqueFd pathFd, const QByteArray& path, Folder* folder, QByteArray* problem);
    /// Opens the folder `name`, which must be this process's user's with mode 0700.
    bool openOwn(const QByteArray& name, Folder* made) const;

    UniqueFd _fd;
    QByteArray _path;
    struct stat _status = {};
};

/// A descriptor open for changing the very file that the O_PATH descriptor
/// `pinned` refers to, whose status was `seen`: opened anew through
/// /proc/self/fd (read-only, never blocking, no terminal), and checked to be
/// that file still. Only for a plain file or a directory; invalid (errno
/// set) otherwise.
UniqueFd reopen(int pinned, const struct stat& seen);
/// Gives the open file `fd` to uid:gid and then mode `mode`, in that order,
/// with no access list (nor a folder's default one) left; false (errno set)
/// when a step failed.
bool give(int fd, uid_t uid, gid_t gid, mode_t mode);

/// A folder only root can reach, made in a folder that others can write
/// when the first name there is to be removed: what is to go is moved into
/// it first, looked at again there, where nobody else can change it, and
/// removed by descriptors. It removes itself when it goes, once empty.
class Room
{
public:
    explicit Room(const Folder& folder) : _folder(folder) {}
    ~Room();
    Room(const Room&) = delete;
    Room& operator=(const Room&) = delete;

    /// Moves `name` of the folder into the room, as `inRoom`; false when
    /// nothing was there (errno ENOENT) or it could not (errno).
    bool take(const QByteArray& name, QByteArray* inRoom);
    /// Moves it back to `name`, never over anything there.
    bool putBack(const QByteArray& inRoom, const QByteArray& name);
    /// The room's folder (open once take() succeeded).
    const Folder& folder() const { return _room; }
    /// Removes `inRoom`, a directory with all it holds, never following a
    /// link and holding a bounded number of descriptors (a directory nested
    /// deeper is moved up into the room first); false when something there
    /// could not be removed (a process of another user kept filling it).
    bool remove(const QByteArray& inRoom);

private:
    bool open();

    const Folder& _folder;
    Folder _room;
    QByteArray _name;
};
} // namespace DaemonFiles

#endif // DAEMONFILES_SAFEFOLDER_H
