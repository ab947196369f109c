#include "KMEventRuleCondNumberEqualsTo.h"

KMEventRuleCondNumberEqualsTo::~KMEventRuleCondNumberEqualsTo() = default;

bool KMEventRuleCondNumberEqualsTo::match(const KMEventsReport* eventsReport) const
{
    const qint32 value = numberValue(eventsReport);
    logMatch("KMEventRuleCondNumberEqualsTo", value);
    return value == _matchData;
}
