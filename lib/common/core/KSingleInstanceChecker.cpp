#include "KSingleInstanceChecker.h"

#include "KDebug.h"
#include "KGlobals.h"

#include <QtCore/QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

KSingleInstanceChecker::KSingleInstanceChecker(const QString& name) : _name(name)
{
    _filePath = QStringLiteral("%1/%2").arg(KGlobals::tempDirectory(), name);
    if (qEnvironmentVariableIsSet("INSTALLATION_UID"))
        _filePath += QString::fromLocal8Bit(qgetenv("INSTALLATION_UID"));

    // The directory may be world-writable: never follow a link planted at the
    // path, and set the mode through the descriptor, not the name.
    _fd = ::open(QFile::encodeName(_filePath).constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0660);
    if (_fd == -1) {
        KLOG(KDebug::STDERR, KDebug::KERROR) << "KSingleInstanceChecker:: Failed to open lock file:" << _filePath << "("
                                             << std::strerror(errno) << ")";
        return;
    }
    ::fchmod(_fd, 0660);
}

std::unique_ptr<KSingleInstanceChecker> KSingleInstanceChecker::pidFile(const QString& path)
{
    std::unique_ptr<KSingleInstanceChecker> checker(new KSingleInstanceChecker);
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
    if (_fd == -1) {
        KLOG(KDebug::STDERR, KDebug::KERROR)
            << "KSingleInstanceChecker::markAsRunning: invalid file descriptor (-1) for file " << _filePath
            << ", returning success";
        return true;
    }
    if (::flock(_fd, LOCK_EX | LOCK_NB) == 0)
        return true;
    if (errno == EWOULDBLOCK)
        return false;
    KLOG(KDebug::STDERR, KDebug::KERROR) << "KSingleInstanceChecker::markAsRunning: flock failed on file "
                                         << _filePath << "(" << std::strerror(errno) << ")";
    return true;
}

namespace
{
qint64 readPid(int fd)
{
    char buffer[32];
    const ssize_t n = ::pread(fd, buffer, sizeof(buffer) - 1, 0);
    if (n <= 0)
        return 0;
    bool ok = false;
    const qint64 pid = QByteArray(buffer, int(n)).trimmed().toLongLong(&ok);
    return ok && pid > 0 ? pid : 0;
}
} // namespace

bool KSingleInstanceChecker::lockPidFile()
{
    if (_fd != -1)
        return true;
    const QByteArray path = QFile::encodeName(_filePath);
    // The file is locked where it is named; whoever removes or replaces the
    // name between our open and our lock makes us start over, so two starts
    // never both hold a file of that name.
    for (int round = 0; round < 8; ++round) {
        // Never blocking on a FIFO, never through a link.
        int fd = ::open(path.constData(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd == -1 && errno == ENOENT) {
            fd = ::open(path.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
            if (fd == -1 && errno == EEXIST)
                continue;
        }
        if (fd == -1) {
            // A symbolic link planted at the name is replaced, not followed.
            if (errno == ELOOP && ::unlink(path.constData()) == 0)
                continue;
            KLOG(KDebug::STDERR, KDebug::KERROR)
                << "Failed to open the pid file" << _filePath << "(" << std::strerror(errno) << ")";
            return true;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            if (error == EWOULDBLOCK)
                _holderPid = readPid(fd);
            ::close(fd);
            if (error == EWOULDBLOCK)
                return false;
            KLOG(KDebug::STDERR, KDebug::KERROR)
                << "Failed to lock the pid file" << _filePath << "(" << std::strerror(error) << ")";
            return true;
        }
        struct stat own;
        struct stat named;
        const bool safe = ::fstat(fd, &own) == 0 && S_ISREG(own.st_mode) && own.st_nlink == 1 &&
                          own.st_uid == ::geteuid();
        if (!safe) {
            // A hard link to someone's file or a file of another user: a daemon
            // running as root must not truncate it; its name gets a file of ours.
            ::close(fd);
            if (::unlink(path.constData()) != 0) {
                KLOG(KDebug::STDERR, KDebug::KERROR)
                    << "Failed to replace the pid file" << _filePath << "(" << std::strerror(errno) << ")";
                return true;
            }
            continue;
        }
        if (::lstat(path.constData(), &named) != 0 || named.st_dev != own.st_dev || named.st_ino != own.st_ino) {
            ::close(fd);
            continue;
        }
        // A pid left by an earlier daemon names no one now.
        if (::fchmod(fd, 0644) != 0 || ::ftruncate(fd, 0) != 0)
            KLOG(KDebug::STDERR, KDebug::KERROR)
                << "Failed to reset the pid file" << _filePath << "(" << std::strerror(errno) << ")";
        _fd = fd;
        return true;
    }
    KLOG(KDebug::STDERR, KDebug::KERROR) << "The pid file" << _filePath << "kept changing; starting without its lock";
    return true;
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
    struct stat own;
    struct stat named;
    if (::fstat(_fd, &own) == 0 && ::lstat(path.constData(), &named) == 0 && named.st_dev == own.st_dev &&
        named.st_ino == own.st_ino)
        ::unlink(path.constData());
}
