#include "SafeFolder.h"

#include "KFileUtils.h"

#include <QtCore/QRandomGenerator>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace DaemonFiles
{
namespace
{
/// How many symbolic links a walk follows, as the kernel does.
const int MaxLinks = 40;
/// How deep a removal descends before it moves what lies deeper up into the
/// room: each level holds a descriptor.
const int RemovalDepth = 32;
/// How many names one removal looks at, at most: a process of another user
/// that holds a folder moved into the room (its working directory) can keep
/// filling it.
const int RemovalBudget = 500000;

void splitInto(const QByteArray& path, std::deque<QByteArray>* pending, bool atFront)
{
    std::vector<QByteArray> parts;
    for (const QByteArray& part : path.split('/'))
        if (!part.isEmpty() && part != ".")
            parts.push_back(part);
    if (atFront)
        pending->insert(pending->begin(), parts.begin(), parts.end());
    else
        pending->insert(pending->end(), parts.begin(), parts.end());
}

bool readLink(int folder, const QByteArray& name, off_t size, QByteArray* target)
{
    QByteArray buffer(int(size > 0 && size < 65536 ? size + 1 : 4096), '\0');
    const ssize_t length = ::readlinkat(folder, name.constData(), buffer.data(), size_t(buffer.size()));
    if (length < 0 || length >= buffer.size())
        return false;
    *target = buffer.left(int(length));
    return true;
}

} // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept
{
    if (this != &other) {
        if (_fd >= 0)
            ::close(_fd);
        _fd = other.release();
    }
    return *this;
}

UniqueFd::~UniqueFd()
{
    if (_fd >= 0)
        ::close(_fd);
}

int UniqueFd::release()
{
    const int fd = _fd;
    _fd = -1;
    return fd;
}

QByteArray systemError(int error)
{
    return QByteArray(std::strerror(error));
}

bool sameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && (a.st_mode & S_IFMT) == (b.st_mode & S_IFMT);
}

bool keepsItsNames(const struct stat& folder, const Trusted& trusted)
{
    return S_ISDIR(folder.st_mode) && trusted.has(folder.st_uid) &&
           ((folder.st_mode & 0022) == 0 || (folder.st_mode & S_ISVTX) != 0);
}

QByteArray joined(const QByteArray& folder, const QByteArray& name)
{
    if (folder == "/")
        return '/' + name;
    return folder + '/' + name;
}

QByteArray randomLetters(int count)
{
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    QByteArray text;
    for (int i = 0; i < count; ++i)
        text += letters[QRandomGenerator::system()->bounded(int(sizeof letters) - 1)];
    return text;
}

