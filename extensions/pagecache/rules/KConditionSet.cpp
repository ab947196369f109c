/*
 * Tests a group of conditions as one and joins their names and values into a key text, both in the
 * order of adding.
 */
#include "KConditionSet.h"

void KConditionSet::addCondition(KCondition* condition)
{
    _conditionSet.append(QSharedPointer<KCondition>(condition));
    if (condition->sessionDependent())
        _sessionDependent = true;
}

bool KConditionSet::pass() const
{
    const QList<QSharedPointer<KCondition>> snapshot = _conditionSet;
    for (const QSharedPointer<KCondition>& c : snapshot) {
        if (!c->pass())
            return false;
    }
    return true;
}

QByteArray KConditionSet::valueString() const
{
    QByteArray out;
    for (const QSharedPointer<KCondition>& c : _conditionSet) {
        out += c->toString();
        const QByteArray v = c->value();
        // A value counts only up to its first zero byte: "ab\0cd" adds "ab".
        const int zero = v.indexOf('\0');
        out += zero < 0 ? v : v.left(zero);
    }
    return out;
}
