/*
 * Negates the comparison of its base class, using the same cut text.
 */
#include "KConditionNotEquals.h"

KConditionNotEquals::KConditionNotEquals(KPHPGlobal* g, const QString& value) : KConditionEquals(g, value)
{
}

bool KConditionNotEquals::pass() const
{
    return text() != _pattern;
}
