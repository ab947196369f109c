#include "KConditionInsensitiveRegexpNotMatch.h"

KConditionInsensitiveRegexpNotMatch::KConditionInsensitiveRegexpNotMatch(KPHPGlobal* g, const QString& value) : KConditionRegexpMatch(g, value)
{
    _rx.setCaseSensitivity(Qt::CaseInsensitive);
}

bool KConditionInsensitiveRegexpNotMatch::pass() const
{
    return !(_rx.isValid() && _rx.exactMatch(text()));
}
