#ifndef KSTATSAGGKEY_H
#define KSTATSAGGKEY_H

#include <QtCore/QByteArray>

class KStatisticsRecord;

/// What makes two statistics records one aggregate. Node id, times, user
/// module and samples are not part of it.
struct KStatsAggKey
{
    KStatsAggKey() = default;
    explicit KStatsAggKey(const KStatisticsRecord& record);

    /// type, subType, appId, nameSpace and userAgent run together without
    /// separators: the aggregator's map key.
    QByteArray toString() const;
    /// The same without the user agent.
    QByteArray toStringForDb() const;

    qint32 type = -1;
    qint32 subType = -1;
    qint32 appId = -1;
    QByteArray nameSpace;
    QByteArray userAgent;
};

#endif // KSTATSAGGKEY_H
