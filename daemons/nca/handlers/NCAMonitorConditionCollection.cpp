#include "NCAMonitorConditionCollection.h"

#include "KJSONElement.h"

QList<NCAMonitorConditionCollection> NCAMonitorConditionCollection::loadByTriggerAndRuleId(KDbConnectionPtr conn,
                                                                                           int triggerId, int ruleId)
{
    const QList<NCAMonitorCondition> ruleConditions = NCAMonitorCondition::loadByRuleId(conn, ruleId);
    const QList<NCAMonitorCondition> triggerConditions = NCAMonitorCondition::loadByTriggerId(conn, triggerId);

    // A trigger's own conditions are alternatives, each combined with all of the rule's.
    QList<NCAMonitorConditionCollection> collections;
    if (triggerConditions.isEmpty()) {
        collections.append(NCAMonitorConditionCollection(ruleConditions));
        return collections;
    }
    for (const NCAMonitorCondition& own : triggerConditions) {
        QList<NCAMonitorCondition> conditions = ruleConditions;
        conditions.append(own);
        collections.append(NCAMonitorConditionCollection(conditions));
    }
    return collections;
}

KJSONElement NCAMonitorConditionCollection::toJSON() const
{
    KJSONElement conditions = KJSONElement::createArray(QStringLiteral("conditions"));
    for (const NCAMonitorCondition& condition : _conditions)
        conditions.arrayAppend(condition.toJSON());
    return conditions;
}
