/*
 * Maps each aggregation key to its running record and turns an occurrence into a verdict for the
 * caller. aggregate() first sweeps out idle records if a sweep is due, then either closes a period
 * that has run out or counts into the current one. The delete methods clear records in place, and
 * the next sweep can then remove them. Times are passed in by the caller, in the same unit as the
 * TTL and the one-day limit.
 */
#include "KMAggregator.h"

#include "MonitorLog.h"

KMAggregator::KMAggregator(qint64 aggTTL, qint32 maxReportingPointInterval, bool disableAggregation)
    : _aggTTL(aggTTL),
      _aggMaxTime(AggMaxTime),
      _maxReportingPointInterval(maxReportingPointInterval),
      _disableAggregation(disableAggregation),
      _lastIdleSweep(0)
{
    KLOG(MON_LOG, KDebug::KDBG1) << "KMAggregator is up. Agg TTL:" << _aggTTL
                                 << "Max Report Interval:" << _maxReportingPointInterval;
}

KMAggregator::~KMAggregator() = default;

void KMAggregator::aggregate(const AggKey_t& aggKey, qint64 time, AggResultData& result, Repeats_t count,
                             bool groupOfOne)
{
    // At most one sweep per idle limit, so the cost per occurrence stays constant.
    if (time >= _lastIdleSweep + idleLimit())
        dropIdleRecords(time);

    // The reference is taken after the sweep because erasing from the hash could invalidate it. A
    // new key gets an empty record here, whose zero count keeps it out of the elapsed check below.
    AggregationData& data = _aggHash[aggKey];
    data.setGroupOfSizeOne(groupOfOne);
    if (data.getRepeats() > 0 && (data.isMaxTime(_aggMaxTime, time) || data.isTTLElapsed(_aggTTL, time))) {
        // The ended period must be copied into the result before reset() wipes its count and last
        // time. The occurrence that revealed the end is then counted as the first of the new
        // period, but the result carries only AR_TTL_ELAPSED, not that occurrence's own verdict.
        data.calcRepeatsDelta();
        result.ttlElapsed(data.getRepeats(), data.getRepeatsDelta(), data.getLastAgg());
        data.reset(time);
        data.aggregate(time, count, _maxReportingPointInterval, _disableAggregation);
        return;
    }
    data.aggregate(time, count, _maxReportingPointInterval, _disableAggregation);
    result.repeated(data.getRepeats(), data.getRepeatsDelta(), data.getAggStatus());
}

void KMAggregator::dropIdleRecords(qint64 now)
{
    _lastIdleSweep = now;
    const qint64 limit = idleLimit();
    for (auto it = _aggHash.begin(); it != _aggHash.end();) {
        // A record with unreported occurrences stays until a flush or the next
        // occurrence hands them out.
        if (it->hasNothingUnreported() && now - it->getLastAgg() > limit)
            it = _aggHash.erase(it);
        else
            ++it;
    }
}

// The record stays in the map with a count of 0 and status AR_NONE, so the next occurrence of the
// key is a first one again. Its last time of 0 makes it idle for the next sweep.
void KMAggregator::deleteAggKey(const AggKey_t& aggKey)
{
    AggregationData& data = _aggHash[aggKey];
    if (data.getRepeats() != 0)
        data.reset(0);
}

void KMAggregator::deleteAggKeys(const QList<AggKey_t>& aggKeys)
{
    for (const AggKey_t& aggKey : aggKeys)
        deleteAggKey(aggKey);
}

void KMAggregator::deleteAllAggKeys()
{
    KLOG(MON_LOG, KDebug::KDBG1) << "KMAggregator::deleteAllAggKeys";
    for (auto it = _aggHash.begin(); it != _aggHash.end(); ++it) {
        if (it->getRepeats() != 0)
            it->reset(0);
    }
}

// An unknown key gets an empty record from the lookup and answers false, as does a cleared one.
bool KMAggregator::isTtlAlapsed(const AggKey_t& aggKey, qint64 time)
{
    const AggregationData& data = _aggHash[aggKey];
    return data.getRepeats() > 0 && data.isTTLElapsed(_aggTTL, time);
}
