#include "NCAMonitorTrigger.h"

#include "KDbConnection.h"
#include "KException.h"
#include "KSafeSqlQuery.h"
#include "NCALog.h"

#include <QtSql/QSqlError>
#include <QtSql/QSqlRecord>

NCAMonitorTrigger::NCAMonitorTrigger(const QSqlRecord& record)
    : _triggerId(record.value(0).toInt()), _ruleId(record.value(1).toInt()), _severity(record.value(2).toInt())
{
}

QList<NCAMonitorTrigger> NCAMonitorTrigger::loadByRuleId(KDbConnectionPtr conn, int ruleId)
{
    KSafeSqlQuery query(conn->getDatabase(), true);
    query.prepare(
        QStringLiteral("select * from NCA_MONITOR_RULE_TRIGGERS where RULE_ID=:RULE_ID order by SEVERITY DESC"));
    query.bindValue(QStringLiteral(":RULE_ID"), ruleId);
    if (!query.execWithRetries(NCA_LOG, 10))
        throw KException(
            QStringLiteral("failed to execute query: %1. %2").arg(query.lastQuery(), query.lastError().text()));
    QList<NCAMonitorTrigger> triggers;
    while (query.next())
        triggers.append(NCAMonitorTrigger(query.record()));
    // The nested loads run after the walk: one open result set at a time.
    for (NCAMonitorTrigger& trigger : triggers) {
        trigger._collections =
            NCAMonitorConditionCollection::loadByTriggerAndRuleId(conn, trigger._triggerId, trigger._ruleId);
        trigger._actions = NCAMonitorAction::loadByTriggerId(conn, trigger._triggerId);
    }
    return triggers;
}
