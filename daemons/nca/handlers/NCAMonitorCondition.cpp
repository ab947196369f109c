#include "NCAMonitorCondition.h"

#include "KDbConnection.h"
#include "KException.h"
#include "KJSONElement.h"
#include "KSafeSqlQuery.h"
#include "NCALog.h"

#include <QtSql/QSqlError>
#include <QtSql/QSqlRecord>

namespace
{
QList<NCAMonitorCondition> load(KDbConnectionPtr conn, const QString& statement, const QString& placeholder, int id)
{
    KSafeSqlQuery query(conn->getDatabase(), true);
    query.prepare(statement);
    query.bindValue(placeholder, id);
    if (!query.execWithRetries(NCA_LOG, 10))
        throw KException(
            QStringLiteral("failed to execute query: %1. %2").arg(query.lastQuery(), query.lastError().text()));
    QList<NCAMonitorCondition> conditions;
    while (query.next())
        conditions.append(NCAMonitorCondition(query.record()));
    return conditions;
}
} // namespace

NCAMonitorCondition::NCAMonitorCondition(const QSqlRecord& record)
    : _conditionId(record.value(0).toInt()), _ruleId(record.value(1).toInt()), _triggerId(record.value(2).toInt()),
      _operation(record.value(3).toString().toUtf8()), _attribute(record.value(4).toString().toUtf8()),
      _operand(record.value(5).toString())
{
}

QList<NCAMonitorCondition> NCAMonitorCondition::loadByTriggerId(KDbConnectionPtr conn, int triggerId)
{
    return load(conn, QStringLiteral("select * from NCA_MONITOR_RULE_CONDITIONS where TRIGGER_ID=:TRIGGER_ID"),
                QStringLiteral(":TRIGGER_ID"), triggerId);
}

QList<NCAMonitorCondition> NCAMonitorCondition::loadByRuleId(KDbConnectionPtr conn, int ruleId)
{
    return load(conn, QStringLiteral("select * from NCA_MONITOR_RULE_CONDITIONS where RULE_ID=:RULE_ID"),
                QStringLiteral(":RULE_ID"), ruleId);
}

QList<NCAMonitorCondition> NCAMonitorCondition::loadCommonRuleConditions(KDbConnectionPtr conn, int ruleId)
{
    return load(conn,
                QStringLiteral("select * from NCA_MONITOR_RULE_CONDITIONS where RULE_ID=:RULE_ID AND TRIGGER_ID = 0 "
                               "group by OPERATION, OPERAND, ATTRIBUTE"),
                QStringLiteral(":RULE_ID"), ruleId);
}

KJSONElement NCAMonitorCondition::toJSON() const
{
    KJSONElement condition = KJSONElement::createObject(QString());
    condition.append(QStringLiteral("condition-id"), _conditionId);
    // Byte-string fields end at their first NUL byte.
    condition.append(QStringLiteral("operation"), QString::fromUtf8(_operation.constData()));
    condition.append(QStringLiteral("attribute"), QString::fromUtf8(_attribute.constData()));
    condition.append(QStringLiteral("operand"), _operand);
    return condition;
}
