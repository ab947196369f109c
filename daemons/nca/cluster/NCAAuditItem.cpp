/*
 * Writes one audit row, and looks for an earlier one, on the caller's connection. exists() matches
 * on _auditKey and _creationTime, the same two fields save() stores, so both must be set before
 * either call for a later check to find the row.
 */
#include "NCAAuditItem.h"

#include "KDbConnection.h"
#include "KSafeSqlQuery.h"

#include <QtCore/QDateTime>

// The creation time starts as the current second. To recognise an earlier occurrence, set that
// occurrence's own time before exists().
NCAAuditItem::NCAAuditItem(KDebug::StreamId stream)
    : _auditId(-1), _requestInterface(0), _auditType(-1), _creationTime(qint32(QDateTime::currentSecsSinceEpoch())),
      _stream(stream)
{
}

NCAAuditItem::~NCAAuditItem() = default;

void NCAAuditItem::save(KDbConnectionPtr connection)
{
    KSafeSqlQuery query(connection->getDatabase(), true);
    // AUDIT_ID goes in as NULL so that the database numbers the row; _auditId is not sent.
    query.prepare(QStringLiteral("REPLACE INTO NCA_AUDIT (AUDIT_ID, USERNAME, REQUEST_INTERFACE, REMOTE_ADDR, "
                                 "AUDIT_TYPE, BASE_URL, CREATION_TIME, EXTRA_DATA, AUDIT_KEY) VALUES (NULL, :USERNAME, "
                                 ":REQUEST_INTERFACE, :REMOTE_ADDR, :AUDIT_TYPE, :BASE_URL, :CREATION_TIME, "
                                 ":EXTRA_DATA, :AUDIT_KEY)"));
    query.bindValue(QStringLiteral(":USERNAME"), _userName);
    query.bindValue(QStringLiteral(":REQUEST_INTERFACE"), _requestInterface);
    query.bindValue(QStringLiteral(":REMOTE_ADDR"), _remoteAddress);
    query.bindValue(QStringLiteral(":AUDIT_TYPE"), _auditType);
    query.bindValue(QStringLiteral(":BASE_URL"), _baseUrl);
    query.bindValue(QStringLiteral(":CREATION_TIME"), _creationTime);
    query.bindValue(QStringLiteral(":EXTRA_DATA"), _extraData);
    query.bindValue(QStringLiteral(":AUDIT_KEY"), _auditKey);
    // On a reported failure _auditId keeps its value, -1 on a new item.
    if (query.execWithRetries(_stream, 10))
        _auditId = query.lastInsertId().toInt();
}

bool NCAAuditItem::exists(KDbConnectionPtr connection)
{
    KSafeSqlQuery query(connection->getDatabase(), true);
    query.prepare(
        QStringLiteral("SELECT COUNT(*) FROM NCA_AUDIT WHERE AUDIT_KEY=:AUDIT_KEY AND CREATION_TIME=:CREATION_TIME"));
    query.bindValue(QStringLiteral(":AUDIT_KEY"), _auditKey);
    query.bindValue(QStringLiteral(":CREATION_TIME"), _creationTime);
    query.execWithRetries(_stream, 10);
    // COUNT(*) yields a row even without a match, so the value decides, not next() alone.
    return query.next() && query.value(0).toInt() > 0;
}
