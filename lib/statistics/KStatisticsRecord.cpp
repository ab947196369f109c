/*
 * Holds one statistics value and converts it to and from bytes and to text. The record sets no
 * stream format of its own: the caller must give the same version, byte order and floating-point
 * precision for writing and reading, as KStatisticsRecordList does. The numeric type is also the
 * index into the name table, which ties the table's order to RecordType.
 */
#include "KStatisticsRecord.h"

#include <QtCore/QDataStream>

namespace {

// Entry n is the name of RecordType n, so a name may not be moved or inserted in the middle
// without renumbering the enum, whose values are also in stored records.
const char* const recordTypeStrings[] = {
    "Bytefast_CacheUtilization",
    "Bytefast_CacheHits",
    "Bytefast_CacheMisses",
    "Bytefast_FilesConsumption",
    "Bytefast_MemoryConsumption",
    "Bytefast_MemoryWasted",
    "DataCache_ShmUtilization",
    "DataCache_ShmHits",
    "DataCache_ShmMisses",
    "DataCache_DiskHits",
    "DataCache_DiskMisses",
    "DataCache_NumOfNamespaces",
    "DataCache_ShmNumOfEntries",
    "DataCache_DiskNumOfEntries",
    "PageCache_NumOfRules",
    "PageCache_Hits",
    "PageCache_Misses",
    "PageCache_NonHandledRequests",
    "PageCache_AvgProcessingTimeNonCachedPage",
    "PageCache_AvgProcessingTimeCachedPage",
    "JobQueue_JobsPerStatus",
    "JobQueue_JobsEnqueued",
    "JobQueue_ScheduledJobsEnqueued",
    "JobQueue_JobsDequeued",
    "SessionClustering_AvgSessionSize",
    "SessionClustering_MinSessionSize",
    "SessionClustering_MaxSessionSize",
    "SessionClustering_SessionsPerApp",
    "SessionClustering_SessionsDataSpace",
    "Monitor_NumOfEvents",
    "General_NumberRequestsPerSecond",
    "General_NumberRequests",
    "General_NumberOfPHPWorkers",
    "General_AvgRequestProcessingTime",
    "General_MaxRequestProcessingTime",
    "General_MinRequestProcessingTime",
    "General_AvgRequestProcessingTimePerApp",
    "General_AvgMemoryUsage",
    "General_AvgCpuUsage",
    "General_AvgRequestOutputSize",
    "General_AvgDatabaseTime",
    "General_AvgNetworkTime",
    "General_AvgLocalTime",
    "General_ActiveSessions",
    "Monitor_NumOfInfoEvents",
    "Monitor_NumOfWarningEvents",
    "Monitor_NumOfSevereEvents",
    "General_UserAgentBrowserDistribution",
    "General_UserAgentOsDistribution",
    "General_GeoDistribution",
    "General_RequestsLatency",
    "General_MobileDatabaseTime",
    "General_MobileNetworkTime",
    "General_MobileLocalTime",
    "General_MobileRequestsLatency",
    "General_AvgMobileRequestProcessingTime",
    "General_OutputSendTime",
    "General_MobileOutputSendTime",
};

const int recordTypeCount = int(sizeof(recordTypeStrings) / sizeof(recordTypeStrings[0]));
// Also catches a lost comma, which would join two neighbouring names into one and leave 57
// entries. It checks the number of names, not their order.
static_assert(sizeof(recordTypeStrings) / sizeof(recordTypeStrings[0]) == 58, "one name per entry type");

} // namespace

// The namespace starts empty but not null, while userModule and userAgent start null. QDataStream
// keeps that difference: length 0 for the first, -1 for the others.
KStatisticsRecord::KStatisticsRecord()
    : id(-1)
    , type(-1)
    , subType(-1)
    , appId(-1)
    , nodeId(-1)
    , counter(0)
    , fromTime(0)
    , untilTime(0)
    , nameSpace("")
    , samples(0)
{
}

KStatisticsRecord::~KStatisticsRecord() = default;

QDataStream& KStatisticsRecord::toByteArray(QDataStream& stream) const
{
    // The times travel as their low 32 bits.
    stream << type << subType << appId << nodeId << counter << quint32(quint64(fromTime))
           << quint32(quint64(untilTime)) << userModule << nameSpace << samples << userAgent;
    // The row id is not written, so a record read back does not know its table row.
    return stream;
}

QDataStream& KStatisticsRecord::fromByteArray(QDataStream& stream)
{
    // The times are read into 32-bit variables first, because reading straight into the 64-bit
    // fields would take eight bytes each and shift the rest of the record.
    quint32 from = 0;
    quint32 until = 0;
    stream >> type >> subType >> appId >> nodeId >> counter >> from >> until >> userModule >> nameSpace >> samples
        >> userAgent;
    // Widening an unsigned value adds no sign: a time of -1 comes back as 4294967295, and
    // 4294967301 comes back as 5. A short stream is not reported here; the caller has to check its
    // status.
    fromTime = from;
    untilTime = until;
    return stream;
}

QString KStatisticsRecord::getUniqueId() const
{
    // Type 31, subtype -1, node 0, application 5 and start 600 give "31:-1:0:5:600". Counter,
    // samples, end time and the byte arrays do not take part, so records differing only in those
    // share an id.
    return QStringLiteral("%1:%2:%3:%4:%5").arg(type).arg(subType).arg(nodeId).arg(appId).arg(fromTime);
}

QString KStatisticsRecord::toString() const
{
    // The namespace ends at its first zero byte, as a C string would.
    const int end = nameSpace.indexOf('\0');
    const QByteArray ns = end < 0 ? nameSpace : nameSpace.left(end);
    // Joined piece by piece, so a percent sign in the namespace stays plain text. The counter has
    // six significant digits: 1234567 is shown as 1.23457e+06.
    return QStringLiteral("Record: ") + typeName(type) + QStringLiteral(" SubType: ") + QString::number(subType)
           + QStringLiteral(" Counter: ") + QString::number(counter, 'g', 6) + QStringLiteral(" NameSpace: ")
           + QString::fromUtf8(ns);
}

QString KStatisticsRecord::typeName(qint32 type)
{
    // The type can come from a stream or be the initial -1, so both ends are checked before it is
    // used as an index; 57 is the last valid one.
    if (type < 0 || type >= recordTypeCount)
        return QString();
    return QString::fromLatin1(recordTypeStrings[type]);
}
