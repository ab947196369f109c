#ifndef KDEBUGSINK_H
#define KDEBUGSINK_H

#include "KDebug.h"

#include <QtCore/QDateTime>
#include <QtCore/QFile>
#include <QtCore/QMutex>
#include <QtCore/QStringList>

#include <cstdio>

class KMutex;
class KSemaphore;
template <class Lock>
class KCyclicBuffer;

/// One destination of log lines: a file, or standard output / error, with
/// its level, rotation and cache of suppressed lines.
class KDebug::KDebugSink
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

    /// The check after every written line (size rotation).
    void reportFlushed();

private:
    friend class KDebug;

    KDebugSink(const KDebugSink&) = delete;
    KDebugSink& operator=(const KDebugSink&) = delete;

    /// Closes the file and releases the rotation semaphore and the cache.
    void closeSink();

    debug_level_t _globalDebugLevel;
    FILE* _fstream;
    QByteArray _streamName;
    QByteArray _sinkFilePath;
    bool _rotatable;
    qint64 _maxSize;
    bool _cacheLogIfEnabled;
    qint64 _maxLogCacheSize;
    KCyclicBuffer<KMutex>* _cBufferThreadSafe;
    bool _cleanedCircularBuffer;
    quint32 _verbosityFiveSeconds;
    debug_level_t _savedPrevDebugLevel;
    QDateTime _dt;
    bool _ifTimerForVerFive;
    int _errIdDropBuffer;
    QStringList _errorIDListDropBuffer;
    QFile _handleToCheckSize;
    KSemaphore* _rotationSem;
    bool _isDummy;
    QMutex _mutex;
};

#endif // KDEBUGSINK_H
