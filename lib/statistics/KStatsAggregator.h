#ifndef KSTATSAGGREGATOR_H
#define KSTATSAGGREGATOR_H

#include "KStatisticsRecord.h"

#include <QtCore/QByteArray>
#include <QtCore/QMap>

class KStatisticsRecordList;

/// Folds statistics records into one aggregate per aggregation key, by the
/// rule of each entry type (replace, sum, minimum, maximum, weighted average),
/// for one interval aligned to the epoch. Not synchronised.
class KStatsAggregator
{
public:
    /// An interval of 0 seconds leaves the interval start unaligned.
    explicit KStatsAggregator(quint64 intervalSeconds);
    virtual ~KStatsAggregator();
    KStatsAggregator(const KStatsAggregator&) = default;
    KStatsAggregator& operator=(const KStatsAggregator&) = default;

    /// Applies the record's rule; types without a rule change nothing.
    void add(const KStatisticsRecord& record);
    void replace(const KStatisticsRecord& record);
    void sum(const KStatisticsRecord& record);
    void minimum(const KStatisticsRecord& record);
    void maximum(const KStatisticsRecord& record);
    void avg(const KStatisticsRecord& record);

    /// Milliseconds to seconds for the time-valued types 40, 41, 42 and 56.
    /// Each call divides again.
    void finalize();
    /// A new list (the caller owns it) timed fromTime, aggregates in key order.
    KStatisticsRecordList* toList() const;
    /// The aggregate with the smallest key, or a default record.
    KStatisticsRecord getFirst() const;
    /// Drops the aggregates and restarts the interval at the aligned current time.
    void clear();

    QMap<QByteArray, KStatisticsRecord> records;
    quint64 interval;
    qint64 fromTime;
};

#endif // KSTATSAGGREGATOR_H
