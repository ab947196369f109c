#ifndef KCONDITIONEQUALS_H
#define KCONDITIONEQUALS_H

#include "KCondition.h"

#include <QtCore/QString>

/// "equals": passes when the value equals the text, case-sensitively.
class KConditionEquals : public KCondition
{
public:
    KConditionEquals(KPHPGlobal* g, const QString& value);
    bool pass() const override;

protected:
    QString _pattern;
};

#endif // KCONDITIONEQUALS_H
