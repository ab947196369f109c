#include "KSingleInstanceChecker.h"

#include "KDaemonPeer.h"
#include "KDaemonPidFile.h"
#include "KDaemonUsers.h"
#include "KDebug.h"
#include "KFileUtils.h"
#include "KGlobals.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
/// Owner only: whoever cannot open the file can take no lock on it at all.
const mode_t LockFileMode = 0600;
/// Rounds of opening, replacing and locking before giving up on the lock.
const int LockRounds = 8;

enum class LockState { Taken, HeldByDaemon, HeldForReading, Released, Failed };

/// An exclusive write lock on the whole file, owned by the open file
/// description (so it goes with the descriptor to a detached child, and the
/// kernel drops it when the last descriptor closes). Unlike flock, which any
/// reader of the file can take, it needs a descriptor open for writing.
LockState writeLock(int fd, int& error)
{
    struct flock lock;
    std::memset(&lock, 0, sizeof lock);
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (::fcntl(fd, F_OFD_SETLK, &lock) == 0)
        return LockState::Taken;
    error = errno;
    if (error != EAGAIN && error != EACCES)
        return LockState::Failed;
    // A daemon takes only write locks; a read lock is held by someone who
    // could merely read the file, and keeps no daemon running.
    std::memset(&lock, 0, sizeof lock);
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (::fcntl(fd, F_OFD_GETLK, &lock) != 0)
        return LockState::HeldByDaemon;
    if (lock.l_type == F_UNLCK)
        return LockState::Released;
    return lock.l_type == F_RDLCK ? LockState::HeldForReading : LockState::HeldByDaemon;
}

/// A plain file of this process's user with no other name: one that is safe
/// to truncate and to lock. Anything else at the name was put there by
/// someone else and is replaced, never written or locked.
bool isOwnFile(int fd)
{
    struct stat info;
    return ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_nlink == 1 && info.st_uid == ::geteuid();
}

/// Whether the name still names the open file.
bool namesFile(const QByteArray& path, int fd)
{
    struct stat own;
    struct stat named;
    return ::fstat(fd, &own) == 0 && ::lstat(path.constData(), &named) == 0 && named.st_dev == own.st_dev &&
           named.st_ino == own.st_ino;
}

/// Removes the name when it still names the open file; whatever took the
/// name since is looked at anew. True when nothing of that file is left there.
bool freeName(const QByteArray& path, int fd)
{
    if (!namesFile(path, fd))
        return true;
    return ::unlink(path.constData()) == 0 || errno == ENOENT;
}

/// What one round of locking the file open at `path` came to.
enum class Round { Locked, HeldByDaemon, Failed, Again, CannotReplace };

/// One round on the file open at `path`: locked where it is named, held by a
/// daemon, or a lock that failed (`error`); else the round is to be tried
/// again on a fresh descriptor, once the name of a file that no daemon holds
/// (another user's, or one held only for reading) is freed for a file of our
/// own; `error` says why it could not be.
Round lockRound(const QByteArray& path, int fd, int& error)
{
    switch (isOwnFile(fd) ? writeLock(fd, error) : LockState::HeldForReading) {
    case LockState::Taken: return namesFile(path, fd) ? Round::Locked : Round::Again;
    case LockState::HeldByDaemon: return Round::HeldByDaemon;
    case LockState::Failed: return Round::Failed;
    case LockState::Released: return Round::Again;
    case LockState::HeldForReading: break;
    }
    if (freeName(path, fd))
        return Round::Again;
    error = errno;
    return Round::CannotReplace;
}

/// Our own lock file at the path, opened for reading and writing (made
/// with the owner's mode when missing): anything else found at the name (a
/// link, a FIFO, a directory, another user's file) is a leftover and is
/// replaced. -1 with `problem` when the name could not be had.
int openLockFile(const QString& path, QString& problem)
{
    const int fd = KFileUtils::openOwnFile(path, O_RDWR | O_CREAT, LockFileMode, &problem);
    // A mode left by an older installation: the owner's alone again.
    if (fd != -1)
        ::fchmod(fd, LockFileMode);
    return fd;
}

/// The pid when a process of that id runs, else 0: a refusal names no
/// process that has ended.
qint64 runningPid(qint64 pid)
{
    if (pid <= 0 || pid > qint64(std::numeric_limits<pid_t>::max()))
        return 0;
    return ::kill(pid_t(pid), 0) == 0 || errno == EPERM ? pid : 0;
}

