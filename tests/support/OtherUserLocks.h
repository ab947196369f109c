#ifndef OTHERUSERLOCKS_H
#define OTHERUSERLOCKS_H

// A process of another user (uid and gid 65534, "nobody"), as code run by the
// web server on the node could be, that holds what it made or locked until
// the test lets go (OtherUserProcess); OtherUserLocks holds every lock such
// a user can take on a file: for tests of locks that only a daemon's own
// user may take. DaemonFileHolder holds a daemon's file as a daemon of a user
// of the test's choosing does. Needs root, to become that user; isPossible()
// says whether it is.
#include "ForkedChild.h"

#include <QtCore/QByteArray>
#include <QtCore/QFile>
#include <QtCore/QString>

#include <functional>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

/// A process of that user which prepares something (planting, locking) and
/// then holds it, with whatever it keeps open, until the test lets go.
class OtherUserProcess
{
public:
    static const uid_t Uid = 65534;

    static bool isPossible() { return ::geteuid() == 0; }
    /// Becomes the user, in `group` besides its own when one is given (the
    /// web server's, whose shared folders it may then enter).
    static bool become(gid_t group = gid_t(-1))
    {
        return ::setgroups(group == gid_t(-1) ? 0 : 1, &group) == 0 && ::setgid(Uid) == 0 && ::setuid(Uid) == 0;
    }

    /// Starts the process: it becomes the user and runs `prepare`, which
    /// gives what it could not do (reported on standard error) or null.
    explicit OtherUserProcess(const std::function<const char*()>& prepare)
    {
        _pid = ForkedChild::start([&]() {
            _ready.closeReadEnd();
            _release.closeWriteEnd();
            const char* failed = become() ? prepare() : "become uid 65534";
            if (failed) {
                std::fprintf(stderr, "the other user could not %s: %s\n", failed, std::strerror(errno));
                return 1;
            }
            _ready.open();
            // Held until the test lets go (or goes away), two minutes at most.
            _release.waitOpen(120000);
            return 0;
        });
        _ready.closeWriteEnd();
        _release.closeReadEnd();
        _isReady = _pid > 0 && _ready.waitOpen(30000);
    }
    ~OtherUserProcess() { release(); }
    OtherUserProcess(const OtherUserProcess&) = delete;
    OtherUserProcess& operator=(const OtherUserProcess&) = delete;

    /// True once `prepare` came through.
    bool ready() const { return _isReady; }
    /// Lets go and waits for the process: its exit code (0: it prepared and
    /// held everything, never blocked).
    int release()
    {
        if (_pid <= 0)
            return _exitCode;
        _release.open();
        _exitCode = ForkedChild::wait(_pid, 30000);
        _pid = -1;
        return _exitCode;
    }

private:
    ForkedChild::Gate _ready;
    ForkedChild::Gate _release;
    pid_t _pid = -1;
    bool _isReady = false;
    int _exitCode = -1;
};

class OtherUserLocks
{
public:
    static const uid_t Uid = OtherUserProcess::Uid;

    enum Hold {
        /// The file as it is: opened read-only (all the user may do), with an
        /// exclusive flock and a read lock on it.
        ReadOnly,
        /// A file of the user's own made at the name (which must be free),
        /// readable and writable by everyone, with an exclusive flock and a
        /// write lock on it.
        OwnFile,
        /// The same in a directory of the user's own, open to everyone, made
        /// at the file's directory name (which must be free).
        OwnDirectoryAndFile,
    };

    static bool isPossible() { return OtherUserProcess::isPossible(); }

    /// True when the user may open the file at `path` in the given mode.
    static bool canOpen(const QString& path, int flags)
    {
        const QByteArray native = QFile::encodeName(path);
        const pid_t pid = ForkedChild::start([&]() {
            if (!OtherUserProcess::become())
                return 2;
            const int fd = ::open(native.constData(), flags | O_NONBLOCK | O_CLOEXEC);
            return fd >= 0 ? 0 : 1;
        });
        return ForkedChild::wait(pid, 30000) == 0;
    }

    /// Starts the holder; held() says whether it holds everything.
    OtherUserLocks(const QString& path, Hold hold)
        : _holder([native = QFile::encodeName(path), hold]() { return holdAll(native, hold); })
    {
    }

    bool held() const { return _holder.ready(); }
    /// Lets go and waits for the holder; its exit code (0: it held all).
    int release() { return _holder.release(); }

private:
    /// What could not be done, or null.
    static const char* holdAll(const QByteArray& path, Hold hold)
    {
        if (hold == OwnDirectoryAndFile) {
            const QByteArray dir = path.left(path.lastIndexOf('/'));
            if (::mkdir(dir.constData(), 0777) != 0 || ::chmod(dir.constData(), 0777) != 0)
                return "make its directory";
        }
        const int fd = hold == ReadOnly
                           ? ::open(path.constData(), O_RDONLY | O_CLOEXEC)
                           : ::open(path.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0)
            return "open the file";
        if (hold == OwnFile && ::fchmod(fd, 0666) != 0)
            return "open its file to everyone";
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
            return "flock the file";
        struct flock lock;
        std::memset(&lock, 0, sizeof lock);
        lock.l_type = hold == ReadOnly ? F_RDLCK : F_WRLCK;
        lock.l_whence = SEEK_SET;
        if (::fcntl(fd, F_SETLK, &lock) != 0)
            return "lock the file";
        return nullptr;
    }

    OtherUserProcess _holder;
};

/// A process of a user of the test's choosing (the web server's, say) that
/// holds a daemon's pid or lock file as a daemon of that user does: its own
/// file with mode 0600, its pid in it, under a write lock of the open file
/// description; until the test lets go.
class DaemonFileHolder
{
public:
    DaemonFileHolder(const QString& path, uid_t uid, gid_t gid)
    {
        const QByteArray native = QFile::encodeName(path);
        _pid = ForkedChild::start([&]() {
            _ready.closeReadEnd();
            _release.closeWriteEnd();
            if (::setgroups(1, &gid) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
                return 1;
            const int fd = ::open(native.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            const QByteArray pid = QByteArray::number(::getpid());
            struct flock lock;
            std::memset(&lock, 0, sizeof lock);
            lock.l_type = F_WRLCK;
            lock.l_whence = SEEK_SET;
            if (fd < 0 || ::write(fd, pid.constData(), size_t(pid.size())) != pid.size() ||
                ::fcntl(fd, F_OFD_SETLK, &lock) != 0)
                return 2;
            _ready.open();
            _release.waitOpen(120000);
            return 0;
        });
        _ready.closeWriteEnd();
        _release.closeReadEnd();
        _isReady = _pid > 0 && _ready.waitOpen(30000);
    }
    ~DaemonFileHolder() { release(); }

    bool ready() const { return _isReady; }
    pid_t pid() const { return _pid; }
    /// Lets go; its exit code (0: it held the file throughout).
    int release()
    {
        if (_pid <= 0)
            return _exitCode;
        _release.open();
        _exitCode = ForkedChild::wait(_pid, 30000);
        _pid = -1;
        return _exitCode;
    }

private:
    ForkedChild::Gate _ready;
    ForkedChild::Gate _release;
    pid_t _pid = -1;
    bool _isReady = false;
    int _exitCode = -1;
};

#endif // OTHERUSERLOCKS_H
