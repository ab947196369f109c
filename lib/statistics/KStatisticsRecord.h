#ifndef KSTATISTICSRECORD_H
#define KSTATISTICSRECORD_H

#include <QtCore/QByteArray>
#include <QtCore/QString>

class QDataStream;

/// One statistics sample, or one aggregate of samples, of one statistic.
/// Its byte form is part of every "*.kstat" file and queue entry, so the field
/// order of toByteArray/fromByteArray is fixed; the row id is not part of it.
class KStatisticsRecord
{
public:
    enum RecordType
    {
        Bytefast_CacheUtilization = 0,
        Bytefast_CacheHits = 1,
        Bytefast_CacheMisses = 2,
        Bytefast_FilesConsumption = 3,
        Bytefast_MemoryConsumption = 4,
        Bytefast_MemoryWasted = 5,
        DataCache_ShmUtilization = 6,
        DataCache_ShmHits = 7,
        DataCache_ShmMisses = 8,
        DataCache_DiskHits = 9,
        DataCache_DiskMisses = 10,
        DataCache_NumOfNamespaces = 11,
        DataCache_ShmNumOfEntries = 12,
        DataCache_DiskNumOfEntries = 13,
        PageCache_NumOfRules = 14,
        PageCache_Hits = 15,
        PageCache_Misses = 16,
        PageCache_NonHandledRequests = 17,
        PageCache_AvgProcessingTimeNonCachedPage = 18,
        PageCache_AvgProcessingTimeCachedPage = 19,
        JobQueue_JobsPerStatus = 20,
        JobQueue_JobsEnqueued = 21,
        JobQueue_ScheduledJobsEnqueued = 22,
        JobQueue_JobsDequeued = 23,
        SessionClustering_AvgSessionSize = 24,
        SessionClustering_MinSessionSize = 25,
        SessionClustering_MaxSessionSize = 26,
        SessionClustering_SessionsPerApp = 27,
        SessionClustering_SessionsDataSpace = 28,
        Monitor_NumOfEvents = 29,
        General_NumberRequestsPerSecond = 30,
        General_NumberRequests = 31,
        General_NumberOfPHPWorkers = 32,
        General_AvgRequestProcessingTime = 33,
        General_MaxRequestProcessingTime = 34,
        General_MinRequestProcessingTime = 35,
        General_AvgRequestProcessingTimePerApp = 36,
        General_AvgMemoryUsage = 37,
        General_AvgCpuUsage = 38,
        General_AvgRequestOutputSize = 39,
        General_AvgDatabaseTime = 40,
        General_AvgNetworkTime = 41,
        General_AvgLocalTime = 42,
        General_ActiveSessions = 43,
        Monitor_NumOfInfoEvents = 44,
        Monitor_NumOfWarningEvents = 45,
        Monitor_NumOfSevereEvents = 46,
        General_UserAgentBrowserDistribution = 47,
        General_UserAgentOsDistribution = 48,
        General_GeoDistribution = 49,
        General_RequestsLatency = 50,
        General_MobileDatabaseTime = 51,
        General_MobileNetworkTime = 52,
        General_MobileLocalTime = 53,
        General_MobileRequestsLatency = 54,
        General_AvgMobileRequestProcessingTime = 55,
        General_OutputSendTime = 56,
        General_MobileOutputSendTime = 57
    };

    KStatisticsRecord();
    virtual ~KStatisticsRecord();
    KStatisticsRecord(const KStatisticsRecord&) = default;
    KStatisticsRecord& operator=(const KStatisticsRecord&) = default;

    QDataStream& toByteArray(QDataStream& stream) const;
    /// The two times come back as unsigned 32-bit values; `id` is kept.
    QDataStream& fromByteArray(QDataStream& stream);

    /// "type:subType:nodeId:appId:fromTime": one table row per slot.
    QString getUniqueId() const;
    /// "Record: <name> SubType: <n> Counter: <c> NameSpace: <ns>".
    QString toString() const;

    /// The display name of an entry type; empty outside 0-57.
    static QString typeName(qint32 type);

    qint32 id;
    qint32 type;
    qint32 subType;
    qint32 appId;
    qint32 nodeId;
    double counter;
    qint64 fromTime;
    qint64 untilTime;
    QByteArray userModule;
    QByteArray nameSpace;
    qint32 samples;
    QByteArray userAgent;
};

#endif // KSTATISTICSRECORD_H
