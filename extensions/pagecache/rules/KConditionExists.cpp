/*
 * Asks the accessor itself; the rule's value text is ignored.
 */
#include "KConditionExists.h"

KConditionExists::KConditionExists(KPHPGlobal* g, const QString&) : KCondition(g)
{
}

bool KConditionExists::pass() const
{
    return _g->exists();
}
