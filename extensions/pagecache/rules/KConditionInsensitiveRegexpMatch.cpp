#include "KConditionInsensitiveRegexpMatch.h"

KConditionInsensitiveRegexpMatch::KConditionInsensitiveRegexpMatch(KPHPGlobal* g, const QString& value) : KCondition(g), _rx(value, Qt::CaseInsensitive)
{
}

bool KConditionInsensitiveRegexpMatch::pass() const
{
    return _rx.isValid() && _rx.exactMatch(text());
}
