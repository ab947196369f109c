#include "KStatsReporter.h"

#include "KStatisticsRecordList.h"
#include "KStatisticsReporter.h"
#include "KStatsAggregator.h"

KStatsReporter::KStatsReporter()
    : aggregator(nullptr)
    , statisticsReporter(nullptr)
    , streamId(KDebug::STDERR)
{
}

void KStatsReporter::init(const QByteArray& dataDir, quint64 intervalSeconds, KDebug::StreamId stream)
{
    streamId = stream;
    delete aggregator;
    delete statisticsReporter;
    aggregator = new KStatsAggregator(intervalSeconds);
    statisticsReporter = new KStatisticsReporter(dataDir, qint64(intervalSeconds), streamId);
}

KStatsReporter::~KStatsReporter()
{
    delete aggregator;
    delete statisticsReporter;
}

void KStatsReporter::addReport(const KStatisticsRecord& record)
{
    if (!aggregator)
        return;
    kDebug3(streamId) << "Aggregating report- Record:" << record.type << KStatisticsRecord::typeName(record.type)
                      << "SubType:" << record.subType << "Counter:" << record.counter << "Samples:" << record.samples
                      << "From time:" << record.fromTime << "NameSpace:" << record.nameSpace;
    aggregator->add(record);
}

void KStatsReporter::flush()
{
    if (!aggregator || !statisticsReporter) {
        kDebug1(streamId) << "Flushing statistics: No aggregator! Did you remember to call KStatsReporter::startup()?. "
                             "Flushing is discarded...";
        return;
    }
    kDebug3(streamId) << "Flushing statistics reporter ( from time" << aggregator->fromTime << ")";
    aggregator->finalize();
    statisticsReporter->setList(aggregator->toList());
    const int count = aggregator->records.size();
    aggregator->clear();
    if (count == 0) {
        kDebug3(streamId) << "No statistics to report";
        return;
    }
    kDebug2(streamId) << "Reporting" << count << "statistics to Kovo Server...";
    statisticsReporter->send();
    kDebug2(streamId) << "Reporting statistics to Kovo Server... done";
}

void KStatsReporter::clear()
{
    if (aggregator)
        aggregator->clear();
}
