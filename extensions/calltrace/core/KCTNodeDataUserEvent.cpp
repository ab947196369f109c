/*
 * Stores a monitor event's number as one row and prints it back by id. The event name reaches only
 * the preview, which is built from the live object.
 */
#include "KCTNodeDataUserEvent.h"

#include "KCTSql.h"

#include <QtCore/QTextStream>
#include <QtSql/QSqlQuery>

void KCTNodeDataUserEvent::toString(qint64 id, const QSqlDatabase& db, QTextStream& out) const
{
    QSqlQuery query(db);
    if (!KCTSql::selectById(query, QStringLiteral("SELECT * from CT_CALL_DATA_MONITOR_EVENT WHERE ID=:ID LIMIT 1"),
                            QStringLiteral(":ID"), id))
        return;
    // Column 1 is EVENT_NUMBER; the index depends on the column order of the table because the
    // query selects everything.
    out << "(EVENT) Number [" << query.value(1).toLongLong() << "]";
}

void KCTNodeDataUserEvent::toSqlite(const QSqlDatabase& db) const
{
    QSqlQuery query(db);
    KCTSql::prepare(query,
                    QStringLiteral("REPLACE INTO CT_CALL_DATA_MONITOR_EVENT (ID, EVENT_NUMBER) VALUES (:ID, :EVENT_NUMBER)"));
    query.bindValue(QStringLiteral(":ID"), _id);
    query.bindValue(QStringLiteral(":EVENT_NUMBER"), _eventNumber);
    KCTSql::exec(query);
}

QString KCTNodeDataUserEvent::getTextPreview() const
{
    QString preview = QStringLiteral("(EVENT) Kovo Monitor Event");
    if (_eventName)
        preview += QStringLiteral(": ") + QString::fromUtf8(_eventName);
    // For an event named login with number 3 the preview ends in ": login. Event sequence: 3".
    return preview + QStringLiteral(". Event sequence: %1").arg(_eventNumber);
}
