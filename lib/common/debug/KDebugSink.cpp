#include "KDebugSink.h"

#include "KCyclicBuffer.h"
#include "KFileUtils.h"
#include "KSemaphore.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QMutexLocker>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace
{
enum LockOutcome
{
    Taken,
    Busy,
    NoLocks
};

/// Sets a lock (`command` F_OFD_SETLK: of the open file; F_SETLK: of the
/// process; `type` F_RDLCK, F_WRLCK or F_UNLCK) on `length` bytes from
/// `start` (0: to the end and beyond), without waiting.
LockOutcome setLock(int command, int fd, short type, off_t start, off_t length)
{
    struct flock lock;
    std::memset(&lock, 0, sizeof lock);
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = start;
    lock.l_len = length;
    if (::fcntl(fd, command, &lock) == 0)
        return Taken;
    return errno == EAGAIN || errno == EACCES || errno == EINTR ? Busy : NoLocks;
}

// The writers of a log hold a shared lock on one byte per time slot, far past
// any line (a lock needs no bytes there): a writer takes its slot's byte at
// its first line in the slot and keeps it, so that a line costs no system
// call while the slot lasts. A rotation first locks every slot to come, so
// that no writer takes one, then waits until no writer holds a recent one:
// each has either seen the rotation at its first line in a later slot, or
// written nothing for RecentSlots slots and must take a slot, and see the
// rotation, before its next line. Only a writer stopped that long between
// its look at the clock and its write could write into the copy's moment
// (one held up inside its write is seen to by the copy).
static_assert(sizeof(off_t) >= 8, "the slots' bytes lie past 2^40");
const off_t FirstSlotByte = off_t(1) << 40;
const qint64 SlotNs = 10 * 1000 * 1000;
const qint64 RecentSlots = 20;

qint64 currentSlot()
{
    struct timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return (qint64(now.tv_sec) * 1000000000 + now.tv_nsec) / SlotNs;
}

// How long a writer waits for another process's rotation, and a rotation for
// another process's lock, before going on without the lock: whoever may open
// a log can lock it too, and such a lock, held for good or coming and going,
// must cost a sink one such wait in all, never one a line nor one a cycle.
std::atomic<int> s_lockWaitLimitMs(5000);

// A rotation's waits that end within these are its own, a longer one is spent
// on another's lock: for the slots to come, a writer that took the next slot
// just as the rotation counted them; for the recent slots, its writers seeing
// it, RecentSlots slots for one that fell silent; each with a margin for a
// busy machine.
const qint64 SlotsToComeGraceMs = 50;
// A writer that found the file empty before its try, and then waited no
// longer than this, met a rotation between its truncation and its letting
// the writers in, which follow each other at once.
const qint64 LettingInGraceMs = 50;
const qint64 RotationGraceMs = RecentSlots * SlotNs / 1000000 + 300;

// Forks since the process started, counted in each child: an open file made
// before a fork is shared with the parent, and so are its locks, which then
// keep nothing of the one from the other.
std::atomic<unsigned> s_forks(0);

void countFork()
{
    s_forks.fetch_add(1, std::memory_order_relaxed);
}

/// The count so far, once the counting is on (at a sink's opening).
unsigned startCountingForks()
{
    static const int counting = ::pthread_atfork(nullptr, nullptr, countFork);
    (void)counting;
    return s_forks.load(std::memory_order_relaxed);
}

/// Whether the process was forked since `count` (a line's one look at it).
bool forkedSince(unsigned count)
{
    return Q_UNLIKELY(s_forks.load(std::memory_order_relaxed) != count);
}

qint64 msSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

/// Counts a bounded wait in pauses that grow to 10 ms: what is waited for
/// (a rotation's copy, a slot given up) takes a few milliseconds as a rule.
class Patience
{
public:
    explicit Patience(int limitMs)
        : _deadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs)), _pauseMs(0)
    {
    }
    bool isOver() const { return std::chrono::steady_clock::now() >= _deadline; }
    void pause()
    {
        _pauseMs = std::min(_pauseMs + 1, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(_pauseMs));
    }

