#ifndef KTIME_H
#define KTIME_H

#include <QtCore/QtGlobal>

#include <sys/time.h>

typedef struct timeval TimeVal_t;

/// Sets `result` to `end` minus `start`, microseconds kept within one second
/// (a value of exactly 1,000,000 stays as it is).
void KTIME_DIFF(const TimeVal_t& start, const TimeVal_t& end, TimeVal_t& result);

/// A microsecond stopwatch over the time of day.
class KTime
{
public:
    KTime();
    virtual ~KTime();

    void reset();
    void start();
    // Inline: the hook layer starts and stops two watches on every PHP call.
    void start(const TimeVal_t& startTime)
    {
        _start = startTime;
        _started = true;
    }
    bool isStarted() const { return _started; }
    /// Microseconds since the start, 0 when not running; stops the watch.
    qint64 stop();
    qint64 stop(const TimeVal_t& endTime)
    {
        if (!_started)
            return 0;
        _started = false;
        const qint64 result = qint64(endTime.tv_sec - _start.tv_sec) * 1000000 + qint64(endTime.tv_usec - _start.tv_usec);
        _start.tv_sec = 0;
        _start.tv_usec = 0;
        return result;
    }
    /// Microseconds since the start, 0 when not running; keeps running.
    qint64 elapsed() const;
    /// The same at `now`, for a caller that has read the clock already.
    qint64 elapsed(const TimeVal_t& now) const
    {
        return _started ? qint64(now.tv_sec - _start.tv_sec) * 1000000 + qint64(now.tv_usec - _start.tv_usec) : 0;
    }
    qint64 elapsedInMilli() const { return elapsed() / 1000; }

    static void getTimestamp(TimeVal_t& tv) { ::gettimeofday(&tv, nullptr); }
    static qint64 toMilliseconds(const TimeVal_t& tv);
    static TimeVal_t diff(const TimeVal_t& end, const TimeVal_t& start);

    void setStart(const TimeVal_t& startTime) { _start = startTime; }
    const TimeVal_t& getStart() const { return _start; }

private:
    static qint64 toMicroseconds(const TimeVal_t& tv);

    qint64 _elapsed;
    TimeVal_t _start;
    bool _started;
};

#endif // KTIME_H
