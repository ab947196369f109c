#ifndef AGGREGATIONDATA_H
#define AGGREGATIONDATA_H

#include "AggResultData.h"

/// The counts and times of one aggregation key: occurrences of the current
/// period, the spacing of its reporting points and the latest verdict.
class AggregationData
{
public:
    AggregationData();
    /// A record that already stands for `repeats` reported occurrences.
    explicit AggregationData(Repeats_t repeats);

    /// Counts one occurrence at `time` standing for `count` occurrences and
    /// sets the verdict; `forceReportingPoint` makes every one a reporting point.
    void aggregate(qint64 time, Repeats_t count, qint32 maxInterval, bool forceReportingPoint);
    /// False when the TTL is 0 (off).
    bool isTTLElapsed(qint64 ttl, qint64 time) const;
    bool isMaxTime(qint64 maxTime, qint64 time) const;
    void calcRepeatsDelta();
    /// Starts a new period at `time`; the last delta base is kept.
    void reset(qint64 time);

    void setGroupOfSizeOne(bool groupOfSizeOne) { _groupOfSizeOne = groupOfSizeOne; }
    qint64 getLastAgg() const { return _lastAgg; }
    Repeats_t getRepeats() const { return _repeats; }
    Repeats_t getRepeatsDelta() const { return _repeatsDelta; }
    AggResult_t getAggStatus() const { return _status; }
    /// Whether every counted occurrence has been handed out (by a reporting
    /// point, a flush or a reset).
    bool hasNothingUnreported() const { return _repeats == 0 || _repeats == _lastRepeats; }

private:
    Repeats_t _repeats;
    Repeats_t _lastRepeats;
    Repeats_t _repeatsDelta;
    qint32 _nextReportingPointInterval;
    qint64 _firstAgg;
    qint64 _lastAgg;
    qint64 _lastReportingPoint;
    AggResult_t _status;
    bool _groupOfSizeOne;
};

#endif // AGGREGATIONDATA_H
