/*
 * Keeps the running count and times of one key and decides which occurrences report that count.
 * aggregate() adds to the total and picks the verdict, and at a reporting point it calls
 * calcRepeatsDelta() to split off what came in since the last one. The two time checks only answer
 * a question; KMAggregator acts on them by calling reset() before it counts the occurrence that
 * opens the next period.
 */
#include "AggregationData.h"

AggregationData::AggregationData()
    : _repeats(0),
      _lastRepeats(0),
      _repeatsDelta(0),
      _nextReportingPointInterval(1),
      _firstAgg(0),
      _lastAgg(0),
      _lastReportingPoint(0),
      _status(AR_NONE),
      _groupOfSizeOne(false)
{
}

// All three counts start equal, so nothing is pending. The status is already past AR_NONE, so the
// next ordinary occurrence becomes a reporting point and not a first one.
AggregationData::AggregationData(Repeats_t repeats)
    : _repeats(repeats),
      _lastRepeats(repeats),
      _repeatsDelta(repeats),
      _nextReportingPointInterval(1),
      _firstAgg(0),
      _lastAgg(0),
      _lastReportingPoint(0),
      _status(AR_FIRST_TIME),
      _groupOfSizeOne(false)
{
}

void AggregationData::aggregate(qint64 time, Repeats_t count, qint32 maxInterval, bool forceReportingPoint)
{
    if (_groupOfSizeOne) {
        reset(time);
        _status = AR_FIRST_TIME;
        _lastReportingPoint = time;
        _repeats = 1;
        return;
    }
    // An occurrence older than the first one counted is still counted: the
    // reports of several workers (or a long request's, sent at its end) reach
    // the daemon in any order, and ignoring the older ones lost them.
    if (_firstAgg == 0 || time < _firstAgg)
        _firstAgg = time;
    _repeats += count;
    // An interval of 1 lets the first occurrence of a period through whatever its time. With a
    // maximum of 3, occurrences at 100, 101 and 102 give a report, a plain count and a report,
    // while the interval goes from 1 to 2 and then to 3, because 4 is capped.
    if (forceReportingPoint || _nextReportingPointInterval == 1 ||
        time >= _lastReportingPoint + _nextReportingPointInterval) {
        _lastReportingPoint = time;
        calcRepeatsDelta();
        const qint32 doubled = _nextReportingPointInterval * 2;
        _nextReportingPointInterval = maxInterval <= doubled ? maxInterval : doubled;
        _status = _status != AR_NONE ? AR_REPORTING_POINT : AR_FIRST_TIME;
    } else {
        _status = _status != AR_NONE ? AR_AGGREGATED : AR_FIRST_TIME;
    }
    // A late occurrence must not move the end of the period back, or the TTL would run out too
    // early.
    if (time > _lastAgg)
        _lastAgg = time;
}

bool AggregationData::isTTLElapsed(qint64 ttl, qint64 time) const
{
    if (ttl == 0)
        return false;
    return time >= _lastAgg + ttl;
}

// The limit itself still belongs to the period: one begun at 1000 with a limit of 86400 includes
// 87400 and is over at 87401. isTTLElapsed() differs, being true as soon as the gap equals the
// TTL.
bool AggregationData::isMaxTime(qint64 maxTime, qint64 time) const
{
    return time - _firstAgg > maxTime;
}

// Moves the base up to the current total, so a second call with no new occurrences yields 0: a
// total of 10 over a base of 4 gives 6, then 0.
void AggregationData::calcRepeatsDelta()
{
    _repeatsDelta = _repeats - _lastRepeats;
    _lastRepeats = _repeats;
}

void AggregationData::reset(qint64 time)
{
    _firstAgg = time;
    _lastAgg = time;
    _repeats = 0;
    _repeatsDelta = 0;
    _lastReportingPoint = 0;
    _status = AR_NONE;
    _nextReportingPointInterval = 1;
}
