#ifndef KCONDITIONINSENSITIVEREGEXPMATCH_H
#define KCONDITIONINSENSITIVEREGEXPMATCH_H

#include "KCondition.h"

#include <QtCore/QRegExp>

/// "regex_match_i": passes when the pattern (case-insensitive) matches the whole value.
class KConditionInsensitiveRegexpMatch : public KCondition
{
public:
    KConditionInsensitiveRegexpMatch(KPHPGlobal* g, const QString& value);
    bool pass() const override;

protected:
    QRegExp _rx;
};

#endif // KCONDITIONINSENSITIVEREGEXPMATCH_H
