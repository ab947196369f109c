#include "KMEventRuleCondBitwiseAnd.h"

KMEventRuleCondBitwiseAnd::~KMEventRuleCondBitwiseAnd() = default;

bool KMEventRuleCondBitwiseAnd::match(const KMEventsReport* eventsReport) const
{
    const qint32 value = intValue(eventsReport);
    logMatch("KMEventRuleCondBitwiseAnd", value);
    return (value & _matchData) != 0;
}
