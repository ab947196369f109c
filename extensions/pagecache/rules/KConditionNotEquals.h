#ifndef KCONDITIONNOTEQUALS_H
#define KCONDITIONNOTEQUALS_H

#include "KConditionEquals.h"

/// "not_equals": passes when the value differs from the text.
class KConditionNotEquals : public KConditionEquals
{
public:
    KConditionNotEquals(KPHPGlobal* g, const QString& value);
    bool pass() const override;
};

#endif // KCONDITIONNOTEQUALS_H
