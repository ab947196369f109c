#ifndef STREAMTIMER_H
#define STREAMTIMER_H

#include "KTime.h"
#include "kovo_sapi.h"

#include <QtCore/QByteArray>
#include <QtCore/QSet>

/// Times one stream call and books it as local or network I/O of the
/// request. One stopwatch serves the process, so only the outermost call of
/// a nest is measured.
class StreamTimer
{
public:
    enum StreamType
    {
        TYPE_NONE = -1,
        TYPE_IO = 0,
        TYPE_NETWORK = 1
    };

    /// `stream` may point at a null stream (an open): the type is then taken
    /// from the wrapper, or from the new stream when the call ends.
    explicit StreamTimer(php_stream** stream, php_stream_wrapper* wrapper = nullptr);
    ~StreamTimer();
    StreamTimer(const StreamTimer&) = delete;
    StreamTimer& operator=(const StreamTimer&) = delete;

    StreamType getStreamType() const { return _streamType; }
    void setStreamType(StreamType type) { _streamType = type; }
    bool getNeedToTime() const { return _needToTime; }
    void setNeedToTime(bool need) { _needToTime = need; }

    static bool isNetworkStream(const php_stream* stream);
    static bool isNetworkStreamWrapper(const php_stream_wrapper* wrapper);
    static bool isLocalLabel(const char* label);
    /// While one lives, stream calls are not measured (the module's own reads
    /// are no I/O of the application).
    class Suspend
    {
    public:
        Suspend() : _owner(!timer.isStarted())
        {
            if (_owner)
                timer.start();
        }
        ~Suspend()
        {
            if (_owner)
                timer.reset();
        }
        Suspend(const Suspend&) = delete;
        Suspend& operator=(const Suspend&) = delete;

    private:
        bool _owner;
    };

    /// Drops a measurement a request left running.
    static void resetTimer() { timer.reset(); }

private:
    php_stream** _stream;
    bool _needToTime = false;
    StreamType _streamType = TYPE_NONE;
    static KTime timer;
};

#endif // STREAMTIMER_H
