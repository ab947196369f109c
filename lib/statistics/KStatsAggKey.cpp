#include "KStatsAggKey.h"

#include "KStatisticsRecord.h"

KStatsAggKey::KStatsAggKey(const KStatisticsRecord& record)
    : type(record.type)
    , subType(record.subType)
    , appId(record.appId)
    , nameSpace(record.nameSpace)
    , userAgent(record.userAgent)
{
}

QByteArray KStatsAggKey::toString() const
{
    return toStringForDb() + userAgent;
}

QByteArray KStatsAggKey::toStringForDb() const
{
    return QByteArray::number(type) + QByteArray::number(subType) + QByteArray::number(appId) + nameSpace;
}
