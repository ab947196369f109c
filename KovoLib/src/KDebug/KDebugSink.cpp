#include "KDebugSink.h"

#include "KCyclicBuffer.h"

KDebug::KDebugSink::KDebugSink(FILE* file, debug_level_t level, const QByteArray& streamName)
    : _globalDebugLevel(level), _fstream(file), _streamName(streamName), _rotatable(false), _maxSize(0),
      _cacheLogIfEnabled(false), _maxLogCacheSize(0), _cBufferThreadSafe(nullptr), _cleanedCircularBuffer(false),
      _verbosityFiveSeconds(5), _savedPrevDebugLevel(level), _ifTimerForVerFive(false), _errIdDropBuffer(-1),
      _rotationSem(nullptr), _isDummy(false)
{
}

KDebug::KDebugSink::KDebugSink()
    : _globalDebugLevel(KERROR), _fstream(nullptr), _rotatable(false), _maxSize(0), _cacheLogIfEnabled(false),
      _maxLogCacheSize(0), _cBufferThreadSafe(nullptr), _cleanedCircularBuffer(false), _verbosityFiveSeconds(5),
      _savedPrevDebugLevel(KERROR), _ifTimerForVerFive(false), _errIdDropBuffer(-1), _rotationSem(nullptr),
      _isDummy(true)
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
    if (_cBufferThreadSafe) {
        _cBufferThreadSafe->clean();
        delete _cBufferThreadSafe;
        _cBufferThreadSafe = nullptr;
    }
    _cacheLogIfEnabled = false;
}

void KDebug::KDebugSink::reportFlushed()
{
}
