/*
 * Compares the accessor's text, cut at a zero byte, with the rule's text.
 */
#include "KConditionEquals.h"

KConditionEquals::KConditionEquals(KPHPGlobal* g, const QString& value) : KCondition(g), _pattern(value)
{
}

bool KConditionEquals::pass() const
{
    return text() == _pattern;
}
