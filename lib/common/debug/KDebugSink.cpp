#include "KDebugSink.h"

#include "KCyclicBuffer.h"
#include "KFileUtils.h"
#include "KSemaphore.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QMutexLocker>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
/// A lock of the open file on the whole file, waited for a bounded time:
/// whoever may open the file can take a lock on it too, and a lock held for
/// good must cost a writer or a rotation that long only, never the
/// process. Where the file system has no such locks, or the wait runs out,
/// the file stays unlocked and lines are written all the same.
class OpenFileLock
{
public:
    OpenFileLock(int fd, short type, int waitMs) : _fd(fd), _held(false)
    {
        struct flock lock = describe(type);
        // Often, and at first at once: a line or a copy is all there is to
        // wait for as a rule.
        long pauseMs = 0;
        for (long waited = 0;; waited += pauseMs) {
            if (::fcntl(_fd, F_OFD_SETLK, &lock) == 0) {
                _held = true;
                return;
            }
            if ((errno != EAGAIN && errno != EACCES && errno != EINTR) || waited >= waitMs)
                return;
            pauseMs = std::min(pauseMs + 1, 10L);
            const struct timespec pause = {0, pauseMs * 1000000};
            ::nanosleep(&pause, nullptr);
        }
    }
    ~OpenFileLock()
    {
        if (_held) {
            struct flock lock = describe(F_UNLCK);
            ::fcntl(_fd, F_OFD_SETLK, &lock);
        }
    }
    OpenFileLock(const OpenFileLock&) = delete;
    OpenFileLock& operator=(const OpenFileLock&) = delete;

private:
    static struct flock describe(short type)
    {
        struct flock lock;
        std::memset(&lock, 0, sizeof lock);
        lock.l_type = type;
        lock.l_whence = SEEK_SET;
        return lock;
    }

    int _fd;
    bool _held;
};

// How long a writer waits for a rotation's copy, and a rotation for the
// lines being written, before going on without the lock.
const int WriterWaitMs = 5000;
const int RotationWaitMs = 5000;

bool writeAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}
} // namespace

KDebug::KDebugSink::KDebugSink(FILE* file, debug_level_t level, const QByteArray& streamName)
    : SinkGate{level, false, false}, _fstream(file), _streamName(streamName), _rotatable(false), _maxSize(0),
      _maxLogCacheSize(0), _cBufferThreadSafe(nullptr), _cleanedCircularBuffer(false), _verbosityFiveSeconds(5),
      _savedPrevDebugLevel(level), _ifTimerForVerFive(false), _errIdDropBuffer(-1), _rotationSem(nullptr),
      _lockedWrites(false)
{
}

KDebug::KDebugSink::KDebugSink()
    : SinkGate{KERROR, false, true}, _fstream(nullptr), _rotatable(false), _maxSize(0), _maxLogCacheSize(0),
      _cBufferThreadSafe(nullptr), _cleanedCircularBuffer(false), _verbosityFiveSeconds(5),
      _savedPrevDebugLevel(KERROR), _ifTimerForVerFive(false), _errIdDropBuffer(-1), _rotationSem(nullptr),
      _lockedWrites(false)
{
}

KDebug::KDebugSink::~KDebugSink()
{
    closeSink();
}

void KDebug::KDebugSink::closeSink()
{
    if (_fstream && _fstream != stdout && _fstream != stderr)
        std::fclose(_fstream);
    _fstream = nullptr;
    delete _rotationSem;
    _rotationSem = nullptr;
    if (_cBufferThreadSafe) {
        _cBufferThreadSafe->clean();
        delete _cBufferThreadSafe;
        _cBufferThreadSafe = nullptr;
    }
    _cacheLogIfEnabled = false;
}

void KDebug::KDebugSink::setFilePath(const QByteArray& path)
{
    _sinkFilePath = path;
    struct stat info;
    _lockedWrites = !path.isEmpty() && _fstream && _fstream != stdout && _fstream != stderr &&
                    ::fstat(::fileno(_fstream), &info) == 0 && S_ISREG(info.st_mode);
}

void KDebug::KDebugSink::writeLine(const QByteArray& line)
{
    if (!_fstream)
        return;
    if (!_lockedWrites) {
        // One call per line: the stream's own lock keeps lines whole.
        std::fwrite(line.constData(), 1, size_t(line.size()), _fstream);
        std::fflush(_fstream);
        return;
    }
    // Straight to the descriptor, in one write: through the stream, a line
    // larger than its buffer reaches the file in pieces, between which
    // another process's lines could land.
    QMutexLocker writer(&_writeMutex);
    const int fd = ::fileno(_fstream);
    OpenFileLock shared(fd, F_RDLCK, WriterWaitMs);
    writeAll(fd, line.constData(), size_t(line.size()));
}

// ---------------------------------------------------------------------------
// Rotation