/// Whether process `pid` has the file `file` open.
bool hasOpen(pid_t pid, const struct stat& file)
{
    const QByteArray fds = "/proc/" + QByteArray::number(pid) + "/fd";
    DIR* dir = ::opendir(fds.constData());
    if (!dir)
        return false;
    bool found = false;
    while (const dirent* entry = ::readdir(dir)) {
        struct stat info;
        if (entry->d_name[0] != '.' && ::stat((fds + '/' + entry->d_name).constData(), &info) == 0 &&
            info.st_dev == file.st_dev && info.st_ino == file.st_ino) {
            found = true;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

/// Whether process `pid` is a live process of a user of `set` that holds
/// `file` open.
bool isHolder(pid_t pid, const QVector<uid_t>& set, const struct stat& file)
{
    return pid > 0 && set.contains(KDaemonPeer::processUser(pid)) && hasOpen(pid, file);
}

/// The process of a user of `set` that holds `file` open: the one the pid
/// file names (`named`), or for a lock file, which names no one, any; 0 for
/// none.
qint64 daemonHolding(const struct stat& file, const QVector<uid_t>& set, qint64 named, bool isPidFile)
{
    if (isPidFile)
        return isHolder(pid_t(named), set, file) ? named : 0;
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return 0;
    qint64 found = 0;
    while (const dirent* entry = ::readdir(proc)) {
        bool number = false;
        const qint64 pid = QByteArray(entry->d_name).toLongLong(&number);
        if (number && pid <= qint64(std::numeric_limits<pid_t>::max()) && isHolder(pid_t(pid), set, file)) {
            found = pid;
            break;
        }
    }
    ::closedir(proc);
    return found;
}
} // namespace

KSingleInstanceChecker::KSingleInstanceChecker(const QString& name, KDaemonPeer::Program program)
    : _name(name), _program(program)
{
    _filePath = QStringLiteral("%1/%2").arg(KGlobals::tempDirectory(), name);
    if (qEnvironmentVariableIsSet("INSTALLATION_UID"))
        _filePath += QString::fromLocal8Bit(qgetenv("INSTALLATION_UID"));
    // Opening would replace that user's file with one of our own.
    _heldByAnotherDaemonUser = heldByAnotherDaemonUser();
    if (!_heldByAnotherDaemonUser)
        openNamedLockFile();
}

void KSingleInstanceChecker::openNamedLockFile()
{
    QString problem;
    _fd = openLockFile(_filePath, problem);
    if (_fd == -1)
        KLOG(KDebug::STDERR, KDebug::KWARNING) << "KSingleInstanceChecker:: Failed to open lock file:" << _filePath
                                               << "(" << problem << ")";
}

std::unique_ptr<KSingleInstanceChecker> KSingleInstanceChecker::pidFile(const QString& path,
                                                                       KDaemonPeer::Program program)
{
    std::unique_ptr<KSingleInstanceChecker> checker(new KSingleInstanceChecker);
    checker->_program = program;
    checker->_filePath = path;
    checker->_isPidFile = true;
    return checker;
}

KSingleInstanceChecker::~KSingleInstanceChecker()
{
    if (_fd != -1)
        ::close(_fd);
    _fd = -1;
}

bool KSingleInstanceChecker::markAsRunning()
{
    if (_isPidFile)
        return lockPidFile();
    if (_heldByAnotherDaemonUser)
        return false;
    if (_fd == -1) {
        KLOG(KDebug::STDERR, KDebug::KWARNING)
            << "KSingleInstanceChecker::markAsRunning: invalid file descriptor (-1) for file " << _filePath
            << ", returning success";
        return true;
    }
    if (_locked)
        return true;
    const QByteArray path = QFile::encodeName(_filePath);
    for (int round = 0; round < LockRounds; ++round) {
        if (_fd == -1) {
            openNamedLockFile();
            if (_fd == -1)
                return true;
        }
        int error = 0;
        switch (lockRound(path, _fd, error)) {
        case Round::Locked: _locked = true; return true;
        case Round::HeldByDaemon: return false;
        case Round::Failed:
            KLOG(KDebug::STDERR, KDebug::KWARNING) << "KSingleInstanceChecker::markAsRunning: flock failed on file "
                                                   << _filePath << "(" << std::strerror(error) << ")";
            return true;
        case Round::CannotReplace:
            KLOG(KDebug::STDERR, KDebug::KWARNING)
                << "KSingleInstanceChecker::markAsRunning: cannot replace the lock file " << _filePath << "("
                << std::strerror(error) << "), returning success";
            return true;
        case Round::Again: break;
        }
        ::close(_fd);
        _fd = -1;
    }
    KLOG(KDebug::STDERR, KDebug::KWARNING) << "KSingleInstanceChecker::markAsRunning: the lock file" << _filePath
                                           << "kept changing, returning success";
    return true;
}

bool KSingleInstanceChecker::lockPidFile()
{
    if (_fd != -1)
        return true;
    // Root would otherwise replace that user's file with its own.
    if (heldByAnotherDaemonUser())
        return false;
    const QByteArray path = QFile::encodeName(_filePath);
    // The file is locked where it is named; whoever removes or replaces the
    // name between our open and our lock makes us start over, so two starts
    // never both hold a file of that name. A daemon never runs without it:
    // a name that cannot be had refuses the start.
    for (int round = 0; round < LockRounds; ++round) {
        QString problem;
        const int fd = openLockFile(_filePath, problem);
        if (fd == -1) {
            _problem = QStringLiteral("cannot open the pid file %1 (%2)").arg(_filePath, problem);
            return false;
        }
        // What another user does with a file of ours it opened while it was
        // readable keeps no start from coming through.
        int error = 0;
        const Round outcome = lockRound(path, fd, error);
        if (outcome == Round::HeldByDaemon)
            _holderPid = runningPid(KDaemonPidFile::read(fd));
        if (outcome != Round::Locked)
            ::close(fd);
        if (outcome == Round::HeldByDaemon)
            return false;
        if (outcome == Round::Failed || outcome == Round::CannotReplace) {
            const QString format = outcome == Round::Failed ? QStringLiteral("cannot lock the pid file %1 (%2)")
                                                            : QStringLiteral("cannot replace the pid file %1 (%2)");
            _problem = format.arg(_filePath, QString::fromLocal8Bit(std::strerror(error)));
            return false;
        }
        if (outcome == Round::Again)
            continue;
        // A pid left by an earlier daemon names no one now.
        if (::ftruncate(fd, 0) != 0)
            KLOG(KDebug::STDERR, KDebug::KWARNING)
                << "Failed to reset the pid file" << _filePath << "(" << std::strerror(errno) << ")";
        _fd = fd;
        return true;
    }
    _problem = QStringLiteral("the pid file %1 kept changing").arg(_filePath);
    return false;
}

bool KSingleInstanceChecker::heldByAnotherDaemonUser()
{
    const int fd = ::open(QFile::encodeName(_filePath).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    // Only such a user, or root, can hold a write lock on a file that no one
    // else can write; a file anyone else could have made or locked is a
    // leftover, replaced as ever.
    struct stat info;
    bool held = false;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_nlink == 1 && info.st_uid != ::geteuid() &&
        (info.st_mode & (S_IWGRP | S_IWOTH)) == 0) {
        const QString installDir = QDir::cleanPath(QFileInfo(_filePath).absolutePath() + QStringLiteral("/.."));
        const QVector<uid_t> set = KDaemonUsers::of(installDir + QStringLiteral("/etc")).set(_program);
        // The daemon a control script started keeps its file while it lives,
        // whatever the declaration says now (it may name another user since).
        const KDaemonPidFile::Found started =
            _program == KDaemonPeer::ProgramCount || set.contains(info.st_uid)
                ? KDaemonPidFile::Found()
                : KDaemonPidFile::started(installDir, QLatin1String(KDaemonPidFile::pidName(_program)),
                                          QLatin1String(KDaemonPeer::programName(_program)));
        if (started.pid > 0 && started.user == info.st_uid && hasOpen(pid_t(started.pid), info)) {
            held = true;
            _holderPid = started.pid;
        } else if (set.contains(info.st_uid)) {
            // The lock's owner is asked about through any descriptor.
            struct flock lock;
            std::memset(&lock, 0, sizeof lock);
            lock.l_type = F_WRLCK;
            lock.l_whence = SEEK_SET;
            held = ::fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type == F_WRLCK;
            const qint64 named = _isPidFile ? runningPid(KDaemonPidFile::read(fd)) : 0;
            if (held && info.st_uid != 0) {
                // A lock of a file of that user's keeps the start out while a
                // live process of a user of the set holds the file; a lock
                // left by no such process is a leftover.
                _holderPid = daemonHolding(info, set, named, _isPidFile);
                held = _holderPid > 0;
            } else if (held) {
                _holderPid = named;
            }
        }
    }
    ::close(fd);
    return held;
}

bool KSingleInstanceChecker::writePid(qint64 pid)
{
    if (_fd == -1 || !_isPidFile)
        return false;
    const QByteArray text = QByteArray::number(pid);
    _pidWritten = ::ftruncate(_fd, 0) == 0 && ::pwrite(_fd, text.constData(), size_t(text.size()), 0) == text.size();
    return _pidWritten;
}

void KSingleInstanceChecker::removePidFile()
{
    if (_fd == -1 || !_isPidFile)
        return;
    const QByteArray path = QFile::encodeName(_filePath);
    if (namesFile(path, _fd))
        ::unlink(path.constData());
}
