#ifndef KMEVENTRULECONDSTRING_H
#define KMEVENTRULECONDSTRING_H

#include "KMEventRuleCondition.h"

#include <QtCore/QByteArray>

/// A condition with a byte-string operand; comparisons are byte for byte.
class KMEventRuleCondString : public KMEventRuleCondition
{
public:
    KMEventRuleCondString(KMonitorDefines::EVENT_VALUES_t argument, const QByteArray& matchData)
        : KMEventRuleCondition(argument), _matchData(matchData)
    {
    }
    ~KMEventRuleCondString() override;

    const QByteArray& getMatchData() const { return _matchData; }

protected:
    /// The DBG3 line written before each comparison.
    void logMatch(const char* className, const QByteArray& value, const char* operandLabel = "Match Value:") const;

    QByteArray _matchData;
};

#endif // KMEVENTRULECONDSTRING_H
