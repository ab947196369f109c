#include "NCAMonitorAction.h"

#include "KDbConnection.h"
#include "KException.h"
#include "KJSONElement.h"
#include "KSafeSqlQuery.h"
#include "NCALog.h"

#include <QtSql/QSqlError>
#include <QtSql/QSqlRecord>

NCAMonitorAction::NCAMonitorAction(const QSqlRecord& record)
    : _actionId(record.value(0).toInt()), _triggerId(record.value(1).toInt()), _actionType(record.value(2).toInt()),
      _actionUrl(record.value(3).toString()), _sendTo(record.value(4).toString()), _duration(record.value(5).toInt())
{
}

QList<NCAMonitorAction> NCAMonitorAction::loadByTriggerId(KDbConnectionPtr conn, int triggerId)
{
    KSafeSqlQuery query(conn->getDatabase(), true);
    query.prepare(QStringLiteral("select * from NCA_MONITOR_ACTIONS where TRIGGER_ID=:TRIGGER_ID"));
    query.bindValue(QStringLiteral(":TRIGGER_ID"), triggerId);
    if (!query.execWithRetries(NCA_LOG, 10))
        throw KException(
            QStringLiteral("failed to execute query: %1. %2").arg(query.lastQuery(), query.lastError().text()));
    QList<NCAMonitorAction> actions;
    while (query.next())
        actions.append(NCAMonitorAction(query.record()));
    return actions;
}

KJSONElement NCAMonitorAction::toJSON() const
{
    KJSONElement action = KJSONElement::createObject(QString());
    action.append(QStringLiteral("action-id"), _actionId);
    action.append(QStringLiteral("action-type"), _actionType);
    action.append(QStringLiteral("action-url"), _actionUrl);
    action.append(QStringLiteral("send-to"), _sendTo);
    action.append(QStringLiteral("duration"), _duration);
    return action;
}
