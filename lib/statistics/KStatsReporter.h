#ifndef KSTATSREPORTER_H
#define KSTATSREPORTER_H

#include "KDebug.h"

#include <QtCore/QByteArray>

class KStatisticsRecord;
class KStatisticsReporter;
class KStatsAggregator;

/// Gathers a daemon's statistics records between two flushes, folded per
/// aggregation key, and writes them as one "*.kstat" file on each flush.
/// Without init it accepts and drops records: statistics are off.
class KStatsReporter
{
public:
    KStatsReporter();
    /// Called once: the interval aligns the time written into each file.
    virtual void init(const QByteArray& dataDir, quint64 intervalSeconds, KDebug::StreamId streamId);
    virtual ~KStatsReporter();
    virtual void addReport(const KStatisticsRecord& record);
    /// Writes what was gathered since the previous flush (at most one file)
    /// and starts a new interval. Never throws for a failed write.
    virtual void flush();
    /// Drops what was gathered and restarts the interval.
    void clear();

    /// Null while statistics are off, so an owner can skip building records.
    KStatsAggregator* getAggregator() const { return aggregator; }

protected:
    KStatsAggregator* aggregator;
    KStatisticsReporter* statisticsReporter;
    KDebug::StreamId streamId;

private:
    KStatsReporter(const KStatsReporter&) = delete;
    KStatsReporter& operator=(const KStatsReporter&) = delete;
};

#endif // KSTATSREPORTER_H
