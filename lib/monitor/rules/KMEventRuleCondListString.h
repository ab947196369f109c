#ifndef KMEVENTRULECONDLISTSTRING_H
#define KMEVENTRULECONDLISTSTRING_H

#include "KMEventRuleCondString.h"

#include <QtCore/QRegularExpression>

/// "string-in-list": the operand is a "|"-separated list of items, each matched
/// whole, or as a prefix when it ends with "*". Compiled once, when loaded;
/// a match keeps no state in the expression.
class KMEventRuleCondListString : public KMEventRuleCondString
{
public:
    KMEventRuleCondListString(KMonitorDefines::EVENT_VALUES_t argument, const QByteArray& matchData);
    ~KMEventRuleCondListString() override;

    bool match(const KMEventsReport* eventsReport) const override;

    /// The expression text built from a list operand.
    static QByteArray buildPattern(KMonitorDefines::EVENT_VALUES_t argument, const QByteArray& list);

private:
    QRegularExpression _regexp;
};

#endif // KMEVENTRULECONDLISTSTRING_H
