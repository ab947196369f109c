/*
 * Tests the accessor's text against a pattern compiled once, ignoring case; an invalid pattern
 * never passes.
 */
#include "KConditionInsensitiveRegexpMatch.h"

KConditionInsensitiveRegexpMatch::KConditionInsensitiveRegexpMatch(KPHPGlobal* g, const QString& value) : KCondition(g), _rx(QRegularExpression::anchoredPattern(value), QRegularExpression::CaseInsensitiveOption)
{
}

bool KConditionInsensitiveRegexpMatch::pass() const
{
    return _rx.isValid() && _rx.match(text()).hasMatch();
}