Folder::Outcome Folder::open(const QByteArray& path, const Trusted& trusted, Folder* folder, QByteArray* problem)
{
    if (!path.startsWith('/')) {
        *problem = path + " is not an absolute path";
        return Refused;
    }
    std::deque<QByteArray> pending;
    splitInto(path, &pending, false);
    UniqueFd current(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat currentStatus;
    if (!current.valid() || ::fstat(current.get(), &currentStatus) != 0) {
        *problem = "/: " + systemError(errno);
        return Refused;
    }
    QByteArray walked = "/";
    int links = 0;
    while (!pending.empty()) {
        const QByteArray name = pending.front();
        pending.pop_front();
        // Whatever is looked up in a folder that others may change could be
        // swapped for something else after the look.
        if (!keepsItsNames(currentStatus, trusted)) {
            *problem = walked + " may be changed by users other than root and the installation's owner";
            return Refused;
        }
        if (name == "..") {
            UniqueFd up(::openat(current.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
            if (!up.valid() || ::fstat(up.get(), &currentStatus) != 0) {
                *problem = walked + "/..: " + systemError(errno);
                return Refused;
            }
            current = std::move(up);
            walked = walked.left(walked.lastIndexOf('/'));
            if (walked.isEmpty())
                walked = "/";
            continue;
        }
        const QByteArray here = joined(walked, name);
        struct stat status;
        if (::fstatat(current.get(), name.constData(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            *problem = errno == ENOENT ? here + " does not exist" : here + ": " + systemError(errno);
            return errno == ENOENT ? Missing : Refused;
        }
        if (S_ISLNK(status.st_mode)) {
            QByteArray target;
            if (!trusted.has(status.st_uid)) {
                *problem = here + " is a symbolic link of uid " + QByteArray::number(status.st_uid);
                return Refused;
            }
            if (++links > MaxLinks || !readLink(current.get(), name, status.st_size, &target)) {
                *problem = here + ": " + (links > MaxLinks ? QByteArray("too many symbolic links") : systemError(errno));
                return Refused;
            }
            if (target.startsWith('/')) {
                current = UniqueFd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
                if (!current.valid() || ::fstat(current.get(), &currentStatus) != 0) {
                    *problem = "/: " + systemError(errno);
                    return Refused;
                }
                walked = "/";
            }
            splitInto(target, &pending, true);
            continue;
        }
        if (!S_ISDIR(status.st_mode)) {
            *problem = here + " is not a directory";
            return Refused;
        }
        UniqueFd next(::openat(current.get(), name.constData(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat nextStatus;
        if (!next.valid() || ::fstat(next.get(), &nextStatus) != 0) {
            *problem = here + ": " + systemError(errno);
            return Refused;
        }
        if (!sameFile(status, nextStatus)) {
            *problem = here + " changed while it was looked at";
            return Refused;
        }
        current = std::move(next);
        currentStatus = nextStatus;
        walked = here;
    }
    return finish(std::move(current), walked, folder, problem);
}

Folder::Outcome Folder::finish(UniqueFd pathFd, const QByteArray& path, Folder* folder, QByteArray* problem)
{
    struct stat pinned;
    UniqueFd fd(::openat(pathFd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid() || ::fstat(pathFd.get(), &pinned) != 0 || ::fstat(fd.get(), &folder->_status) != 0) {
        *problem = path + ": " + systemError(errno);
        return Refused;
    }
    if (!sameFile(pinned, folder->_status)) {
        *problem = path + " changed while it was looked at";
        return Refused;
    }
    folder->_fd = std::move(fd);
    folder->_path = path;
    return Opened;
}

Folder::Outcome Folder::child(const QByteArray& name, Folder* folder, QByteArray* problem) const
{
    UniqueFd pinned(::openat(_fd.get(), name.constData(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!pinned.valid()) {
        const int error = errno;
        if (error == ENOENT) {
            *problem = pathOf(name) + " does not exist";
            return Missing;
        }
        *problem = pathOf(name) + (error == ENOTDIR || error == ELOOP ? QByteArray(" is not a directory")
                                                                      : ": " + systemError(error));
        return Refused;
    }
    return finish(std::move(pinned), pathOf(name), folder, problem);
}

bool Folder::look(const QByteArray& name, struct stat* status) const
{
    return ::fstatat(_fd.get(), name.constData(), status, AT_SYMLINK_NOFOLLOW) == 0;
}

UniqueFd Folder::pin(const QByteArray& name, struct stat* status) const
{
    UniqueFd pinned(::openat(_fd.get(), name.constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (pinned.valid() && ::fstat(pinned.get(), status) != 0)
        return UniqueFd();
    return pinned;
}

bool Folder::names(std::vector<QByteArray>* names) const
{
    return KFileUtils::namesIn(_fd.get(), names);
}

bool Folder::makeFolder(const QByteArray& prefix, Folder* made, QByteArray* name, int letters) const
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        const QByteArray fresh = prefix + randomLetters(letters);
        if (::mkdirat(_fd.get(), fresh.constData(), 0700) == 0) {
            *name = fresh;
            return openOwn(fresh, made);
        }
        if (errno != EEXIST)
            return false;
    }
    errno = EEXIST;
    return false;
}

bool Folder::makeFolderNamed(const QByteArray& name, Folder* made) const
{
    if (::mkdirat(_fd.get(), name.constData(), 0700) != 0 && errno != EEXIST)
        return false;
    return openOwn(name, made);
}

bool Folder::openOwn(const QByteArray& name, Folder* made) const
{
    QByteArray problem;
    if (child(name, made, &problem) != Opened)
        return false;
    if (made->status().st_uid != ::geteuid() || (made->status().st_mode & 07777) != 0700) {
        errno = EPERM;
        return false;
    }
    return true;
}

bool Folder::moveTo(const QByteArray& name, const Folder& into, const QByteArray& to) const
{
    return ::renameat2(_fd.get(), name.constData(), into.fd(), to.constData(), RENAME_NOREPLACE) == 0;
}

bool Folder::exchange(const QByteArray& a, const QByteArray& b) const
{
    return ::renameat2(_fd.get(), a.constData(), _fd.get(), b.constData(), RENAME_EXCHANGE) == 0;
}

UniqueFd reopen(int pinned, const struct stat& seen)
{
    if (!S_ISREG(seen.st_mode) && !S_ISDIR(seen.st_mode)) {
        errno = EINVAL;
        return UniqueFd();
    }
    char proc[48];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", pinned);
    const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (S_ISDIR(seen.st_mode) ? O_DIRECTORY : 0);
    UniqueFd fd(::open(proc, flags));
    struct stat now;
    if (!fd.valid() || ::fstat(fd.get(), &now) != 0)
        return UniqueFd();
    if (!sameFile(now, seen)) {
        errno = ESTALE;
        return UniqueFd();
    }
    return fd;
}

bool give(int fd, uid_t uid, gid_t gid, mode_t mode)
{
    // The mode alone says who may: an access list its last owner set (on a
    // folder, the default one that whatever is made in it inherits) would
    // grant that owner more than the mode shows.
    for (const char* list : {"system.posix_acl_access", "system.posix_acl_default"})
        if (::fremovexattr(fd, list) != 0 && errno != ENODATA && errno != ENOTSUP)
            return false;
    return ::fchown(fd, uid, gid) == 0 && ::fchmod(fd, mode) == 0;
}

Room::~Room()
{
    struct stat now;
    if (_room.isOpen() && _folder.look(_name, &now) && sameFile(now, _room.status()))
        ::unlinkat(_folder.fd(), _name.constData(), AT_REMOVEDIR);
}

bool Room::open()
{
    return _room.isOpen() || _folder.makeFolder(".daemonfiles-", &_room, &_name);
}

bool Room::take(const QByteArray& name, QByteArray* inRoom)
{
    if (!open())
        return false;
    *inRoom = randomLetters(12);
    return _folder.moveTo(name, _room, *inRoom);
}

bool Room::putBack(const QByteArray& inRoom, const QByteArray& name)
{
    return _room.moveTo(inRoom, _folder, name);
}

namespace
{
/// Removes `name` of folder `parent` (`depth` levels below the room), a
/// directory with all it holds; one deeper than RemovalDepth is moved up
/// into the room and queued in `later`.
bool removeAt(int parent, const QByteArray& name, const Folder& room, int depth, std::deque<QByteArray>* later,
              int* budget)
{
    if (--*budget < 0)
        return false;
    struct stat status;
    if (::fstatat(parent, name.constData(), &status, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT;
    if (!S_ISDIR(status.st_mode))
        return ::unlinkat(parent, name.constData(), 0) == 0 || errno == ENOENT;
    if (depth >= RemovalDepth) {
        const QByteArray up = randomLetters(12);
        if (::renameat2(parent, name.constData(), room.fd(), up.constData(), RENAME_NOREPLACE) != 0)
            return errno == ENOENT;
        later->push_back(up);
        return true;
    }
    UniqueFd dir(::openat(parent, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid())
        return errno == ENOENT;
    // A few passes: whoever holds the folder open may have added to it.
    for (int pass = 0; pass < 3; ++pass) {
        std::vector<QByteArray> names;
        if (!KFileUtils::namesIn(dir.get(), &names))
            return false;
        for (const QByteArray& inside : names)
            if (!removeAt(dir.get(), inside, room, depth + 1, later, budget))
                return false;
        if (::unlinkat(parent, name.constData(), AT_REMOVEDIR) == 0 || errno == ENOENT)
            return true;
        if (errno != ENOTEMPTY && errno != EEXIST)
            return false;
    }
    return false;
}
} // namespace

bool Room::remove(const QByteArray& inRoom)
{
    if (!_room.isOpen())
        return false;
    std::deque<QByteArray> later{inRoom};
    int budget = RemovalBudget;
    bool removed = true;
    while (!later.empty()) {
        const QByteArray name = later.front();
        later.pop_front();
        removed = removeAt(_room.fd(), name, _room, 0, &later, &budget) && removed;
        if (budget < 0)
            return false;
    }
    return removed;
}
} // namespace DaemonFiles
