#include "KSemaphoreImpl.h"

#include "KFileUtils.h"
#include "KGlobals.h"

#include <QtCore/QFile>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace
{
QString systemError(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

union SemaphoreArgument
{
    int val;
    semid_ds* buf;
    unsigned short* array;
};

const quint32 AttachOnlyCount = 4294967295u;
const mode_t DefaultMode = 0660;

/// Makes the key file together with its semaphore, so that no other process
/// ever finds a key file whose semaphore is not made yet: a file beside it
/// whose key is free gets the semaphore with its value, then is linked in
/// place. A key already in use belongs to another file (ftok keeps only the
/// low bits of the inode, and a deleted key file's semaphore outlives it
/// when its owner did not remove it), so the next file is tried; those are
/// kept until the end, so that their inodes do not come back. False, with
/// nothing left behind, when another process made the key file first or no
/// file could be made: the caller then opens what is there. With `replace`,
/// the new file is renamed over the key file instead.
bool createKeyFile(const QByteArray& keyPath, mode_t mode, quint32 count, int& semid, bool replace = false)
{
    std::vector<QByteArray> inUse;
    bool created = false;
    for (int attempt = 0; attempt < 16; ++attempt) {
        QByteArray temporary = keyPath + ".XXXXXX";
        const int fd = ::mkstemp(temporary.data());
        if (fd < 0)
            break;
        ::fchmod(fd, mode);
        ::close(fd);
        const key_t key = ::ftok(temporary.constData(), 1);
        const int id = key == -1 ? -1 : ::semget(key, 1, int(mode) | IPC_CREAT | IPC_EXCL);
        if (id < 0) {
            const bool taken = key != -1 && errno == EEXIST;
            inUse.push_back(temporary);
            if (taken)
                continue;
            break;
        }
        SemaphoreArgument argument;
        argument.val = int(count);
        const auto place = replace ? ::rename : ::link;
        if (::semctl(id, 0, SETVAL, argument) == 0 && place(temporary.constData(), keyPath.constData()) == 0) {
            semid = id;
            created = true;
        } else {
            ::semctl(id, 0, IPC_RMID);
        }
        ::unlink(temporary.constData());
        break;
    }
    for (const QByteArray& path : inUse)
        ::unlink(path.constData());
    return created;
}

/// A semaphore made before its key file was made belongs to an earlier file
/// whose inode the key file reuses (ftok keeps only the inode's low bits),
/// left behind by its owner: nobody posts or waits on it for this file.
/// Key files are always made before their semaphores. A file's time may run
/// up to a clock tick ahead of the seconds a semaphore's time is taken from
/// (fine-grained file times), so a file stamped in the next second is still
/// this semaphore's: only one made a whole second or more later is not.
bool madeBeforeKeyFile(int semid, const QByteArray& keyPath)
{
    semid_ds info;
    SemaphoreArgument argument;
    argument.buf = &info;
    struct stat file;
    if (::semctl(semid, 0, IPC_STAT, argument) != 0 || ::stat(keyPath.constData(), &file) != 0)
        return false;
    return info.sem_ctime + 1 < file.st_mtime;
}

/// The semaphore id the id file beside the key file names; -1 when there is
/// no such regular file or it holds no number.
int recordedId(const QByteArray& keyPath)
{
    const int fd = ::open((keyPath + "_semid").constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return -1;
    struct stat info;
    char buffer[32];
    ssize_t n = -1;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode))
        n = ::read(fd, buffer, sizeof buffer - 1);
    ::close(fd);
    if (n <= 0)
        return -1;
    bool isNumber = false;
    const int id = QByteArray(buffer, int(n)).trimmed().toInt(&isNumber);
    return isNumber ? id : -1;
}

/// Another key file's semaphore found through this file's key (ftok keeps
/// only the low bits of the inode): the id file names another semaphore.
bool belongsToAnotherFile(int semid, const QByteArray& keyPath)
{
    const int recorded = recordedId(keyPath);
    return recorded >= 0 && recorded != semid;
}
} // namespace

KSemaphoreImpl::KSemaphoreImpl(quint32 count, const QString& name, KDebug::StreamId log)
    : m_semid(-1), m_isOk(false), m_initialCount(count), _LOG(log)
{
    init(name, DefaultMode, false);
}

KSemaphoreImpl::KSemaphoreImpl(quint32 count, const QString& name, mode_t mode, KDebug::StreamId log)
    : m_semid(-1), m_isOk(false), m_initialCount(count), _LOG(log)
{
    init(name, mode, false);
}

KSemaphoreImpl::KSemaphoreImpl(const QString& name, KDebug::StreamId log)
    : m_semid(-1), m_isOk(false), m_initialCount(AttachOnlyCount), _LOG(log)
{
    init(name, DefaultMode, true);
}

KSemaphoreImpl::~KSemaphoreImpl() = default;

QString KSemaphoreImpl::errorString() const
{
    return _lastError;
}

