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
    void setFilePath(const QByteArray& path) { _sinkFilePath = path; }

    /// Rotation by size in MB (0 = off). Throws KException when the rotation
    /// semaphore cannot be made for this file's name.
    void setRotationSize(int megabytes);
    /// The check after every written line: once the file is larger than the
    /// limit, one process at a time rotates it.
    void reportFlushed();
    qint64 getLogSize();
    /// Copies the file beside itself under a time-stamped name and truncates
    /// it in place; true when both steps succeeded.
    bool rotateLogFile();

private:
    friend class KDebug;

    KDebugSink(const KDebugSink&) = delete;
    KDebugSink& operator=(const KDebugSink&) = delete;

    /// Closes the file and releases the rotation semaphore and the cache.
    void closeSink();
    QString rotatedCopyPath() const;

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
};

#endif // KDEBUGSINK_H
