/*
 * Measures intervals by subtracting two gettimeofday() readings. The stopwatch methods here read
 * the clock and leave starting and stopping to the inline overloads that take a timestamp.
 */
#include "KTime.h"

void KTIME_DIFF(const TimeVal_t& start, const TimeVal_t& end, TimeVal_t& result)
{
    result.tv_sec = end.tv_sec - start.tv_sec;
    result.tv_usec = end.tv_usec - start.tv_usec;
    // Borrows a second: from 8 s 900000 to 10 s 200000 gives 2 s and -700000, which becomes 1 s
    // 300000.
    if (result.tv_usec < 0) {
        result.tv_usec += 1000000;
        --result.tv_sec;
    }
    if (result.tv_usec > 1000000) {
        result.tv_usec -= 1000000;
        ++result.tv_sec;
    }
}

KTime::KTime()
{
    reset();
}

KTime::~KTime() = default;

void KTime::reset()
{
    _elapsed = 0;
    _start.tv_sec = 0;
    _start.tv_usec = 0;
    _started = false;
}

void KTime::start()
{
    TimeVal_t now;
    getTimestamp(now);
    start(now);
}

qint64 KTime::stop()
{
    TimeVal_t now;
    getTimestamp(now);
    return stop(now);
}

qint64 KTime::elapsed() const
{
    if (!_started)
        return 0;
    TimeVal_t now;
    getTimestamp(now);
    return toMicroseconds(diff(now, _start));
}

qint64 KTime::toMilliseconds(const TimeVal_t& tv)
{
    // Drops the part below a millisecond: 1 s 1999 us gives 1001.
    return qint64(tv.tv_sec) * 1000 + qint64(tv.tv_usec) / 1000;
}

TimeVal_t KTime::diff(const TimeVal_t& end, const TimeVal_t& start)
{
    TimeVal_t result;
    KTIME_DIFF(start, end, result);
    return result;
}

qint64 KTime::toMicroseconds(const TimeVal_t& tv)
{
    return qint64(tv.tv_sec) * 1000000 + qint64(tv.tv_usec);
}
