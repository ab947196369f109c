#ifndef KMEVENTRULECONDNUMBER_H
#define KMEVENTRULECONDNUMBER_H

#include "KMEventRuleCondition.h"

/// A condition with an integer operand.
class KMEventRuleCondNumber : public KMEventRuleCondition
{
public:
    KMEventRuleCondNumber(KMonitorDefines::EVENT_VALUES_t argument, qint32 matchData)
        : KMEventRuleCondition(argument), _matchData(matchData)
    {
    }
    ~KMEventRuleCondNumber() override;

    qint32 getMatchData() const { return _matchData; }

protected:
    /// The DBG3 line written before each comparison.
    void logMatch(const char* className, qint32 value) const;

    qint32 _matchData;
};

#endif // KMEVENTRULECONDNUMBER_H
