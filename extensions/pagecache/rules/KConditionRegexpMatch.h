#ifndef KCONDITIONREGEXPMATCH_H
#define KCONDITIONREGEXPMATCH_H

#include "KCondition.h"

#include <QtCore/QRegularExpression>

/// "regex_match": passes when the pattern (case-sensitive) matches the whole value.
class KConditionRegexpMatch : public KCondition
{
public:
    KConditionRegexpMatch(KPHPGlobal* g, const QString& value);
    bool pass() const override;

protected:
    // The whole value must match: the pattern is anchored once, here.
    QRegularExpression _rx;
};

#endif // KCONDITIONREGEXPMATCH_H
