#include "KMEventRuleCondNumberLessThan.h"

KMEventRuleCondNumberLessThan::~KMEventRuleCondNumberLessThan() = default;

bool KMEventRuleCondNumberLessThan::match(const KMEventsReport* eventsReport) const
{
    const qint32 value = numberValue(eventsReport);
    logMatch("KMEventRuleCondNumberLessThan", value);
    return value < _matchData;
}
