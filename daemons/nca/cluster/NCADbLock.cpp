/*
 * Takes and gives back a MySQL named lock, both on the stored connection, because the server ties
 * the lock to the session that obtained it.
 */
#include "NCADbLock.h"

#include "KDbConnection.h"
#include "KException.h"
#include "KSafeSqlQuery.h"
#include "NCALog.h"

#include <QtSql/QSqlError>

NCADbLock::NCADbLock(KDbConnectionPtr connection, const QString& name) : _connection(connection), _name(name) {}

NCADbLock::~NCADbLock()
{
    // An exception must not leave a destructor, so it is logged. RELEASE_LOCK frees only its own
    // session's lock, so another session's stays held.
    try {
        KSafeSqlQuery query(_connection->getDatabase(), true);
        query.prepare(QStringLiteral("SELECT RELEASE_LOCK(:name)"));
        query.bindValue(QStringLiteral(":name"), _name);
        query.exec();
    } catch (const KException& e) {
        KLOG(NCA_LOG, KDebug::KWARNING) << "Unable to release server lock" << _name << "." << e.what();
    }
}

void NCADbLock::lock(int timeout)
{
    // Name and time-out are bound, never pasted into the statement.
    KSafeSqlQuery query(_connection->getDatabase(), true);
    query.prepare(QStringLiteral("select GET_LOCK(:name, :timeout)"));
    query.bindValue(QStringLiteral(":name"), _name);
    query.bindValue(QStringLiteral(":timeout"), timeout);
    query.exec();
    // GET_LOCK answers 1 when obtained, 0 on time-out and NULL on error.
    if (query.next() && query.value(0).toString() == QLatin1String("1"))
        return;
    throw KException(QStringLiteral("Unable to obatain lock: %1. %2").arg(_name, query.lastError().text()));
}
