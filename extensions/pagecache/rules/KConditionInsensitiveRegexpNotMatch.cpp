/*
 * Negates a whole-value match that ignores case, so an invalid pattern passes.
 */
#include "KConditionInsensitiveRegexpNotMatch.h"

KConditionInsensitiveRegexpNotMatch::KConditionInsensitiveRegexpNotMatch(KPHPGlobal* g, const QString& value) : KConditionRegexpMatch(g, value)
{
    // The base class has already anchored the pattern; changing the options keeps it.
    _rx.setPatternOptions(_rx.patternOptions() | QRegularExpression::CaseInsensitiveOption);
}

bool KConditionInsensitiveRegexpNotMatch::pass() const
{
    return !(_rx.isValid() && _rx.match(text()).hasMatch());
}
