#ifndef KCONDITIONEXISTS_H
#define KCONDITIONEXISTS_H

#include "KCondition.h"

#include <QtCore/QString>

/// "exists": passes when the accessor exists.
class KConditionExists : public KCondition
{
public:
    KConditionExists(KPHPGlobal* g, const QString& value);
    bool pass() const override;

protected:
    QString _value;
};

#endif // KCONDITIONEXISTS_H
