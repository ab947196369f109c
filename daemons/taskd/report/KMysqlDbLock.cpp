/*
 * Maps a named lock onto GET_LOCK and RELEASE_LOCK: acquire() first drops a lock still held, then
 * tries once, and release() or the destructor gives it back on the same connection, because the
 * lock belongs to that server session.
 */
#include "KMysqlDbLock.h"

#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

KMysqlDbLock::KMysqlDbLock(KDebug::StreamId log) : _log(log), _held(false), _onServer(false) {}

KMysqlDbLock::~KMysqlDbLock()
{
    release();
}

void KMysqlDbLock::acquire(const QSqlDatabase& db, const QString& name)
{
    release();
    _db = db;
    _name = name;
    _lastError.clear();
    if (db.driverName() != QLatin1String("QMYSQL")) {
        _held = true;
        return;
    }
    QSqlQuery query(db);
    query.prepare(QStringLiteral("SELECT GET_LOCK(:name, 0)"));
    query.bindValue(QStringLiteral(":name"), name);
    if (!query.exec()) {
        _lastError = query.lastError().text();
        return;
    }
    // GET_LOCK answers 1 when taken, 0 when another session has it and NULL on an error.
    if (!query.next() || query.value(0).isNull()) {
        _lastError = QStringLiteral("GET_LOCK('%1') failed").arg(name);
        return;
    }
    if (query.value(0).toInt() != 1) {
        _lastError = QStringLiteral("The lock '%1' is held by another session").arg(name);
        return;
    }
    _held = true;
    _onServer = true;
}

void KMysqlDbLock::release()
{
    // A lock merely counted as held, on another driver, sends nothing to the server.
    if (_held && _onServer) {
        QSqlQuery query(_db);
        query.prepare(QStringLiteral("SELECT RELEASE_LOCK(:name)"));
        query.bindValue(QStringLiteral(":name"), _name);
        if (!query.exec())
            KLOG(_log, KDebug::KWARNING) << "Failed to release the lock" << _name << ":" << query.lastError().text();
    }
    _held = false;
    _onServer = false;
}
