/*
 * Matches the accessor's text against a pattern compiled once; an invalid pattern never passes.
 */
#include "KConditionRegexpMatch.h"

KConditionRegexpMatch::KConditionRegexpMatch(KPHPGlobal* g, const QString& value) : KCondition(g), _rx(QRegularExpression::anchoredPattern(value))
{
}

bool KConditionRegexpMatch::pass() const
{
    return _rx.isValid() && _rx.match(text()).hasMatch();
}
