#include "KConditionRegexpMatch.h"

KConditionRegexpMatch::KConditionRegexpMatch(KPHPGlobal* g, const QString& value) : KCondition(g), _rx(value, Qt::CaseSensitive)
{
}

bool KConditionRegexpMatch::pass() const
{
    return _rx.isValid() && _rx.exactMatch(text());
}
