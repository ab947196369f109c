#include "KMEventRuleCondStringEndsWith.h"

KMEventRuleCondStringEndsWith::~KMEventRuleCondStringEndsWith() = default;

bool KMEventRuleCondStringEndsWith::match(const KMEventsReport* eventsReport) const
{
    const QByteArray& value = stringValue(eventsReport);
    logMatch("KMEventRuleCondStringEndsWith", value);
    return value.endsWith(_matchData);
}
