#ifndef KDEBUGSINK_H
#define KDEBUGSINK_H

#include "KDebug.h"

#include <QtCore/QDateTime>
#include <QtCore/QMutex>
#include <QtCore/QStringList>

#include <cstdio>

class KMutex;
class KSemaphore;
template <class Lock>
class KCyclicBuffer;

/// One destination of log lines: a file, or standard output / error, with
/// its level, rotation and cache of suppressed lines.
class KDebug::KDebugSink : public KDebug::SinkGate
{
public:
    /// A live sink writing to `file`.
    KDebugSink(FILE* file, debug_level_t level, const QByteArray& streamName);
    /// A placeholder left in a slot by unregisterStream: lines to it vanish.
    KDebugSink();
    ~KDebugSink();

    FILE* getFStream() const { return _fstream; }
    bool isDummy() const { return _isDummy; }
    const QByteArray& getStreamName() const { return _streamName; }
    /// The path of the file the sink writes; a plain file's lines are from
    /// then on written as writeLine says.
    void setFilePath(const QByteArray& path);

    /// Writes one line (`line` ends with its line break). To a plain file it
    /// goes in one write, held off while another process rotates the file,
    /// so that no line of any process is cut by a rotation or lost in it.
    void writeLine(const QByteArray& line);

    /// Rotation by size in MB (0 = off). Throws KException when the rotation
    /// semaphore cannot be made for this file's name.
    void setRotationSize(int megabytes);
    /// The check after every written line: once the file is larger than the
    /// limit, one process at a time rotates it.
    void reportFlushed();
    qint64 getLogSize();
    /// Copies the file beside itself under a time-stamped name and truncates
    /// it in place, with every writer of the file held off meanwhile; true
    /// when both steps succeeded. In a daemon the copy's name is its own:
    /// whatever another user left there is removed first.
    bool rotateLogFile();

private:
    friend class KDebug;

    KDebugSink(const KDebugSink&) = delete;
    KDebugSink& operator=(const KDebugSink&) = delete;

    /// Closes the file and releases the rotation semaphore and the cache.
    void closeSink();
    QString rotatedCopyPath() const;
    /// Opens the copy's name as a new file; -1 when it cannot be made.
    int createRotatedCopy(const QByteArray& copyPath) const;
    /// Under _writeMutex: whether a line may be written now (false: another
    /// process is rotating the file, or locks it). Where a slot is to be
    /// taken, `headBefore` (if given) gets the file's first bytes as they were
    /// just before the try.
    bool mayWrite(int fd, QByteArray* headBefore = nullptr);
    /// Under _writeMutex: in a process forked since the file was opened, the
    /// sink takes an open file of its own, whose locks are its alone.
    void ownOpenFileAfterFork();
    /// Under _writeMutex: a wait was spent on a lock that was no rotation of
    /// this file; from now on the sink only tries the locks.
    void spendTheWait() { _waitSpent = true; }
    /// Under _writeMutex: takes the lock of `slot` in place of the one held.
    bool takeSlot(int fd, qint64 slot);
    /// For a rotation: keeps other processes' writers off the file (for a
    /// bounded time), and this sink's own from the locks.
    void holdOffWriters();
    /// Under _writeMutex: lets them in again.
    void letWritersIn();

    // _globalDebugLevel, _cacheLogIfEnabled and _isDummy are in SinkGate.
    FILE* _fstream;
    QByteArray _streamName;
    QByteArray _sinkFilePath;
    bool _rotatable;
    qint64 _maxSize;
    qint64 _maxLogCacheSize;
    KCyclicBuffer<KMutex>* _cBufferThreadSafe;
    bool _cleanedCircularBuffer;
    quint32 _verbosityFiveSeconds;
    debug_level_t _savedPrevDebugLevel;
    QDateTime _dt;
    bool _ifTimerForVerFive;
    int _errIdDropBuffer;
    QStringList _errorIDListDropBuffer;
    KSemaphore* _rotationSem;
    QMutex _mutex;
    /// Lines to a plain file are written one at a time, under a lock of the
    /// open file that its threads share (see writeLine); the fields below
    /// are guarded by _writeMutex.
    bool _lockedWrites;
    QMutex _writeMutex;
    /// The time slot whose lock the sink holds (-1: none): while it lasts,
    /// a line is written without a system call of its own.
    qint64 _heldSlot;
    /// The slot of the last try made without waiting.
    qint64 _triedSlot;
    /// This sink is rotating the file: its writers are held off by the mutex.
    bool _rotating;
    /// The sink spent its one bounded wait on another's lock: its lines and
    /// rotations only try the locks from then on.
    bool _waitSpent;
    /// The count of forks (see ownOpenFileAfterFork) when the file was opened.
    unsigned _openedAtFork;
    /// F_OFD_SETLK, or F_SETLK where a forked process could not open the
    /// file again.
    int _lockCommand;
    /// The file system has no locks of the open file.
    bool _noFileLocks;
    /// The file's first bytes as last read (see mayWrite).
    QByteArray _knownHead;
};

#endif // KDEBUGSINK_H
