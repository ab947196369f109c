#ifndef AGGRESULTDATA_H
#define AGGRESULTDATA_H

#include "KMonitorDefines.h"

/// The aggregator's verdict on one occurrence of an event.
enum AggResult_t : qint32
{
    AR_NONE = 0,
    AR_FIRST_TIME = 1,
    AR_REPORTING_POINT = 2,
    AR_AGGREGATED = 3,
    AR_TTL_ELAPSED = 4,
    AR_FLUSHED = 5
    // 6 was "out of time": an occurrence older than its key's period, once
    // ignored; such occurrences are counted now, so no verdict carries it.
};

/// The verdict for one occurrence, with the counts the following stages act on.
/// For AR_TTL_ELAPSED it describes the period that ended.
class AggResultData
{
public:
    AggResultData() : _result(AR_NONE), _repeatCount(0), _repeatCountDelta(0), _prevOccurrence(0) {}

    void repeated(Repeats_t count, Repeats_t delta, AggResult_t result)
    {
        _repeatCount = count;
        _repeatCountDelta = delta;
        _result = result;
        _prevOccurrence = 0;
    }
    void ttlElapsed(Repeats_t count, Repeats_t delta, qint64 prevOccurrence)
    {
        set(AR_TTL_ELAPSED, count, delta, prevOccurrence);
    }
    void flushed(Repeats_t count, Repeats_t delta, qint64 prevOccurrence)
    {
        set(AR_FLUSHED, count, delta, prevOccurrence);
    }
    void reset() { *this = AggResultData(); }

    void setAggKey(const AggKey_t& aggKey) { _aggKey = aggKey; }
    const AggKey_t& getAggKey() const { return _aggKey; }
    AggResult_t getResult() const { return _result; }
    Repeats_t getRepeatCount() const { return _repeatCount; }
    Repeats_t getRepeatCountDelta() const { return _repeatCountDelta; }
    qint64 getPrevOccurrence() const { return _prevOccurrence; }

private:
    void set(AggResult_t result, Repeats_t count, Repeats_t delta, qint64 prevOccurrence)
    {
        _result = result;
        _repeatCount = count;
        _repeatCountDelta = delta;
        _prevOccurrence = prevOccurrence;
    }

    AggKey_t _aggKey;
    AggResult_t _result;
    Repeats_t _repeatCount;
    Repeats_t _repeatCountDelta;
    qint64 _prevOccurrence;
};

#endif // AGGRESULTDATA_H
