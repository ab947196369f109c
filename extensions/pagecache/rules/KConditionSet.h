#ifndef KCONDITIONSET_H
#define KCONDITIONSET_H

#include "KCondition.h"

#include <QtCore/QList>
#include <QtCore/QSharedPointer>

/// Conditions that pass together (one AND block), or a rule's split-by keys.
/// Copies share the conditions; the last copy destroys them.
class KConditionSet
{
public:
    /// Takes the condition.
    void addCondition(KCondition* condition);
    /// All conditions in order, the first failure ends it; true when empty.
    bool pass() const;
    /// Each accessor's name followed by its value, no separators: the text
    /// that tells a rule's page variants apart.
    QByteArray valueString() const;
    bool sessionDependent() const { return _sessionDependent; }
    int size() const { return _conditionSet.size(); }

private:
    QList<QSharedPointer<KCondition>> _conditionSet;
    bool _sessionDependent = false;
};

#endif // KCONDITIONSET_H