private:
    std::chrono::steady_clock::time_point _deadline;
    int _pauseMs;
};

/// The first bytes of the file: lines are only appended, so they change
/// only when a rotation truncates it.
const int HeadBytes = 256;

QByteArray headOf(int fd)
{
    char head[HeadBytes];
    ssize_t n;
    while ((n = ::pread(fd, head, sizeof head, 0)) < 0 && errno == EINTR) {
    }
    return QByteArray(head, int(std::max<ssize_t>(n, 0)));
}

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

void KDebug::setLogLockWaitLimitMs(int limitMs)
{
    s_lockWaitLimitMs.store(limitMs);
}

KDebug::KDebugSink::KDebugSink(FILE* file, debug_level_t level, const QByteArray& streamName)
    : SinkGate{level, false, false}, _fstream(file), _streamName(streamName), _rotatable(false), _maxSize(0),
      _maxLogCacheSize(0), _cBufferThreadSafe(nullptr), _cleanedCircularBuffer(false), _verbosityFiveSeconds(5),
      _savedPrevDebugLevel(level), _ifTimerForVerFive(false), _errIdDropBuffer(-1), _rotationSem(nullptr),
      _lockedWrites(false), _heldSlot(-1), _triedSlot(-1), _rotating(false), _waitSpent(false),
      _openedAtFork(0), _lockCommand(F_OFD_SETLK), _noFileLocks(false)
{
}

KDebug::KDebugSink::KDebugSink()
    : SinkGate{KERROR, false, true}, _fstream(nullptr), _rotatable(false), _maxSize(0), _maxLogCacheSize(0),
      _cBufferThreadSafe(nullptr), _cleanedCircularBuffer(false), _verbosityFiveSeconds(5),
      _savedPrevDebugLevel(KERROR), _ifTimerForVerFive(false), _errIdDropBuffer(-1), _rotationSem(nullptr),
      _lockedWrites(false), _heldSlot(-1), _triedSlot(-1), _rotating(false), _waitSpent(false),
      _openedAtFork(0), _lockCommand(F_OFD_SETLK), _noFileLocks(false)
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
    if (_lockedWrites)
        _openedAtFork = startCountingForks();
}

void KDebug::KDebugSink::ownOpenFileAfterFork()
{
    _openedAtFork = startCountingForks();
    // The inherited locks are the parent's: none is this process's.
    _heldSlot = -1;
    _triedSlot = -1;
    _rotating = false;
    const int fd = ::fileno(_fstream);
    struct stat was;
    if (::fstat(fd, &was) != 0)
        return;
    // The same file, whatever its name holds now; through the name only
    // where there is no /proc, never through a link, and only if the name
    // still holds the file. Failing both, the shared open file stays.
    const int flags = O_RDWR | O_APPEND | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    // Into the same descriptor, so that the stream and every use of it go on.
    const auto adopt = [&](int fresh) {
        if (fresh < 0)
            return false;
        struct stat is;
        const bool same = ::fstat(fresh, &is) == 0 && is.st_dev == was.st_dev && is.st_ino == was.st_ino &&
                          ::dup3(fresh, fd, O_CLOEXEC) == fd;
        ::close(fresh);
        return same;
    };
    char own[64];
    std::snprintf(own, sizeof own, "/proc/self/fd/%d", fd);
    if (adopt(::open(own, flags)) || adopt(::open(_sinkFilePath.constData(), flags | O_NOFOLLOW))) {
        _lockCommand = F_OFD_SETLK;
        return;
    }
    // This process may not open the file (a web server's worker that took
    // another user after the fork, say): its locks are then the process's
    // own, which no fork shares. They go if the process closes any other
    // descriptor of the file.
    _lockCommand = F_SETLK;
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
    const int fd = ::fileno(_fstream);
    QByteArray headBefore;
    {
        QMutexLocker writer(&_writeMutex);
        if (forkedSince(_openedAtFork))
            ownOpenFileAfterFork();
        // The first bytes are read before the slot is tried, not after a
        // failed try: by then the rotation that held it off may have
        // truncated the file, and lines written since would pass for the
        // file as it was, making the wait look like another's lock.
        if (mayWrite(fd, &headBefore)) {
            writeAll(fd, line.constData(), size_t(line.size()));
            return;
        }
    }
    // Another process is rotating the file, or locks it: waited for without
    // this sink's mutex, so that its other writers wait on their own.
    const auto start = std::chrono::steady_clock::now();
    for (Patience patience(s_lockWaitLimitMs.load());;) {
        patience.pause();
        QMutexLocker writer(&_writeMutex);
        const bool may = mayWrite(fd);
        if (may || patience.isOver()) {
            // A rotation truncated the file; any other lock waited for was no
            // rotation's, and the sink waits for none again. An empty file
            // was a rotation's only for a moment.
            _knownHead = headOf(fd);
            const bool anothersLock = headBefore.isEmpty() ? msSince(start) > LettingInGraceMs
                                                           : _knownHead == headBefore;
            if (!_waitSpent && !_rotating && (!may || anothersLock))
                spendTheWait();
            writeAll(fd, line.constData(), size_t(line.size()));
            return;
        }
    }
}

