/*
 * Takes and gives back a named MySQL lock with the server functions GET_LOCK and RELEASE_LOCK. The
 * server ties such a lock to the session that took it, so both statements run over the one
 * connection kept in the object. A failed lock throws, while a failed release in the destructor is
 * logged.
 */
#include "KDbMysqlLock.h"

#include "KDbConnection.h"
#include "KException.h"
#include "KSafeSqlQuery.h"

#include <QtSql/QSqlError>

KDbMysqlLock::KDbMysqlLock(KDbConnectionPtr connection, const QString& name, KDebug::StreamId log)
    : _connection(connection), _name(name), _log(log)
{
}

KDbMysqlLock::~KDbMysqlLock()
{
    // An exception leaving a destructor would end the program, so KException stops here. The
    // release is also sent when lock was not called or did not succeed.
    try {
        KLOG(_log, KDebug::KDBG2) << "Unlocking" << _name;
        if (_connection) {
            KSafeSqlQuery query(_connection->getDatabase(), true);
            // The inner try keeps the query in scope, so a throw and a false result both reach the
            // log line that reads lastError.
            bool done = false;
            try {
                done = query.exec(QStringLiteral("SELECT RELEASE_LOCK('%1')").arg(_name));
            } catch (const KException&) {
                done = false;
            }
            // The answer is not read: a lock this session does not hold is no error.
            if (!done)
                KLOG(_log, KDebug::KERROR) << QStringLiteral("Unable to release the lock: %1. %2")
                                                  .arg(_name, query.lastError().text());
        }
    } catch (const KException& e) {
        KLOG(_log, KDebug::KWARNING) << "Unable to release server lock" << _name << "." << e.what();
    }
}

void KDbMysqlLock::lock(int timeoutSeconds)
{
    KLOG(_log, KDebug::KDBG2) << "Locking" << _name;
    if (!_connection)
        throw KException(QStringLiteral("Unable to acquire lock: %1. %2").arg(_name, QStringLiteral("no connection")));
    // The name "sync" and 5 seconds give select GET_LOCK('sync', '5'), which blocks in the server
    // for up to that time.
    const QString statement = QStringLiteral("select GET_LOCK('%1', '%2')").arg(_name).arg(timeoutSeconds);
    KSafeSqlQuery query(_connection->getDatabase(), true);
    bool prepared = false;
    try {
        prepared = query.prepare(statement);
    } catch (const KException&) {
        prepared = false;
    }
    if (!prepared)
        throw KException(QStringLiteral("Unable to prepare query: %1. %2").arg(_name, query.lastError().text()));
    bool executed = false;
    try {
        executed = query.exec();
    } catch (const KException&) {
        executed = false;
    }
    if (!executed)
        throw KException(QStringLiteral("Unable to acquire lock: %1. %2").arg(_name, query.lastError().text()));
    // 0 after the time-out, NULL (an empty text) on a server-side error.
    if (!query.next() || query.value(0).toString() != QLatin1String("1"))
        throw KException(QStringLiteral("Unable to obtain lock: %1. %2").arg(_name, query.lastError().text()));
    KLOG(_log, KDebug::KDBG2) << "Received lock" << _name;
}
