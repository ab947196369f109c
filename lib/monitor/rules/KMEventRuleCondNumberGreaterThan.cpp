#include "KMEventRuleCondNumberGreaterThan.h"

KMEventRuleCondNumberGreaterThan::~KMEventRuleCondNumberGreaterThan() = default;

bool KMEventRuleCondNumberGreaterThan::match(const KMEventsReport* eventsReport) const
{
    const qint32 value = numberValue(eventsReport);
    logMatch("KMEventRuleCondNumberGreaterThan", value);
    return value > _matchData;
}
