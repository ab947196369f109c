#ifndef KCONDITIONINSENSITIVEREGEXPMATCH_H
#define KCONDITIONINSENSITIVEREGEXPMATCH_H

#include "KCondition.h"

#include <QtCore/QRegularExpression>

/// "regex_match_i": passes when the pattern (case-insensitive) matches the whole value.
class KConditionInsensitiveRegexpMatch : public KCondition
{
public:
    KConditionInsensitiveRegexpMatch(KPHPGlobal* g, const QString& value);
    bool pass() const override;

protected:
    // The whole value must match: the pattern is anchored once, here.
    QRegularExpression _rx;
};

#endif // KCONDITIONINSENSITIVEREGEXPMATCH_H
