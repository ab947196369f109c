#include "KMEventRuleCondStringMatch.h"

KMEventRuleCondStringMatch::~KMEventRuleCondStringMatch() = default;

bool KMEventRuleCondStringMatch::match(const KMEventsReport* eventsReport) const
{
    const QByteArray& value = stringValue(eventsReport);
    logMatch("KMEventRuleCondStringMatch", value);
    return value == _matchData;
}