void KSemaphoreImpl::init(const QString& name, mode_t mode, bool attachOnly)
{
    _filepath = KGlobals::makeSemFilePath(name);
    const QByteArray keyPath = QFile::encodeName(_filepath);
    // A daemon's key files are its own: a leftover at either name (another
    // user's file, whose key that user could take first, a link, a FIFO, a
    // directory) is replaced by a file of ours.
    if (!attachOnly && KFileUtils::sharedNamesClaimed()) {
        QString problem;
        for (const QString& path : {_filepath, _filepath + QStringLiteral("_semid")}) {
            if (!KFileUtils::clearSharedName(path, KFileUtils::OwnFile, &problem)) {
                _lastError = QStringLiteral("Failed to open semaphore file: %1. %2").arg(path, problem);
                return;
            }
        }
    }

    if (!attachOnly && createKeyFile(keyPath, mode, m_initialCount, m_semid)) {
        writeIdFile();
        m_isOk = true;
        return;
    }

    // The key file only lends its inode to ftok. It is never opened through a
    // symbolic link, and one this process creates gets exactly `mode`.
    int fd = -1;
    bool madeFile = false;
    if (!attachOnly) {
        fd = ::open(keyPath.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
        madeFile = fd >= 0;
        if (madeFile)
            ::fchmod(fd, mode);
    }
    if (fd < 0 && (attachOnly || errno == EEXIST))
        fd = ::open(keyPath.constData(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        _lastError = QStringLiteral("Failed to open semaphore file: %1. %2").arg(_filepath, systemError(errno));
        return;
    }
    ::close(fd);

    const key_t key = ::ftok(keyPath.constData(), 1);
    if (key == -1) {
        _lastError = QStringLiteral("ftok error: %1").arg(systemError(errno));
        return;
    }

    errno = 0;
    m_semid = ::semget(key, 1, int(mode) | (attachOnly ? 0 : IPC_CREAT | IPC_EXCL));
    if (m_semid < 0) {
        if (errno != EEXIST) {
            _lastError = QStringLiteral("semget error: %1").arg(systemError(errno));
            return;
        }
        // Another process created it first: attach and keep its value.
        errno = 0;
        m_semid = ::semget(key, 1, int(mode) | IPC_CREAT);
        if (m_semid < 0) {
            _lastError = QStringLiteral("semget (EEXIST) error: %1").arg(systemError(errno));
            return;
        }
        // A semaphore that is not this key file's (the file was made just now,
        // its id file names another one, or it predates the file) is left to
        // its owner: the key file is replaced by one whose key is free.
        if (madeFile || belongsToAnotherFile(m_semid, keyPath) || madeBeforeKeyFile(m_semid, keyPath)) {
            m_semid = -1;
            if (!createKeyFile(keyPath, mode, m_initialCount, m_semid, true)) {
                _lastError = QStringLiteral("semget error: the key of %1 belongs to another semaphore").arg(_filepath);
                return;
            }
        }
        writeIdFile();
        m_isOk = true;
        return;
    }

    if (attachOnly && belongsToAnotherFile(m_semid, keyPath)) {
        m_semid = -1;
        _lastError = QStringLiteral("semget error: the semaphore with the key of %1 belongs to another file").arg(_filepath);
        return;
    }
    if (attachOnly && madeBeforeKeyFile(m_semid, keyPath)) {
        m_semid = -1;
        _lastError = QStringLiteral("semget error: the semaphore with the key of %1 is older than the file").arg(_filepath);
        return;
    }
    writeIdFile();
    if (!attachOnly) {
        SemaphoreArgument argument;
        argument.val = int(m_initialCount);
        if (::semctl(m_semid, 0, SETVAL, argument) < 0) {
            _lastError = QStringLiteral("semctl error: %1").arg(systemError(errno));
            return;
        }
    }
    m_isOk = true;
}

void KSemaphoreImpl::writeIdFile() const
{
    // Written to a fresh private file and renamed over the id file, so that a
    // planted file or link at that path is replaced, never written through.
    const QByteArray idPath = QFile::encodeName(_filepath + QStringLiteral("_semid"));
    QByteArray temporary = idPath + ".XXXXXX";
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0)
        return;
    ::fchmod(fd, 0660);
    const QByteArray content = QByteArray::number(m_semid) + '\n';
    const bool written = ::write(fd, content.constData(), size_t(content.size())) == content.size();
    ::close(fd);
    if (!written || ::rename(temporary.constData(), idPath.constData()) != 0)
        ::unlink(temporary.constData());
}

bool KSemaphoreImpl::take(quint32 n, bool wait)
{
    if (!m_isOk || n == 0)
        return false;
    for (quint32 i = 0; i < n; ++i) {
        sembuf operation;
        operation.sem_num = 0;
        operation.sem_op = -1;
        operation.sem_flg = short(SEM_UNDO | (wait ? 0 : IPC_NOWAIT));
        int rc;
        do {
            errno = 0;
            rc = ::semop(m_semid, &operation, 1);
        } while (rc < 0 && errno == EINTR);
        if (rc < 0) {
            _lastError = systemError(errno);
            return false;
        }
    }
    return true;
}

bool KSemaphoreImpl::acquire(quint32 n)
{
    return take(n, true);
}

bool KSemaphoreImpl::tryAcquire(quint32 n)
{
    return take(n, false);
}

bool KSemaphoreImpl::release(quint32 n)
{
    // 0 would wait for the value to reach zero, and more than 32767 does not
    // fit the operation's signed 16-bit count.
    if (!m_isOk || n == 0 || n > 32767)
        return false;
    sembuf operation;
    operation.sem_num = 0;
    operation.sem_op = short(n);
    operation.sem_flg = SEM_UNDO;
    int rc;
    do {
        errno = 0;
        rc = ::semop(m_semid, &operation, 1);
    } while (rc < 0 && (errno == EINTR || errno == EAGAIN));
    return rc == 0;
}

void KSemaphoreImpl::remove()
{
    if (m_semid >= 0) {
        ::semctl(m_semid, 0, IPC_RMID);
        m_semid = -1;
    }
    ::unlink(QFile::encodeName(_filepath).constData());
    ::unlink(QFile::encodeName(_filepath + QStringLiteral("_semid")).constData());
}

qint32 KSemaphoreImpl::getCurrentCount() const
{
    return ::semctl(m_semid, 0, GETVAL);
}
