#include "KMEventRuleCondNumber.h"

#include "MonitorLog.h"

KMEventRuleCondNumber::~KMEventRuleCondNumber() = default;

void KMEventRuleCondNumber::logMatch(const char* className, qint32 value) const
{
    kDebug3(MON_LOG) << QByteArray(className) + "::match-> Argument:" << value << "Match Value:" << _matchData;
}
