#ifndef KCONDITIONREGEXPNOTMATCH_H
#define KCONDITIONREGEXPNOTMATCH_H

#include "KConditionRegexpMatch.h"

/// "regex_not_match": passes when the pattern (case-sensitive) does not match the whole value.
class KConditionRegexpNotMatch : public KConditionRegexpMatch
{
public:
    KConditionRegexpNotMatch(KPHPGlobal* g, const QString& value);
    bool pass() const override;
};

#endif // KCONDITIONREGEXPNOTMATCH_H
