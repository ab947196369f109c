#include "MonStatsReporter.h"

#include "KStatisticsRecord.h"
#include "KStatsAggregator.h"
#include "KStatsReporter.h"

MonStatsReporter* MonStatsReporter::_instance = nullptr;

namespace
{
// An interval of 0 in the statistics file would make the interval arithmetic undefined.
const quint64 FallbackIntervalSeconds = 60;
} // namespace

MonStatsReporter* MonStatsReporter::instance()
{
    if (!_instance)
        _instance = new MonStatsReporter;
    return _instance;
}

void MonStatsReporter::setReporter(KStatsReporter* reporter)
{
    if (reporter != _reporter)
        delete _reporter;
    _reporter = reporter;
}

bool MonStatsReporter::isActive() const
{
    return _reporter && _reporter->getAggregator();
}

quint64 MonStatsReporter::interval() const
{
    if (!isActive() || _reporter->getAggregator()->interval == 0)
        return FallbackIntervalSeconds;
    return _reporter->getAggregator()->interval;
}

void MonStatsReporter::addReports(const QList<KStatisticsRecord>& records)
{
    if (!isActive())
        return;
    for (const KStatisticsRecord& record : records)
        _reporter->addReport(record);
}

void MonStatsReporter::flush()
{
    if (isActive())
        _reporter->flush();
}