void KDebug::KDebugSink::setRotationSize(int megabytes)
{
    if (_sinkFilePath.isEmpty())
        return;
    QMutexLocker locker(&_mutex);

    // Only a plain file has a size to keep down (the sink opens no other).
    struct stat info;
    _rotatable = _fstream && ::fstat(::fileno(_fstream), &info) == 0 && S_ISREG(info.st_mode);
    // In 64 bits: 2048 MB and more must not wrap into a negative or zero limit.
    _maxSize = megabytes > 0 ? qint64(megabytes) * 1048576 : 0;

    delete _rotationSem;
    _rotationSem = nullptr;
    if (!_rotatable || _maxSize == 0)
        return;

    // Every process whose log has this base name shares the semaphore.
    const QString baseName = QFileInfo(QString::fromLocal8Bit(_sinkFilePath)).baseName();
    const QByteArray semaphoreName = baseName.toLocal8Bit() + "_rotationSem";
    _rotationSem = new KSemaphore(1, QString::fromLocal8Bit(semaphoreName), 0660, STDERR);
}

qint64 KDebug::KDebugSink::getLogSize()
{
    // The file this sink writes, whatever its name holds now.
    struct stat info;
    return _fstream && ::fstat(::fileno(_fstream), &info) == 0 ? qint64(info.st_size) : 0;
}

void KDebug::KDebugSink::reportFlushed()
{
    if (!_rotatable || _maxSize == 0)
        return;
    QMutexLocker locker(&_mutex);
    if (!_rotationSem)
        return;
    try {
        // Another process rotating, or an unusable semaphore: check next time.
        if (!_rotationSem->tryAcquire(1))
            return;
        if (getLogSize() > _maxSize)
            rotateLogFile();
        _rotationSem->release(1);
    } catch (const KException&) {
    }
}

QString KDebug::KDebugSink::rotatedCopyPath() const
{
    const QFileInfo log(QString::fromLocal8Bit(_sinkFilePath));
    const time_t now = ::time(nullptr);
    tm local;
    ::localtime_r(&now, &local);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%02d%02d%02d_%02d%02d%02d", local.tm_mday, local.tm_mon + 1,
                  local.tm_year % 100, local.tm_hour, local.tm_min, local.tm_sec);
    return log.absolutePath() + QLatin1Char('/') + log.baseName() + QLatin1Char('_') + QLatin1String(stamp)
           + QLatin1Char('.') + log.completeSuffix();
}

int KDebug::KDebugSink::createRotatedCopy(const QByteArray& copyPath) const
{
    const bool ownNames = KFileUtils::sharedNamesClaimed();
    const QString path = QFile::decodeName(copyPath);
    for (int attempt = 0; attempt < 4; ++attempt) {
        // A daemon's copy names are its own: a link, a FIFO, a directory or
        // another user's file found there is removed, never followed, and
        // the rotation goes on. A copy of its own made this second stays.
        if (ownNames && !KFileUtils::clearSharedName(path, KFileUtils::OwnFile, nullptr))
            return -1;
        // A new file, never through a link; an existing copy of this second fails it.
        const int fd = ::open(copyPath.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST || !ownNames)
            return fd;
        struct stat info;
        if (::lstat(copyPath.constData(), &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
            info.st_nlink == 1)
            return -1;
    }
    return -1;
}

bool KDebug::KDebugSink::rotateLogFile()
{
    if (!_fstream)
        return false;
    // Copied and truncated through the sink's own descriptor: the name is
    // never opened again, so that nothing put at it since is read, written
    // or waited on.
    const int source = ::fileno(_fstream);
    const QByteArray copyPath = QFile::encodeName(rotatedCopyPath());
    const int target = createRotatedCopy(copyPath);
    if (target < 0)
        return false;

    bool copied = true;
    {
        // Every writer of the file, in this process and in the others, waits
        // until the copy holds all the file had and the file is empty again,
        // so that no line falls between the two (for a bounded time: a lock
        // another holds for good leaves the rotation as it was without one).
        QMutexLocker writer(&_writeMutex);
        OpenFileLock exclusive(source, F_WRLCK, RotationWaitMs);
        struct stat info;
        copied = ::fstat(source, &info) == 0 && ::fchmod(target, info.st_mode & 07777) == 0;
        off_t copiedBytes = 0;
        char buffer[65536];
        while (copied) {
            const ssize_t n = ::pread(source, buffer, sizeof buffer, copiedBytes);
            if (n == 0)
                break;
            if (n < 0 && errno == EINTR)
                continue;
            copied = n > 0 && writeAll(target, buffer, size_t(n));
            copiedBytes += n;
        }
        if (::close(target) != 0)
            copied = false;
        if (copied && ::ftruncate(source, 0) == 0)
            return true;
    }
    ::unlink(copyPath.constData());
    return false;
}