bool KDebug::KDebugSink::mayWrite(int fd, QByteArray* headBefore)
{
    const qint64 slot = currentSlot();
    if (slot == _heldSlot)
        return true;
    // In this sink's own rotation its mutex holds its lines off the copy.
    if (_rotating || _noFileLocks)
        return true;
    if (_waitSpent) {
        // Lines go without waiting, but a slot is tried once in each: while
        // another's lock is gone, the guard is back.
        if (slot != _triedSlot) {
            _triedSlot = slot;
            takeSlot(fd, slot);
        }
        return true;
    }
    if (headBefore) {
        // Only a truncation changes the first bytes once the file has that
        // many: read again only until then (one read a line would cost a
        // worker that writes a line now and then a call a line). A rotation
        // of another's since leaves them stale, which costs at most one
        // wait more before another's lock spends it.
        if (_knownHead.size() < HeadBytes)
            _knownHead = headOf(fd);
        *headBefore = _knownHead;
    }
    return takeSlot(fd, slot) || _noFileLocks;
}

bool KDebug::KDebugSink::takeSlot(int fd, qint64 slot)
{
    const LockOutcome outcome = setLock(_lockCommand, fd, F_RDLCK, FirstSlotByte + slot, 1);
    // The slot before is given up either way: a rotation does not wait for
    // a writer that has seen it.
    if (_heldSlot >= 0)
        setLock(_lockCommand, fd, F_UNLCK, FirstSlotByte + _heldSlot, 1);
    _heldSlot = -1;
    if (outcome == Taken) {
        _heldSlot = slot;
        return true;
    }
    // Where the file system has no such locks, lines are written all the same.
    if (outcome == NoLocks)
        _noFileLocks = true;
    return false;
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
    // Another thread checking or rotating: this line's check is left to the
    // next line, as when another process holds the semaphore.
    std::unique_lock<QMutex> locker(_mutex, std::try_to_lock);
    if (!locker.owns_lock() || !_rotationSem)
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

    // Every writer of the file in the other processes waits until the copy
    // holds all the file had and the file is empty again, so that no line
    // falls between the two (for a bounded time: a lock another holds for
    // good leaves the rotation as it was without one).
    class WritersHeldOff
    {
    public:
        explicit WritersHeldOff(KDebugSink& sink) : _sink(sink) { _sink.holdOffWriters(); }
        ~WritersHeldOff()
        {
            if (_held) {
                QMutexLocker writer(&_sink._writeMutex);
                _sink.letWritersIn();
            }
        }
        /// Under _writeMutex.
        void letInNow()
        {
            _sink.letWritersIn();
            _held = false;
        }
        WritersHeldOff(const WritersHeldOff&) = delete;
        WritersHeldOff& operator=(const WritersHeldOff&) = delete;

    private:
        KDebugSink& _sink;
        bool _held = true;
    } heldOff(*this);

    bool copied = true;
    {
        // And this sink's own writers, for the copy.
        QMutexLocker writer(&_writeMutex);
        struct stat info;
        copied = ::fstat(source, &info) == 0 && ::fchmod(target, info.st_mode & 07777) == 0;
        off_t copiedBytes = 0;
        char buffer[65536];
        int rounds = 0;
        while (copied) {
            const ssize_t n = ::pread(source, buffer, sizeof buffer, copiedBytes);
            if (n < 0 && errno == EINTR)
                continue;
            if (n == 0) {
                // A write under way holds the file's inode lock, as does an
                // allocation of its first byte: once that is through, what
                // the write added is there to copy too, so that no line is
                // lost whose writer was held up inside its write (by the
                // disk, say). Where the file system allocates no such way,
                // the copy is done.
                if (++rounds > 8 || ::fallocate(source, FALLOC_FL_KEEP_SIZE, 0, 1) != 0 ||
                    ::fstat(source, &info) != 0 || info.st_size <= copiedBytes)
                    break;
                continue;
            }
            copied = n > 0 && writeAll(target, buffer, size_t(n));
            copiedBytes += n;
        }
        if (::close(target) != 0)
            copied = false;
        if (copied && ::ftruncate(source, 0) == 0) {
            // The others in before this sink's own writers: until then the
            // file stays empty, so that a writer of another process held off
            // meanwhile finds it changed, and knows the wait a rotation's.
            heldOff.letInNow();
            _knownHead.clear();
            return true;
        }
    }
    ::unlink(copyPath.constData());
    return false;
}

