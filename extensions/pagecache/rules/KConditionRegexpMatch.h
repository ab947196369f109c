#ifndef KCONDITIONREGEXPMATCH_H
#define KCONDITIONREGEXPMATCH_H

#include "KCondition.h"

#include <QtCore/QRegExp>

/// "regex_match": passes when the pattern (case-sensitive) matches the whole value.
class KConditionRegexpMatch : public KCondition
{
public:
    KConditionRegexpMatch(KPHPGlobal* g, const QString& value);
    bool pass() const override;

protected:
    QRegExp _rx;
};

#endif // KCONDITIONREGEXPMATCH_H
