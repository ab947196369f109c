/*
 * Negates the accessor's own answer; the value text plays no part.
 */
#include "KConditionNotExists.h"

KConditionNotExists::KConditionNotExists(KPHPGlobal* g, const QString& value) : KConditionExists(g, value)
{
}

bool KConditionNotExists::pass() const
{
    return !_g->exists();
}
