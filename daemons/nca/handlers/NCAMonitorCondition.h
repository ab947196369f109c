#ifndef NCAMONITORCONDITION_H
#define NCAMONITORCONDITION_H

#include "KDbConnectionPtr.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>

class KJSONElement;
class QSqlRecord;

/// One row of NCA_MONITOR_RULE_CONDITIONS: a comparison of an event
/// attribute. A trigger id of 0 makes it a condition of the whole rule.
class NCAMonitorCondition
{
public:
    NCAMonitorCondition() = default;
    /// Reads the columns by position: the table's column order is the contract.
    explicit NCAMonitorCondition(const QSqlRecord& record);

    static QList<NCAMonitorCondition> loadByTriggerId(KDbConnectionPtr conn, int triggerId);
    /// Every row that carries the rule id, whatever its trigger id.
    static QList<NCAMonitorCondition> loadByRuleId(KDbConnectionPtr conn, int ruleId);
    /// The rule-level rows, one per distinct operation, operand and attribute.
    static QList<NCAMonitorCondition> loadCommonRuleConditions(KDbConnectionPtr conn, int ruleId);

    /// The condition object of the rules file.
    KJSONElement toJSON() const;

    int getConditionId() const { return _conditionId; }
    int getRuleId() const { return _ruleId; }
    int getTriggerId() const { return _triggerId; }
    const QByteArray& getOperation() const { return _operation; }
    const QByteArray& getAttribute() const { return _attribute; }
    const QString& getOperand() const { return _operand; }

private:
    int _conditionId = 0;
    int _ruleId = 0;
    int _triggerId = 0;
    QByteArray _operation;
    QByteArray _attribute;
    QString _operand;
};

#endif // NCAMONITORCONDITION_H
