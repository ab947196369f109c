#ifndef NCAMONITORCONDITIONCOLLECTION_H
#define NCAMONITORCONDITIONCOLLECTION_H

#include "KDbConnectionPtr.h"
#include "NCAMonitorCondition.h"

#include <QtCore/QList>

class KJSONElement;

/// One alternative condition set of a trigger: all conditions of the rule,
/// then (when the trigger has conditions of its own) one of them. The
/// monitor's rule reader knows no alternatives, so each set becomes a rule
/// object of its own in the rules file.
class NCAMonitorConditionCollection
{
public:
    NCAMonitorConditionCollection() = default;
    explicit NCAMonitorConditionCollection(const QList<NCAMonitorCondition>& conditions) : _conditions(conditions) {}

    /// One collection per condition of the trigger, or a single one of the
    /// rule's conditions when the trigger has none of its own.
    static QList<NCAMonitorConditionCollection> loadByTriggerAndRuleId(KDbConnectionPtr conn, int triggerId,
                                                                       int ruleId);

    /// The "conditions" array of a rule object.
    KJSONElement toJSON() const;

    const QList<NCAMonitorCondition>& getConditions() const { return _conditions; }

private:
    QList<NCAMonitorCondition> _conditions;
};

#endif // NCAMONITORCONDITIONCOLLECTION_H
