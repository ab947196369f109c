#include "KMEventRuleCondStringStartsWith.h"

KMEventRuleCondStringStartsWith::~KMEventRuleCondStringStartsWith() = default;

bool KMEventRuleCondStringStartsWith::match(const KMEventsReport* eventsReport) const
{
    const QByteArray& value = stringValue(eventsReport);
    logMatch("KMEventRuleCondStringStartsWith", value);
    return value.startsWith(_matchData);
}
