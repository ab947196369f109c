#ifndef KMAGGREGATOR_H
#define KMAGGREGATOR_H

#include "AggregationData.h"

#include <QtCore/QHash>
#include <QtCore/QList>

typedef QHash<AggKey_t, AggregationData> AggHash_t;

/// Decides for each occurrence of an event whether it is reported now or only
/// counted: the first occurrence of a key in full, later ones at reporting
/// points whose spacing doubles from 2 seconds up to the maximum interval. A
/// key quiet for the TTL, or a period older than a day, starts afresh.
///
/// Process memory, one per aggregate stage. Records idle for longer than the
/// TTL whose counts were all handed out are dropped, so that a stream of
/// unique keys cannot grow the map without bound.
class KMAggregator
{
public:
    KMAggregator(qint64 aggTTL, qint32 maxReportingPointInterval, bool disableAggregation);
    virtual ~KMAggregator();

    void aggregate(const AggKey_t& aggKey, qint64 time, AggResultData& result, Repeats_t count, bool groupOfOne);
    void deleteAggKey(const AggKey_t& aggKey);
    void deleteAggKeys(const QList<AggKey_t>& aggKeys);
    void deleteAllAggKeys();
    bool isTtlAlapsed(const AggKey_t& aggKey, qint64 time);
    AggHash_t& getAggData() { return _aggHash; }

    static const qint64 AggMaxTime = 86400;

private:
    KMAggregator(const KMAggregator&) = delete;
    KMAggregator& operator=(const KMAggregator&) = delete;

    /// The idle time after which a record that holds nothing unreported goes.
    qint64 idleLimit() const { return _aggTTL > 0 ? _aggTTL : _aggMaxTime; }
    void dropIdleRecords(qint64 now);

    AggHash_t _aggHash;
    qint64 _aggTTL;
    qint64 _aggMaxTime;
    qint32 _maxReportingPointInterval;
    bool _disableAggregation;
    qint64 _lastIdleSweep;
};

#endif // KMAGGREGATOR_H
