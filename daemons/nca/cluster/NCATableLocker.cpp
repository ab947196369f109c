/*
 * Holds MySQL table locks for the lifetime of an object. Construction only records the tables;
 * lock() sends the statement, and the destructor releases what was taken, using _locked to know
 * whether there is anything to release.
 */
#include "NCATableLocker.h"

#include "KDbConnection.h"
#include "KException.h"
#include "KSafeSqlQuery.h"
#include "NCALog.h"

#include <QtSql/QSqlError>

NCATableLocker::NCATableLocker(KDbConnectionPtr connection, const QString& table)
    : NCATableLocker(connection, TableList{qMakePair(table, QStringLiteral("WRITE"))})
{
}

NCATableLocker::NCATableLocker(KDbConnectionPtr connection, const TableList& tables)
    : _connection(connection), _locked(false), _tables(tables)
{
}

NCATableLocker::~NCATableLocker()
{
    if (!_locked)
        return;
    // An exception leaving a destructor would terminate the process, so the failure raised below
    // is caught here.
    try {
        QSqlDatabase db = _connection->getDatabase();
        if (db.isOpen() && !_connection->isSQlite()) {
            KSafeSqlQuery query(db, true);
            if (!query.exec(QStringLiteral("UNLOCK TABLES")))
                throw KException(QStringLiteral("Unable to release the lock: %1").arg(query.lastError().text()));
        }
    } catch (const KException& e) {
        KLOG(NCA_LOG, KDebug::KWARNING) << "~NCATableLocker:" << e.what();
    }
    _locked = false;
}

void NCATableLocker::lock()
{
    // _locked stays false here, which makes the destructor skip its work too.
    if (_connection->isSQlite())
        return;
    QString statement = QStringLiteral("LOCK TABLES ");
    // Two pairs give "LOCK TABLES NCA_SHUTDOWN WRITE,NCA_TIMESTAMP READ," and the last comma is
    // cut off below.
    for (const auto& table : qAsConst(_tables))
        statement += QStringLiteral("%1 %2,").arg(table.first, table.second);
    if (statement.endsWith(QLatin1Char(',')))
        statement.chop(1);
    KLOG(NCA_LOG, KDebug::KDBG2) << "Locking tables:" << statement;
    KSafeSqlQuery query(_connection->getDatabase(), true);
    if (!query.exec(statement))
        throw KException(
            QStringLiteral("Unable to obtain lock on table: %1. %2").arg(statement, query.lastError().text()));
    _locked = true;
}
