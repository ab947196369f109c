#ifndef KCONDITIONINSENSITIVEREGEXPNOTMATCH_H
#define KCONDITIONINSENSITIVEREGEXPNOTMATCH_H

#include "KConditionRegexpMatch.h"

/// "regex_not_match_i": passes when the pattern (case-insensitive) does not match the whole value.
class KConditionInsensitiveRegexpNotMatch : public KConditionRegexpMatch
{
public:
    KConditionInsensitiveRegexpNotMatch(KPHPGlobal* g, const QString& value);
    bool pass() const override;
};

#endif // KCONDITIONINSENSITIVEREGEXPNOTMATCH_H
