#include "KDebugSink.h"

#include "KCyclicBuffer.h"
#include "KSemaphore.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QMutexLocker>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

KDebug::KDebugSink::KDebugSink(FILE* file, debug_level_t level, const QByteArray& streamName)
    : SinkGate{level, false, false}, _fstream(file), _streamName(streamName), _rotatable(false), _maxSize(0),
      _maxLogCacheSize(0), _cBufferThreadSafe(nullptr), _cleanedCircularBuffer(false),
      _verbosityFiveSeconds(5), _savedPrevDebugLevel(level), _ifTimerForVerFive(false), _errIdDropBuffer(-1),
      _rotationSem(nullptr)
{
}

KDebug::KDebugSink::KDebugSink()
    : SinkGate{KERROR, false, true}, _fstream(nullptr), _rotatable(false), _maxSize(0), _maxLogCacheSize(0), _cBufferThreadSafe(nullptr), _cleanedCircularBuffer(false), _verbosityFiveSeconds(5),
      _savedPrevDebugLevel(KERROR), _ifTimerForVerFive(false), _errIdDropBuffer(-1), _rotationSem(nullptr)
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

bool KDebug::KDebugSink::rotateLogFile()
{
    if (!_fstream)
        return false;
    // Copied and truncated through the sink's own descriptor: the name is
    // never opened again, so that nothing put at it since is read, written
    // or waited on.
    const int source = ::fileno(_fstream);
    const QByteArray copyPath = QFile::encodeName(rotatedCopyPath());
    struct stat info;
    if (::fstat(source, &info) != 0)
        return false;
    const mode_t mode = info.st_mode & 07777;

    // The copy is a new file: created exclusively (an existing copy of this
    // second fails it), never through a symbolic link.
    const int target = ::open(copyPath.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (target < 0)
        return false;
    bool copied = true;
    // Another process may be appending while we copy, so the last bytes read
    // can be half a line: the copy keeps whole lines only.
    off_t copiedBytes = 0;
    off_t wholeLines = 0;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::pread(source, buffer, sizeof buffer, copiedBytes);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            copied = false;
            break;
        }
        if (const void* newline = ::memrchr(buffer, '\n', size_t(n)))
            wholeLines = copiedBytes + (static_cast<const char*>(newline) - buffer) + 1;
        copiedBytes += n;
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(target, buffer + done, size_t(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                copied = false;
                break;
            }
            done += w;
        }
        if (!copied)
            break;
    }
    if (copied && wholeLines < copiedBytes && ::ftruncate(target, wholeLines) != 0)
        copied = false;
    if (::fchmod(target, mode) != 0 || ::close(target) != 0)
        copied = false;
    if (!copied || ::ftruncate(source, 0) != 0) {
        ::unlink(copyPath.constData());
        return false;
    }
    return true;
}
