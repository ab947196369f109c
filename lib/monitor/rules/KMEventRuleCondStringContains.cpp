#include "KMEventRuleCondStringContains.h"

KMEventRuleCondStringContains::~KMEventRuleCondStringContains() = default;

bool KMEventRuleCondStringContains::match(const KMEventsReport* eventsReport) const
{
    const QByteArray& value = stringValue(eventsReport);
    logMatch("KMEventRuleCondStringContains", value);
    return value.contains(_matchData);
}
