#include "KMEventRuleCondString.h"

#include "MonitorLog.h"

KMEventRuleCondString::~KMEventRuleCondString() = default;

void KMEventRuleCondString::logMatch(const char* className, const QByteArray& value, const char* operandLabel) const
{
    kDebug3(MON_LOG) << QByteArray(className) + "::match-> Argument:" << value << operandLabel << _matchData;
}