void KDebug::KDebugSink::holdOffWriters()
{
    const int fd = ::fileno(_fstream);
    bool spent = false;
    {
        QMutexLocker writer(&_writeMutex);
        if (forkedSince(_openedAtFork))
            ownOpenFileAfterFork();
        _rotating = true;
        if (_noFileLocks)
            return;
        spent = _waitSpent;
    }
    const int limitMs = s_lockWaitLimitMs.load();
    // The slots to come: from now on no writer of another process takes one.
    // (A writer takes the slot it is in: the first slot to come is counted
    // afresh on each try.) Once the wait is spent, tried once.
    // Only time spent waiting counts: a lock taken at the first try waited
    // for no one, however long a busy machine took to grant the call.
    LockOutcome outcome = Busy;
    auto start = std::chrono::steady_clock::now();
    bool waited = false;
    for (Patience patience(spent ? 0 : limitMs);;) {
        outcome = setLock(_lockCommand, fd, F_WRLCK, FirstSlotByte + currentSlot() + 1, 0);
        if (outcome != Busy || patience.isOver())
            break;
        patience.pause();
        waited = true;
    }
    {
        QMutexLocker writer(&_writeMutex);
        if (outcome == NoLocks)
            _noFileLocks = true;
        if (outcome == Busy || (waited && msSince(start) > SlotsToComeGraceMs))
            spendTheWait();
        spent = _waitSpent;
    }
    if (outcome != Taken)
        return;
    // The recent slots, as their writers see the rotation or fall silent
    // for long enough (after RecentSlots slots, none is recent any more).
    // Once the wait is spent, no longer than a rotation's own waits.
    outcome = Busy;
    start = std::chrono::steady_clock::now();
    waited = false;
    for (Patience patience(spent ? int(RotationGraceMs) : limitMs);;) {
        const qint64 recent = std::max<qint64>(0, currentSlot() - RecentSlots);
        outcome = setLock(_lockCommand, fd, F_WRLCK, FirstSlotByte + recent, 0);
        if (outcome != Busy || patience.isOver())
            break;
        patience.pause();
        waited = true;
    }
    if (outcome == Busy || (waited && msSince(start) > RotationGraceMs)) {
        QMutexLocker writer(&_writeMutex);
        spendTheWait();
    }
}

void KDebug::KDebugSink::letWritersIn()
{
    if (!_noFileLocks)
        setLock(_lockCommand, ::fileno(_fstream), F_UNLCK, FirstSlotByte, 0);
    // This sink's own slot went with the rest.
    _heldSlot = -1;
    _rotating = false;
}
