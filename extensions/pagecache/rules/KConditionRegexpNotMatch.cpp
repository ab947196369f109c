/*
 * Negates the whole-value match of its base class, so an invalid pattern passes.
 */
#include "KConditionRegexpNotMatch.h"

KConditionRegexpNotMatch::KConditionRegexpNotMatch(KPHPGlobal* g, const QString& value) : KConditionRegexpMatch(g, value)
{
}

bool KConditionRegexpNotMatch::pass() const
{
    return !(_rx.isValid() && _rx.match(text()).hasMatch());
}
