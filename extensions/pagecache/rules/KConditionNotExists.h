#ifndef KCONDITIONNOTEXISTS_H
#define KCONDITIONNOTEXISTS_H

#include "KConditionExists.h"

/// "not_exists": passes when the accessor does not exist.
class KConditionNotExists : public KConditionExists
{
public:
    KConditionNotExists(KPHPGlobal* g, const QString& value);
    bool pass() const override;
};

#endif // KCONDITIONNOTEXISTS_H
