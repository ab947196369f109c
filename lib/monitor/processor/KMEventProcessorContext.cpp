#include "KMEventProcessorContext.h"

KMEventProcessorContext::KMEventProcessorContext(PROCESSING_TYPE_t processingType)
    : _processingType(processingType),
      _eventsReport(nullptr),
      _aggResult(nullptr),
      _eventDataExtractor(nullptr),
      _timestampThreshold(0),
      _clearDb(true)
{
}

bool KMEventProcessorContext::isLiteEvent() const
{
    return get(KN_LITE_EVENT_FLAG).toBool();
}

bool KMEventProcessorContext::isRuleMatched() const
{
    return get(KN_RULE_MATCHED_FLAG).toBool();
}

void KMEventProcessorContext::setIssuesIds(const QList<IssueId_t>& issueIds)
{
    QVariantList list;
    for (IssueId_t id : issueIds)
        list.append(id);
    put(KN_ISSUE_IDS, list);
}

QList<IssueId_t> KMEventProcessorContext::getIssueIds() const
{
    QList<IssueId_t> result;
    for (const QVariant& value : get(KN_ISSUE_IDS).toList())
        result.append(value.toInt());
    return result;
}

void KMEventProcessorContext::setIssuesAggKeys(const QList<AggKey_t>& aggKeys)
{
    QVariantList list;
    for (const AggKey_t& key : aggKeys)
        list.append(key);
    put(KN_AGG_KEYS, list);
}

QList<AggKey_t> KMEventProcessorContext::getIssuesAggKeys() const
{
    QList<AggKey_t> result;
    for (const QVariant& value : get(KN_AGG_KEYS).toList())
        result.append(value.toByteArray());
    return result;
}
