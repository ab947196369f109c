/*
 * Stores a snapshot with one statement whose verb and time format follow the database in use; _id
 * is read back only after the statement has run.
 */
#include "NCAGuiSnapshot.h"

#include "KDbConnection.h"
#include "KException.h"
#include "KSafeSqlQuery.h"
#include "NCALog.h"

#include <QtCore/QDateTime>
#include <QtSql/QSqlError>

void NCAGuiSnapshot::update(KDbConnectionPtr connection)
{
    const bool sqlite = connection->isSQlite();
    const QString text =
        QStringLiteral("%1 INTO GUI_SNAPSHOTS (ID, NAME, TYPE, DATA, CREATION_TIME) VALUES (NULL, :NAME, :TYPE, "
                       ":DATA, :CREATION_TIME)")
            .arg(sqlite ? QStringLiteral("INSERT OR REPLACE ") : QStringLiteral("REPLACE "));
    KSafeSqlQuery query(connection->getDatabase(), true);
    if (!query.prepare(text))
        throw KException(QStringLiteral("Failed to prepare query: %1. %2").arg(text, query.lastError().text()));
    query.bindValue(QStringLiteral(":NAME"), _name);
    query.bindValue(QStringLiteral(":TYPE"), _type);
    // An empty array would bind as NULL; the row keeps an empty blob.
    query.bindValue(QStringLiteral(":DATA"), _data.isNull() ? QByteArray("") : _data);
    // SQLite receives the plain seconds, the other database a local date and time: 0 is bound as 0
    // in the first case and as 1970-01-01 00:00 UTC, expressed in local time, in the second.
    if (sqlite)
        query.bindValue(QStringLiteral(":CREATION_TIME"), _creationTime);
    else
        query.bindValue(QStringLiteral(":CREATION_TIME"),
                        QDateTime::fromSecsSinceEpoch(static_cast<qint64>(_creationTime), Qt::LocalTime));
    query.execWithRetries(NCA_LOG, 10);
    _id = query.lastInsertId().toInt();
}
